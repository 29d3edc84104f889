// Configuration revisions and line roles: the hashes, the two headers, the store with its pruning, and the
// file that the fetches and "cmd_n3_line_roles" share.
#include "n3/revision.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/test_server.h"
#include "util/files.h"

namespace orla::n3 {
namespace {

using Map = std::map<std::string, std::string>;

// Both hashes cut the same digest: 32 hex digits name a configuration, 8 name a line. The tag is
// hashed as its bytes, so non-ASCII tags need no special form, and the values for "香港 01" and "B"
// return in the header constants below.
TEST(Hashes, AreSha256PrefixesInLowerHex) {
  EXPECT_EQ(config_revision_hash(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(line_tag_hash(""), "e3b0c442");
  EXPECT_EQ(line_tag_hash("香港 01"), "1c235509");
  EXPECT_EQ(line_tag_hash("B"), "df7e70e5");
}

// One header text, the character between hash and value (a colon for path ids, an equals sign for
// roles), and the map it must give, keyed by the hash as it was written.
struct HeaderCase {
  const char* name;
  const char* value;
  char separator;
  Map expected;
};

class TagHashHeader : public ::testing::TestWithParam<HeaderCase> {};

// The parser has no error result: an unusable header gives an empty map, and a bad entry is
// dropped without harming its neighbours.
TEST_P(TagHashHeader, Parses) {
  EXPECT_EQ(parse_tag_hash_header(GetParam().value, GetParam().separator), GetParam().expected);
}

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// An entry must have eight hex digits, the separator and a non-empty value. Blanks are trimmed
// only at the ends of the header, so " 4e5f6a7b" after a comma is nine characters long and its
// entry is lost. A value is cut at the first separator, which keeps "a:b" whole, and a repeated
// hash takes its last value.
INSTANTIATE_TEST_SUITE_P(
    Table, TagHashHeader,
    ::testing::Values(HeaderCase{"OnlyTheEndsAreTrimmed", "  1;0a1b2c3d:p7  ", ':', {{"0a1b2c3d", "p7"}}},
                      HeaderCase{"ABlankAfterTheComma", "1;0a1b2c3d:p7, 4e5f6a7b:p8", ':', {{"0a1b2c3d", "p7"}}},
                      HeaderCase{"JustTheVersion", "1;", ':', {}}, HeaderCase{"VersionAndComma", "1;,", ':', {}},
                      HeaderCase{"OtherVersion", "2;0a1b2c3d:p7", ':', {}}, HeaderCase{"TooShort", "1", ':', {}},
                      HeaderCase{"NothingAfterTheSeparator", "1;0a1b2c3d:", ':', {}},
                      HeaderCase{"ValueKeepsLaterSeparators", "1;0a1b2c3d:a:b", ':', {{"0a1b2c3d", "a:b"}}},
                      HeaderCase{"SevenDigits", "1;0a1b2c3:p", ':', {}}, HeaderCase{"NotHex", "1;0a1b2c3g:p", ':', {}},
                      HeaderCase{"UpperCaseKeptAsWritten", "1;0A1B2C3D=game", '=', {{"0A1B2C3D", "game"}}},
                      HeaderCase{
                          "EmptyEntriesSkippedLaterWins", "1;,0a1b2c3d=a,,0a1b2c3d=b,", '=', {{"0a1b2c3d", "b"}}},
                      HeaderCase{"RolesUseTheirOwnSeparator", "1;0a1b2c3d:x,4e5f6a7b=y", '=', {{"4e5f6a7b", "y"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutboundProtocols, OnlyOutboundsWithAServer) {
  // Only a non-empty text counts as a server, which drops the selector, b with "" and c with 1; d
  // falls out for want of a type. The tag "a" appears twice and the later vmess wins over vless.
  EXPECT_EQ(outbound_protocols(R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["a"]},
      {"type":"vless","tag":"a","server":"h"},{"type":"trojan","tag":"b","server":""},{"type":"x","tag":"c","server":1},
      {"type":"vmess","tag":"a","server":"h2"},{"tag":"d","server":"h"}]})"),
            (Map{{"a", "vmess"}}));
  EXPECT_TRUE(outbound_protocols("not json").empty());
  // An object where the array of outbounds belongs gives an empty map, as does text that is not
  // JSON.
  EXPECT_TRUE(outbound_protocols(R"({"outbounds":{}})").empty());
}

// A configuration with three lines, and header values naming them by their hashes.
const std::string kConfig =
    R"({"outbounds":[{"type":"vless","tag":"香港 01","server":"h1"},{"type":"trojan","tag":"B","server":"h2"},)"
    R"({"type":"hysteria2","tag":"a","server":"h3"},{"type":"selector","tag":"select","outbounds":["B"]}]})";
// Names "香港 01" and "B" but not "a", so one line is left without a path id.
const std::string kPathMap = "1;1c235509:p-hk,df7e70e5:p-b";
// Names "B" and "a" but not "香港 01". Together with the path ids this covers a line with both
// values, with only a role, and with only an id.
const std::string kRoles = "1;df7e70e5=game,ca978112=ai";

TEST(StoreRevision, PathIdsAndRolesPerLine) {
  RevisionStore store;
  const auto revision = store_config_revision(store, kConfig, kPathMap, kRoles, 1000);
  // The returned revision is the hash of the exact text and also the key the store files it under.
  EXPECT_EQ(revision, config_revision_hash(kConfig));
  ASSERT_EQ(store.revisions.size(), 1u);
  const auto& meta = store.revisions.at(revision);
  EXPECT_EQ(meta.seen_at, 1000);
  // The protocol comes from the configuration, the other two values from the headers. The selector
  // has no server and does not become a line.
  EXPECT_EQ(meta.lines, (std::map<std::string, LineInfo>{{"B", {"p-b", "trojan", "game"}},
                                                         {"a", {std::nullopt, "hysteria2", "ai"}},
                                                         {"香港 01", {"p-hk", "vless", std::nullopt}}}));
  EXPECT_EQ(roles_by_tag(meta.lines), (Map{{"B", "game"}, {"a", "ai"}}));
  EXPECT_EQ(line_roles_lookup(store, kConfig), (Map{{"B", "game"}, {"a", "ai"}}));
  // One added newline gives another hash, so a lookup needs the text byte for byte as it was
  // stored.
  EXPECT_TRUE(line_roles_lookup(store, kConfig + "\n").empty());
}

TEST(StoreRevision, NothingSaidNothingStored) {
  RevisionStore store;
  store.revisions["00000000000000000000000000000000"].seen_at = 0;  // long expired, yet not pruned
  (void)store_config_revision(store, kConfig, "", "1;0A1B2C3D=x", 10'000'000);
  (void)store_config_revision(store, kConfig, std::nullopt, std::nullopt, 10'000'000);
  // The first call's role names none of the three lines and the second call has no headers.
  // Neither adds a revision, and neither prunes: the old entry, some 115 days behind the given
  // time, is still the only one.
  EXPECT_EQ(store.revisions.size(), 1u);
}

TEST(StoreRevision, AConfigurationWithoutServersStoresEmptyLines) {
  RevisionStore store;
  const std::string config = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
  // A path map with a usable entry is enough to store the revision, even though the configuration
  // has no line it could belong to.
  const auto revision = store_config_revision(store, config, "1;0a1b2c3d:p", std::nullopt, 5);
  EXPECT_TRUE(store.revisions.at(revision).lines.empty());
}

TEST(StoreRevision, ARevisionIsReplacedWhole) {
  RevisionStore store;
  const auto revision = store_config_revision(store, kConfig, kPathMap, kRoles, 1);
  (void)store_config_revision(store, kConfig, std::nullopt, "1;ca978112=stable", 2);
  // Nothing is merged from the first call. The second has no path ids and a role for "a" alone, so
  // "B" and "香港 01" vanish, since a line with neither value is not kept, and seen_at moves to 2.
  EXPECT_EQ(store.revisions.at(revision), (RevisionMeta{{{"a", {std::nullopt, "hysteria2", "stable"}}}, 2}));
}

// Pads to the 32 digits of a real revision, so that sorting the texts also sorts the numbers.
std::string revision_number(int i) { return fmt::format("{:032x}", i); }

TEST(Prune, ThirtyDaysAndThirtyTwoRevisions) {
  RevisionStore store;
  const std::int64_t now = 10'000'000;
  // The age limit is inclusive: exactly the maximum age stays and one second more goes. A time
  // ahead of now, as after a clock change, is kept.
  store.revisions["old"].seen_at = now - kRevisionMaxAgeSecs - 1;
  store.revisions["edge"].seen_at = now - kRevisionMaxAgeSecs;
  store.revisions["future"].seen_at = now + 100;
  prune_revisions(store, now);
  EXPECT_EQ(store.revisions.size(), 2u);
  EXPECT_FALSE(store.revisions.contains("old"));

  store.revisions.clear();
  // All share one seen_at, so time cannot decide which revision goes when the count passes 32; the
  // revision text breaks the tie.
  for (int i = 1; i <= 32; ++i) store.revisions[revision_number(i)].seen_at = now;
  // The 33rd is the lowest revision: dropped although it was stored last.
  store.revisions[revision_number(0)].seen_at = now;
  prune_revisions(store, now);
  EXPECT_EQ(store.revisions.size(), 32u);
  EXPECT_FALSE(store.revisions.contains(revision_number(0)));
  EXPECT_TRUE(store.revisions.contains(revision_number(1)));
}

// ---- the file, through the per-user data folder ----

class RevisionFile : public ::testing::Test {
 protected:
  // The recording and lookup functions take no path and find their file in the per-user folder.
  // This member supplies that folder and must stay above the path built from it.
  orla::test::DataFolders folders;
  std::filesystem::path file = folders.user_dir() / kRevisionsFile;
};

TEST_F(RevisionFile, RecordedRolesAreFoundAgainByTheExactText) {
  record_config_revision(kConfig, kPathMap, kRoles);
  const auto stored = read_revision_store(files::read(file).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->revisions.contains(config_revision_hash(kConfig)));
  // Only lines with a role are returned, so "香港 01", which has just a path id, is missing here.
  EXPECT_EQ(line_roles_for_config(kConfig), (Map{{"B", "game"}, {"a", "ai"}}));
  EXPECT_TRUE(line_roles_for_config(kConfig + "\n").empty());
  EXPECT_TRUE(line_roles_for_config("").empty());
}

TEST_F(RevisionFile, NoHeadersNoFile) {
  // With neither header present there is nothing to store, and no empty file may appear either.
  record_config_revision(kConfig, std::nullopt, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RevisionFile, AnUnreadableFileIsReplacedEvenWhenNothingIsStored) {
  ASSERT_TRUE(files::write_in_place(file, "garbage"));
  // Both headers are present but hold no entry, so no revision is added. The garbage still gives
  // way to a valid empty store, which later reads can parse.
  record_config_revision(kConfig, "", "1;");
  EXPECT_EQ(files::read(file), R"({"revisions":{}})");
}

}  // namespace
}  // namespace orla::n3
