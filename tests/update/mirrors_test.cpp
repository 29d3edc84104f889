// Manifest endpoints from the caller's bases, download candidates, manifests and version order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/case_names.h"
#include "update/manifest.h"
#include "update/mirrors.h"
#include "update/updater.h"

namespace orla::update {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// An empty endpoint list means that each base of the case is skipped.
struct EndpointCase {
  const char* name;
  Strings bases;
  Strings endpoints;
};

class ManifestEndpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ManifestEndpoints, TrimsFiltersAndDeduplicates) {
  EXPECT_EQ(manifest_endpoints(GetParam().bases), GetParam().endpoints);
}

// Blanks at the ends and trailing slashes are cut before comparing, so three spellings give one
// endpoint. The host is lowered and can fold two bases into one, but a capital scheme is refused
// and not lowered. Ports and paths are kept, and the first occurrence sets the order.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestEndpoints,
    ::testing::Values(EndpointCase{"one_base_three_spellings",
                                   {"https://m.example/", "https://m.example", " \thttps://m.example//  "},
                                   {"https://m.example/download/latest.json"}},
                      EndpointCase{"http_and_capital_scheme_skipped", {"http://m.example", "HTTPS://m.example"}, {}},
                      EndpointCase{"host_case_folds_into_one",
                                   {"https://Mirror.Example", "https://mirror.example"},
                                   {"https://mirror.example/download/latest.json"}},
                      EndpointCase{
                          "order_kept_and_paths_allowed",
                          {"https://b.example/m/", "", "   ", "https://a.example:8443"},
                          {"https://b.example/m/download/latest.json", "https://a.example:8443/download/latest.json"}},
                      EndpointCase{"unparsable_skipped", {"https://", "https://exa mple.com"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The suffix must match exactly, so "/Download/" with a capital is dropped. This is plain text
// cutting without a URL check: an endpoint that is nothing but the suffix leaves an empty base,
// which is kept.
TEST(MirrorBases, KeepsOnlyManifestEndpointsWithTheSuffixCutOff) {
  EXPECT_THAT(mirror_bases_from_endpoints({"https://a.example/download/latest.json", "https://a.example/x.json",
                                           "https://a.example/Download/latest.json", "/download/latest.json",
                                           "https://b.example/m/download/latest.json"}),
              ElementsAre("https://a.example", "", "https://b.example/m"));
  // Duplicates are not removed here.
  EXPECT_THAT(
      mirror_bases_from_endpoints({"https://a.example/download/latest.json", "https://a.example/download/latest.json"}),
      ElementsAre("https://a.example", "https://a.example"));
}

// The offer is the URL under which the package was announced; the mirrors are tried after it.
struct CandidateCase {
  const char* name;
  std::string offer;
  Strings bases;
  Strings candidates;
};

class DownloadCandidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(DownloadCandidates, OfferFirstThenEachMirrorWithoutRepeats) {
  EXPECT_EQ(download_candidates(GetParam().offer, GetParam().bases), GetParam().candidates);
}

// The file name is what follows the last slash of the offer's path, and each base gets
// "/download/" and that name. A path ending in a slash has no name, so the offer stays alone. The
// query remains on the offer but is not passed to mirrors, and %20 is not decoded. A mirror URL
// equal to the offer is not listed twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadCandidates,
    ::testing::Values(
        CandidateCase{
            "three",
            "https://cdn.example/r/OrlaNet_0.5.27_amd64.deb",
            {"https://a.example", "https://b.example/m"},
            {"https://cdn.example/r/OrlaNet_0.5.27_amd64.deb", "https://a.example/download/OrlaNet_0.5.27_amd64.deb",
             "https://b.example/m/download/OrlaNet_0.5.27_amd64.deb"}},
        CandidateCase{"offer_on_first_mirror",
                      "https://a.example/download/F.deb",
                      {"https://a.example", "https://b.example"},
                      {"https://a.example/download/F.deb", "https://b.example/download/F.deb"}},
        CandidateCase{"empty_file_name", "https://cdn.example/r/", {"https://a.example"}, {"https://cdn.example/r/"}},
        CandidateCase{"escapes_kept_and_query_ignored",
                      "https://cdn.example/r/Orla%20Net.deb?sig=1",
                      {"https://a.example"},
                      {"https://cdn.example/r/Orla%20Net.deb?sig=1", "https://a.example/download/Orla%20Net.deb"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
  const char* name;
  const char* a;
  const char* b;
  // The exact result of comparing a with b: -1, 0 or 1.
  int order;
};

class VersionOrder : public ::testing::TestWithParam<VersionCase> {};

// Each pair is compared both ways, so the order must be antisymmetric; for equal versions both
// results are 0.
TEST_P(VersionOrder, FollowsSemanticVersionPrecedence) {
  auto a = parse_version(GetParam().a), b = parse_version(GetParam().b);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(compare_versions(*a, *b), GetParam().order);
  EXPECT_EQ(compare_versions(*b, *a), -GetParam().order);
}

// Parts compare as numbers: 0.10.0 is above 0.9.99 because 10 > 9, though as text it would be
// below. The same holds for alpha.10 and alpha.9. A pre-release is below its release, and within
// one a number is below a word. A leading "v" is accepted and has no effect.
INSTANTIATE_TEST_SUITE_P(Cases, VersionOrder,
                         ::testing::Values(VersionCase{"ANewerPatch", "0.5.27", "0.5.26", 1},
                                           VersionCase{"ALeadingV", "v0.5.26", "0.5.26", 0},
                                           VersionCase{"NumbersNotText", "0.10.0", "0.9.99", 1},
                                           VersionCase{"APreReleaseBeforeTheRelease", "1.0.0-rc.1", "1.0.0", -1},
                                           VersionCase{"PreReleaseNumbersByValue", "1.0.0-alpha.10", "1.0.0-alpha.9",
                                                       1},
                                           VersionCase{"WordsAfterNumbers", "1.0.0-alpha", "1.0.0-1", 1},
                                           VersionCase{"BuildMetadataIsIgnored", "1.0.0+build.5", "1.0.0", 0}),
                         orla::test::CaseName());

// Exactly three numbers are needed, without leading zeros. A dash must be followed by identifiers
// that are not empty, which rules out both "1.2.3-" and "1.2.3-a..b".
TEST(VersionParse, RejectsWhatIsNotASemanticVersion) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "v"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(ManifestRead, PlatformEntryOrTopLevel) {
  // The generic key is written before the specific one, so the choice must come from the order of
  // platform_keys() and not from the order in the text. The version loses its leading "v" when
  // read.
  auto m = read_manifest(R"({"version":"v0.5.27","notes":"n","pub_date":"2026-12-01T00:00:00Z",
    "platforms":{"windows-x86_64":{"url":"https://w","signature":"W"},
                 ")" + platform_keys().back() +
                         R"(":{"url":"https://l","signature":"L"},
                 ")" + platform_keys().front() +
                         R"(":{"url":"https://d","signature":"D"}}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "0.5.27");
  EXPECT_EQ(m->url, "https://d");  // the package-specific key wins
  EXPECT_EQ(m->signature, "D");
  EXPECT_EQ(m->notes, "n");

  // Without a platforms object, the URL and signature are taken from the top level. Missing notes
  // are allowed and stay empty.
  auto flat = read_manifest(R"({"version":"0.5.27","url":"https://u","signature":"S"})");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->url, "https://u");
  EXPECT_FALSE(flat->notes);

  // A platforms object without an entry for this system fails, as does a manifest with no proper
  // version or no signature. Text that is not a JSON object, such as an HTML error page, gives an
  // error too.
  EXPECT_FALSE(read_manifest(R"({"version":"0.5.27","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"));
  EXPECT_FALSE(read_manifest(R"({"version":"latest","url":"u","signature":"s"})"));
  EXPECT_FALSE(read_manifest(R"({"version":"0.5.27","url":"u"})"));
  EXPECT_FALSE(read_manifest("[]"));
  EXPECT_FALSE(read_manifest("<html>"));
}

// A code without a standard phrase still gives a full message, with a placeholder in place of the
// phrase.
TEST(DownloadStatusText, NamesTheStandardReasonPhrase) {
  EXPECT_EQ(status_failure_text(404), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(status_failure_text(503), "Download request failed with status: 503 Service Unavailable");
  EXPECT_EQ(status_failure_text(599), "Download request failed with status: 599 <unknown status code>");
}

// Keys are written in sorted order, which puts "data" before "event" in the expected text. An
// unknown length leaves contentLength out but keeps an empty data object, while Finished has no
// data key at all.
TEST(DownloadEvents, ChannelForms) {
  EXPECT_EQ(DownloadEvent({DownloadEvent::Kind::Started, 10, 0}).to_json().dump(),
            R"({"data":{"contentLength":10},"event":"Started"})");
  EXPECT_EQ(DownloadEvent({DownloadEvent::Kind::Started, std::nullopt, 0}).to_json().dump(),
            R"({"data":{},"event":"Started"})");
  EXPECT_EQ(DownloadEvent({DownloadEvent::Kind::Progress, std::nullopt, 7}).to_json().dump(),
            R"({"data":{"chunkLength":7},"event":"Progress"})");
  EXPECT_EQ(DownloadEvent({DownloadEvent::Kind::Finished, std::nullopt, 0}).to_json().dump(),
            R"({"event":"Finished"})");
}

}  // namespace
}  // namespace orla::update
