// The subscription request helpers.
#include "api/subscription.h"

#include <gtest/gtest.h>

#include "api/client_config.h"
#include "fixture.h"
#include "support/case_names.h"
#include "util/files.h"

namespace orla::api::test {
namespace {

namespace fs = std::filesystem;

// One row for the path builder: an optional link, and the path expected for the user id 42.
struct PathCase {
  std::string name;
  std::optional<std::string> link;
  std::string expected;  // "<user>" for the user-id path
};
class SubscriptionPath : public ::testing::TestWithParam<PathCase> {};
TEST_P(SubscriptionPath, Builds) {
  // Rows whose link is refused share one result, so the placeholder is replaced here by the path
  // of the user id.
  std::string expected = GetParam().expected == "<user>" ? "/sub/42?type=singbox" : GetParam().expected;
  // A missing path becomes a text that no row expects, so it fails the comparison with a readable
  // message.
  EXPECT_EQ(subscription_path("42", GetParam().link).value_or("<none>"), expected)
      << GetParam().link.value_or("<none>");
}
// The longest token that is accepted; the table adds one more character to reach the first length
// that is refused.
const std::string k128(128, 'a');
// A usable link is http or https in any case, with a path of exactly /sub/ and a token of 1 to 128
// characters; credentials, host, port and fragment are dropped. In the row with pairs, type=v2
// gives way to type=singbox at the front, the empty pair between && vanishes, the bare c becomes
// "c=", and x+y and the escaped character come out as they went in.
INSTANTIATE_TEST_SUITE_P(
    Table, SubscriptionPath,
    ::testing::Values(PathCase{"WithoutALinkTheUserId", std::nullopt, "<user>"},
                      PathCase{"ALinkWithBlanksAround", " https://h.example/sub/Ab-_9 ", "/sub/Ab-_9?type=singbox"},
                      PathCase{"ALinkWithCredentialsPortAndFragment", "https://u:p@h.example:8443/sub/tok#frag",
                               "/sub/tok?type=singbox"},
                      PathCase{"ATokenOf128Characters", "http://h/sub/" + k128, "/sub/" + k128 + "?type=singbox"},
                      PathCase{"ATokenOf129CharactersIsRefused", "http://h/sub/" + k128 + "a", "<user>"},
                      PathCase{"AnEmptyTokenIsRefused", "https://h/sub/", "<user>"},
                      PathCase{"ATokenWithADotIsRefused", "https://h/sub/a.b", "<user>"},
                      PathCase{"ATokenWithAnEscapeIsRefused", "https://h/sub/a%41", "<user>"},
                      PathCase{"APathBeyondTheTokenIsRefused", "https://h/sub/tok/more", "<user>"},
                      PathCase{"AnFtpLinkIsRefused", "ftp://h/sub/tok", "<user>"},
                      PathCase{"TextThatIsNoUrlIsRefused", "not a url", "<user>"},
                      PathCase{"TheTypeIsReplacedAndOtherPairsKept", "https://h/sub/tok?type=clash&lang=zh",
                               "/sub/tok?type=singbox&lang=zh"},
                      PathCase{"PairsAreReencodedAndEmptyOnesDropped", "https://h/sub/tok?a=x+y&b=%E4%B8%AD&type=v2&&c",
                               "/sub/tok?type=singbox&a=x+y&b=%E4%B8%AD&c="},
                      PathCase{"ASchemeInCapitals", "HTTPS://h/sub/tok", "/sub/tok?type=singbox"}),
    orla::test::CaseName());

// The id is escaped so that it cannot leave its segment or start a query: "/" becomes %2F, "?"
// %3F, "=" %3D and "#" %23. Dots are kept, which is harmless in "..." but not in an id that is
// just "." or "..".
TEST(SubscriptionPathUserId, IsOnePathSegment) {
  EXPECT_EQ(subscription_path("7", std::nullopt), "/sub/7?type=singbox");
  EXPECT_EQ(subscription_path("../admin?x=1#", std::nullopt), "/sub/..%2Fadmin%3Fx%3D1%23?type=singbox");
  EXPECT_EQ(subscription_path("...", std::nullopt), "/sub/...?type=singbox");
  // A dot segment would name "/sub/" itself or the folder above it.
  for (const char* id : {"", ".", ".."}) {
    EXPECT_EQ(subscription_path(id, std::nullopt), std::nullopt) << id;
    // A usable link supplies the whole path, so an id that could not form one does not matter
    // here.
    EXPECT_EQ(subscription_path(id, "https://h/sub/tok"), "/sub/tok?type=singbox") << id;
  }
}

// One header value and its result; the braces in the table fill expiry, total and used (upload
// plus download) in this order.
struct InfoCase {
  std::string name;
  std::string header;
  SubscriptionUserInfo expected;
};
class UserInfo : public ::testing::TestWithParam<InfoCase> {};
TEST_P(UserInfo, Parses) { EXPECT_EQ(parse_subscription_userinfo(GetParam().header), GetParam().expected); }
// An invalid value never fails the parse; it only leaves its own field unset or 0. Valid repeats
// add up, 1 + 2 = 3, but an invalid or empty repeat also voids the earlier value:
// expire=5;expire=x gives no expiry. 18446744073709551616 is 2^64, one more than 64 bits hold, so
// that download counts as 0 and the upload of 4 remains. "+7" is read as 7, while "1e3" is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, UserInfo,
    ::testing::Values(
        InfoCase{"AllFourWithBlanks", "upload=10; download=20; total=100; expire=1700000000", {1700000000, 100, 30}},
        InfoCase{
            "AllFourWithoutBlanksAndNoExpiry", "upload=10;download=20;total=100;expire=0", {std::nullopt, 100, 30}},
        InfoCase{"ANegativeExpiry", "expire=-5", {std::nullopt, 0, 0}},
        InfoCase{"APlusSign", "upload=+7", {std::nullopt, 0, 7}},
        InfoCase{"AnExponent", "total=1e3", {std::nullopt, 0, 0}},
        InfoCase{"ARepeatedKeySums", "upload=1;upload=2", {std::nullopt, 0, 3}},
        InfoCase{"ARepeatedKeyWithAnInvalidValue", "expire=5;expire=x", {std::nullopt, 0, 0}},
        InfoCase{"ARepeatedKeyWithAnEmptyValue", "total=5; total=", {std::nullopt, 0, 0}},
        InfoCase{
            "JunkAndAValueBeyond64Bits", " ; upload = 4 ;junk;=3; download=18446744073709551616", {std::nullopt, 0, 4}},
        InfoCase{"Empty", "", {std::nullopt, 0, 0}}),
    orla::test::CaseName());

// One body and whether the fetch may take it for a configuration.
struct ObjectCase {
  std::string name;
  std::string body;
  bool object;
};
class JsonObject : public ::testing::TestWithParam<ObjectCase> {};
TEST_P(JsonObject, Decides) { EXPECT_EQ(is_json_object(GetParam().body), GetParam().object) << GetParam().body; }
// The entire text must be one object: blanks around it are allowed, but other text after the
// closing brace is not, nor is another kind of JSON value such as an array or null.
INSTANTIATE_TEST_SUITE_P(Table, JsonObject,
                         ::testing::Values(ObjectCase{"AnObjectWithBlanksAround", "  \n{\"a\":1}  ", true},
                                           ObjectCase{"AnArray", "[1]", false}, ObjectCase{"Null", "null", false},
                                           ObjectCase{"Empty", "", false},
                                           ObjectCase{"TextAfterTheObject", "{\"a\":1} x", false},
                                           ObjectCase{"Truncated", "{", false}),
                         orla::test::CaseName());

class RulesetsHeader : public ApiTest {};
// Walks from a directory with mixed names to a header, then through the cases that give no header
// at all: a missing directory, no directory, and a state without a source.
TEST_F(RulesetsHeader, ListsValidRuleSetNamesSorted) {
  const auto dir = tmp_.path() / "rulesets";
  fs::create_directories(dir);
  for (const char* n : {"b.srs", "a.srs", "x.txt", "bad name.srs", ".srs", "geo-ip_cn.v2.srs"})
    ASSERT_TRUE(files::write_in_place(dir / n, ""));
  // Only the final .srs is removed, so geo-ip_cn.v2 keeps its inner dot. "bad name.srs" falls out
  // for its blank, ".srs" because no name is left, and x.txt for its ending. The order is sorted:
  // b.srs was written first but comes second.
  EXPECT_EQ(bundled_rulesets_header_for(dir), (http::Headers{{"x-orla-bundled-rulesets", "a,b,geo-ip_cn.v2"}}));
  EXPECT_TRUE(bundled_rulesets_header_for(tmp_.path() / "missing").empty());
  EXPECT_TRUE(bundled_rulesets_header_for(std::nullopt).empty());
  EXPECT_TRUE(add_bundled_rulesets_header(state_).empty());
  // The callback holds its own copy of the path, so it does not depend on the local variable.
  set_rulesets_dir_source(state_, [dir] { return std::optional<fs::path>(dir); });
  EXPECT_EQ(add_bundled_rulesets_header(state_).size(), 1u);
  set_rulesets_dir_source(state_, {});
}

// One base and the kind it must be given against the seeds, bootstrap endpoints and primary set up
// in the test.
struct KindCase {
  std::string name;
  std::string entry;
  EndpointKind kind;
};
class EntryKind : public ApiTest, public ::testing::WithParamInterface<KindCase> {};
TEST_P(EntryKind, Classifies) {
  set_seeds({"https://seed-a.example", "https://seed-b.example", "https://10.0.0.1:8443", "https://10.0.0.2:8443",
             "https://[2001:db8::1]:8443", "https://[2001:db8::2]"});
  save_bootstrap_endpoints(state_, {"https://boot.example", "https://10.0.0.2:8443"}, std::nullopt);
  // The primary is passed with a trailing slash, while the rows name it without one or behind
  // "tunnel+": both differences are ignored in the comparison.
  EXPECT_EQ(classify_entry_base(state_, GetParam().entry, "https://primary.example/"), GetParam().kind)
      << GetParam().entry;
}
// Among seeds the host alone decides between domain and address; a port makes no difference, and
// an IPv6 address is recognised inside its brackets.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryKind,
    ::testing::Values(KindCase{"ThePrimaryThroughTheTunnel", "tunnel+https://primary.example/", EndpointKind::primary},
                      KindCase{"ThePrimaryWithoutItsSlash", "https://primary.example", EndpointKind::primary},
                      KindCase{"ABootstrapEndpoint", "https://boot.example", EndpointKind::server_list},
                      KindCase{"ABootstrapEndpointThatIsAlsoASeed", "https://10.0.0.2:8443",
                               EndpointKind::server_list},  // bootstrap wins over seed
                      KindCase{"ASeedDomain", "https://seed-a.example", EndpointKind::seed_domain},
                      KindCase{"ASeedAddress", "https://10.0.0.1:8443", EndpointKind::seed_ip},
                      KindCase{"ASeedIpv6AddressWithAPort", "https://[2001:db8::1]:8443", EndpointKind::seed_ip},
                      KindCase{"ASeedIpv6Address", "https://[2001:db8::2]", EndpointKind::seed_ip},
                      KindCase{"AnUnknownBase", "https://other.example", EndpointKind::unknown}),
    orla::test::CaseName());

// Pins each text literally, so renaming an enumerator or its string cannot change the result
// unnoticed.
TEST(EndpointKindNames, AreTheStoredNames) {
  EXPECT_EQ(to_string(EndpointKind::primary), "primary");
  EXPECT_EQ(to_string(EndpointKind::server_list), "server_list");
  EXPECT_EQ(to_string(EndpointKind::seed_domain), "seed_domain");
  EXPECT_EQ(to_string(EndpointKind::seed_ip), "seed_ip");
  EXPECT_EQ(to_string(EndpointKind::unknown), "unknown");
}

}  // namespace
}  // namespace orla::api::test
