/*
 * Pins the JSON text form of a stored client record and the two hashes tied to it, the account
 * hash and the integrity digest. full_record() supplies a stamped sample with its optional fields
 * filled; the tests write it, read it back, edit it or damage its text, then compare with exact
 * strings, digests or error messages. Writer and readers return a value or an error, so failures
 * are checked through error() and not by catching exceptions. The literals act as the format's
 * contract: a change in field order, field names or hashing breaks them.
 */
#include "lkgc/lkgc_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orla::lkgc {
namespace {

using ::testing::HasSubstr;

// Expected account hash of the id "user-1". The sample records carry it too, so the integrity
// digests below depend on it.
constexpr const char* kUserHash = "b2d822e9c9a81dd3c7bff0f8242d5c4be8b488f13c6770a012910e452392585f";

// The time values run from 100 to 700 without a repeat, so two swapped fields show up in the
// written text. The quotes in the notice, the configuration and the etag make the writer escape
// them.
LkgcFile full_record() {
  LkgcFile r;
  r.schema_version = 1;
  r.client_version = "0.5.26";
  r.account_hash = kUserHash;
  r.generated_at = 100;
  r.fetched_at = 200;
  r.verified_at = 300;
  r.last_successful_connection_at = 400;
  r.source_endpoint_kind = SourceEndpointKind::seed_ip;
  // Filled by position: server-verified expiry, active, traffic exhausted, revoked at. Reordering
  // the struct's members would change what these values mean here.
  r.entitlement = {500, true, false, 600};
  r.subscription = {700, "notice \"x\""};
  r.config_json = R"({"outbounds":[]})";
  r.last_working_tag = "hk-1";
  r.config_etag = "W/\"e1\"";
  // Stamped last: a covered field set after this call would leave the digest stale.
  return stamp_lkgc_integrity(r);
}

// The loader compares account hashes, so a change in how they are computed would turn records
// already on disk into an account mismatch.
TEST(AccountHash, FixedVectors) {
  EXPECT_EQ(compute_account_hash("user-1"), kUserHash);
  EXPECT_EQ(compute_account_hash(""), "89beff1de3712b59ad1e2e613f0e8247dac25da831f0e76ba95c78bcd3a168c6");
  // Not a plain digest of the user id.
  EXPECT_NE(compute_account_hash("user-1"), "c6c289e49e9c05b2145860387b73bcb18df43fb09a1e4a4a9713c76c88bb541b");
}

// U+00A0 and U+3000 take several bytes in UTF-8, so trimming by single ASCII characters would
// leave them in the hashed text.
TEST(AccountHash, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(compute_account_hash(" \tuser-1\u00a0\u3000"), kUserHash);
  EXPECT_EQ(compute_account_hash(" \u3000\u00a0"), compute_account_hash(""));
}

TEST(Integrity, FixedVectors) {
  EXPECT_EQ(full_record().integrity, "f237b1c782d1a9ea5c660d3ae7116f65babaaaf8092917c132a39028abdf52be");
  LkgcFile r;
  r.account_hash = kUserHash;
  // Times are signed; a negative one is hashed like the others.
  r.generated_at = -5;
  r.fetched_at = 200;
  r.verified_at = 300;
  r.last_successful_connection_at = 400;
  r.entitlement = {std::nullopt, false, true, std::nullopt};
  r.config_json = "{}";
  // Absent values feed nothing but their separator: two separators in a row.
  EXPECT_EQ(compute_lkgc_integrity(r), "02c25d79152ae368bcbf9f0fd2b6c7e0b21aa586b3ca52f3740cebbd86fc4d12");
  r.last_working_tag = "";
  EXPECT_EQ(compute_lkgc_integrity(r), "02c25d79152ae368bcbf9f0fd2b6c7e0b21aa586b3ca52f3740cebbd86fc4d12");
}

TEST(Integrity, CoversOnlyTheFieldsThatDecideUse) {
  const LkgcFile stamped = full_record();
  // Without this check the EXPECT_FALSE lines below would also pass if verification failed for
  // each record it was given.
  ASSERT_TRUE(verify_lkgc_integrity(stamped));
  // Edits a copy and verifies it against the digest stamped before the edit. True therefore means
  // that the digest does not cover the edited field.
  auto changed = [&](auto edit) {
    LkgcFile r = stamped;
    edit(r);
    return verify_lkgc_integrity(r);
  };
  EXPECT_TRUE(changed([](LkgcFile& r) { r.client_version = "9"; }));
  EXPECT_TRUE(changed([](LkgcFile& r) { r.subscription.notice = "other"; }));
  EXPECT_TRUE(changed([](LkgcFile& r) { r.config_etag.reset(); }));
  EXPECT_TRUE(changed([](LkgcFile& r) { r.source_endpoint_kind = SourceEndpointKind::primary; }));
  // The raw text is hashed, not its JSON meaning: one trailing space is enough to fail.
  EXPECT_FALSE(changed([](LkgcFile& r) { r.config_json += " "; }));
  EXPECT_FALSE(changed([](LkgcFile& r) { r.verified_at += 1; }));
  EXPECT_FALSE(changed([](LkgcFile& r) { r.last_working_tag = "hk-2"; }));
  EXPECT_FALSE(changed([](LkgcFile& r) { r.entitlement.revoked_at.reset(); }));
  // The digest is compared by exact characters, so the same hex value in upper case does not
  // match.
  EXPECT_FALSE(changed([](LkgcFile& r) {
    for (auto& c : r.integrity) c = static_cast<char>(std::toupper(c));
  }));
}

// Fields left unset show their defaults: schema version 1, zero times, endpoint kind "unknown".
// Unset optionals are written as null instead of being left out, and the configuration goes in as
// an escaped string, not as a nested object.
TEST(LkgcFileWriter, WritesFieldsInOrderCompactWithNulls) {
  LkgcFile r;
  r.client_version = "v";
  r.account_hash = "h";
  r.config_json = "{\"a\":1}";
  // The writer puts the digest out as it finds it; it neither computes nor checks one.
  r.integrity = "i";
  EXPECT_EQ(write_lkgc_file(r).value(),
            R"({"schema_version":1,"client_version":"v","account_hash":"h","generated_at":0,"fetched_at":0,)"
            R"("verified_at":0,"last_successful_connection_at":0,"source_endpoint_kind":"unknown",)"
            R"("entitlement":{"server_verified_expiry":null,"status_active":false,"traffic_exhausted":false,)"
            R"("revoked_at":null},"subscription":{"sub_expire":null,"notice":null},"config_json":"{\"a\":1}",)"
            R"("last_working_tag":null,"config_etag":null,"integrity":"i"})");
}

TEST(LkgcFileWriter, WritesEverySetFieldAndReadsItBack) {
  const LkgcFile r = full_record();
  const std::string text = write_lkgc_file(r).value();
  EXPECT_EQ(text, std::string(R"({"schema_version":1,"client_version":"0.5.26","account_hash":")") + kUserHash +
                      R"(","generated_at":100,"fetched_at":200,"verified_at":300,"last_successful_connection_at":400,)"
                      R"("source_endpoint_kind":"seed_ip","entitlement":{"server_verified_expiry":500,)"
                      R"("status_active":true,"traffic_exhausted":false,"revoked_at":600},)"
                      R"("subscription":{"sub_expire":700,"notice":"notice \"x\""},)"
                      R"("config_json":"{\"outbounds\":[]}","last_working_tag":"hk-1","config_etag":"W/\"e1\"",)"
                      R"("integrity":"f237b1c782d1a9ea5c660d3ae7116f65babaaaf8092917c132a39028abdf52be"})");
  EXPECT_EQ(read_lkgc_file(text).value(), r);
}

TEST(LkgcFileWriter, ATextThatIsNotUtf8FailsWithTheWritersMessage) {
  LkgcFile r = full_record();
  // 0xff cannot occur in UTF-8. The space after it also ends the hex escape in the literal.
  r.config_json = "bad \xff byte";
  const auto text = write_lkgc_file(r);
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), HasSubstr("invalid UTF-8 byte"));
}

// The array form carries the values without names, nested structs included, so the order of the
// fields is part of the format.
TEST(LkgcFileReader, RoundTripsAndReadsTheArrayForm) {
  const LkgcFile r = full_record();
  const std::string text = write_lkgc_file(r).value();
  EXPECT_EQ(read_lkgc_file(text).value(), r);
  const std::string array_form = std::string("[1,\"0.5.26\",\"") + kUserHash +
                                 R"(",100,200,300,400,"seed_ip",[500,true,false,600],[700,"notice \"x\""],)"
                                 R"("{\"outbounds\":[]}","hk-1","W/\"e1\"",")" +
                                 r.integrity + "\"]";
  EXPECT_EQ(read_lkgc_file(array_form).value(), r);
}

// Keys may come in any order, here with the digest first, and an unknown key is skipped together
// with its nested value. The endpoint kind is also accepted as an object with the variant as key
// and null as value.
TEST(LkgcFileReader, OptionalsMayBeAbsentAndExtraKeysAreDropped) {
  const std::string text =
      R"({"integrity":"i","extra":[1,{"x":2}],"schema_version":1,"client_version":"v","account_hash":"h",)"
      R"("generated_at":-1,"fetched_at":2,"verified_at":3,"last_successful_connection_at":4,)"
      R"("source_endpoint_kind":{"server_list":null},"entitlement":{"status_active":true,"traffic_exhausted":false},)"
      R"("subscription":{},"config_json":"c"})";
  auto r = read_lkgc_file(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->generated_at, -1);
  EXPECT_EQ(r->source_endpoint_kind, SourceEndpointKind::server_list);
  EXPECT_FALSE(r->entitlement.server_verified_expiry || r->entitlement.revoked_at || r->last_working_tag ||
               r->config_etag || r->subscription.sub_expire || r->subscription.notice);
  // Unknown keys do not survive a read followed by a write.
  EXPECT_THAT(write_lkgc_file(*r).value(), ::testing::Not(HasSubstr("extra")));
}

struct BadRecord {
  std::string name;
  std::string from;  // replaced in the written form of full_record()
  std::string to;
  std::string expected;  // the whole message, or a part of it when `partial`
  bool partial = false;
};

class LkgcFileReaderErrors : public ::testing::TestWithParam<BadRecord> {};

// Starts from a valid text and replaces one piece of it, so the expected error can come from that
// piece alone.
TEST_P(LkgcFileReaderErrors, Fails) {
  std::string text = write_lkgc_file(full_record()).value();
  const auto& p = GetParam();
  const auto at = text.find(p.from);
  // Stops the case when the writer's output no longer contains the piece to replace, as replace()
  // would throw on npos.
  ASSERT_NE(at, std::string::npos) << p.from;
  text.replace(at, p.from.size(), p.to);
  auto r = read_lkgc_file(text);
  ASSERT_FALSE(r.has_value());
  if (p.partial)
    EXPECT_THAT(r.error(), HasSubstr(p.expected));
  else
    EXPECT_EQ(r.error(), p.expected);
}

// The numeric cases sit just outside the ranges: 9223372036854775808 is one above the largest i64
// and 4294967296 one above the largest u32. 2e2 equals 200 but is refused for its notation.
// MissingIntegrity renames the key, so the value is skipped as unknown and the field then counts
// as missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, LkgcFileReaderErrors,
    ::testing::Values(
        BadRecord{"MissingIntegrity", R"(,"integrity":)", R"(,"other":)", "missing field `integrity`"},
        BadRecord{"FirstMissingInOrder", R"("client_version":"0.5.26",)", "", "missing field `client_version`"},
        BadRecord{"MissingStatusActive", R"("status_active":true,)", "", "missing field `status_active`"},
        BadRecord{"Duplicate", R"("fetched_at":200,)", R"("fetched_at":200,"fetched_at":201,)",
                  "duplicate field `fetched_at`"},
        BadRecord{"UnknownVariant", R"("seed_ip")", R"("bogus")",
                  "unknown variant `bogus`, expected one of `primary`, `server_list`, `seed_domain`, `seed_ip`, "
                  "`unknown`"},
        BadRecord{"VariantOfAnotherType", R"("seed_ip")", "5", "expected variant identifier", true},
        BadRecord{"FractionTimestamp", R"("fetched_at":200)", R"("fetched_at":200.5)", "expected i64", true},
        BadRecord{"ExponentTimestamp", R"("fetched_at":200)", R"("fetched_at":2e2)", "expected i64", true},
        BadRecord{"StringTimestamp", R"("fetched_at":200)", R"("fetched_at":"200")", "expected i64", true},
        BadRecord{"TimestampBeyondI64", R"("fetched_at":200)", R"("fetched_at":9223372036854775808)", "i64", true},
        BadRecord{"NegativeSchema", R"("schema_version":1)", R"("schema_version":-1)", "u32", true},
        BadRecord{"SchemaBeyondU32", R"("schema_version":1)", R"("schema_version":4294967296)", "u32", true}),
    [](const auto& info) { return info.param.name; });

TEST(LkgcFileReader, NamesTheExpectedShapes) {
  EXPECT_THAT(read_lkgc_file("5").error(), HasSubstr("expected struct LkgcFile"));
  EXPECT_THAT(read_probe("\"x\"").error(), HasSubstr("expected struct Probe"));
  EXPECT_THAT(read_acct_probe("true").error(), HasSubstr("expected struct AcctProbe"));
  // The other fields are absent as well, yet the wrong shape is reported: a value is checked when
  // it is met, missing fields only at the end.
  EXPECT_THAT(read_lkgc_file(R"({"entitlement":7})").error(), HasSubstr("expected struct Entitlement"));
  EXPECT_THAT(read_lkgc_file(R"({"subscription":"s"})").error(), HasSubstr("expected struct SubscriptionState"));
  // After the record only white space may follow.
  EXPECT_FALSE(read_lkgc_file(write_lkgc_file(full_record()).value() + " x").has_value());
  EXPECT_TRUE(read_lkgc_file(write_lkgc_file(full_record()).value() + " \n\t").has_value());
}

// A probe skips the other fields whatever their type, so the schema version can be read from a
// record whose remaining fields would not parse.
TEST(Probes, ReadOnlyTheirField) {
  EXPECT_EQ(read_probe(R"({"schema_version":2,"fetched_at":"garbage"})").value().schema_version, 2u);
  EXPECT_EQ(read_acct_probe(R"({"account_hash":"h","x":1})").value().account_hash, "h");
  EXPECT_EQ(read_probe("{}").error(), "missing field `schema_version`");
}

}  // namespace
}  // namespace orla::lkgc
