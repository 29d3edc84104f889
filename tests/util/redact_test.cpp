/*
 * Runs redact_secrets over whole strings and compares the complete result, so a row fails when a
 * value stays readable and also when the text around it changes. Many rows come in pairs, one just
 * below a limit and one on it, to pin where masking begins.
 */
#include "util/redact.h"

#include <gtest/gtest.h>

namespace orla::util {
namespace {

// Owns its strings because many rows are joined at run time; pointers into those temporaries would
// dangle.
struct RedactCase {
  std::string name;
  std::string in;
  std::string out;
};

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, Masks) { EXPECT_EQ(redact_secrets(GetParam().in), GetParam().out); }

const std::string kUuid = "0123abcd-4567-89ab-cdef-0123456789AB";
const std::string kJwt20 = "eyJhbGci.eyJzd.sig12";   // 20 characters, two dots
// The parts add up to 8 + 1 + 5 + 1 + 6 = 21, one more than kJwt20, which makes 21 the shortest
// length masked here.
const std::string kJwt21 = "eyJhbGci.eyJzd.sig123";  // 21 characters, two dots

// Rows where two rules meet fix which one wins: a UUID after uuid= ends as [redacted] and not
// [uuid], and a token after token= likewise. A UUID is found even inside a longer hex run, but its
// first 35 characters alone pass. The dashless hex text has 36 characters and stays, as does a run
// of 39; a run of 40 becomes [b64]. A name may end a longer word, as in my_password=, but tokens=
// does not count as token.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    ::testing::Values(
        RedactCase{"Empty", "", ""}, RedactCase{"Uuid", "id " + kUuid + " end", "id [uuid] end"},
        RedactCase{"UuidInsideHexRun", "ff" + kUuid + "ff", "ff[uuid]ff"},
        RedactCase{"UuidAtEndExactly", kUuid, "[uuid]"},
        RedactCase{"UuidOneShort", kUuid.substr(0, 35), kUuid.substr(0, 35)},
        RedactCase{"HexWithoutDashesStaysBelowB64", "0123abcd456789abcdef0123456789abcdef",
                   "0123abcd456789abcdef0123456789abcdef"},
        RedactCase{"UuidAfterNameBecomesRedacted", "uuid=" + kUuid, "uuid=[redacted]"},
        RedactCase{"SubTokenBeforeQuery", "GET /sub/" + kUuid + "?type=singbox", "GET /sub/[token]?type=singbox"},
        RedactCase{"SubTokenToEnd", "https://h/sub/abcDEF_1-2", "https://h/sub/[token]"},
        RedactCase{"SubAtEnd", "path /sub/", "path /sub/"}, RedactCase{"SubThenQuery", "/sub/?x=1", "/sub/?x=1"},
        RedactCase{"SubTwice", "/sub/a /sub/b", "/sub/[token] /sub/[token]"},
        RedactCase{"Jwt20Copied", "t " + kJwt20 + " x", "t " + kJwt20 + " x"},
        RedactCase{"Jwt21Masked", "t " + kJwt21 + " x", "t [jwt] x"},
        RedactCase{"JwtThreeDotsCopied", "t eyJhbGci.eyJzd.sig1.x x", "t eyJhbGci.eyJzd.sig1.x x"},
        RedactCase{"JwtCaseSensitive", "EYJhbGci.eyJzd.sig123456", "EYJhbGci.eyJzd.sig123456"},
        RedactCase{"CapitalNameKeepsCase", "PASSWORD: hunter2, next", "PASSWORD: [redacted], next"},
        RedactCase{"NameThenCommaAlone", "password, x", "password, x"},
        RedactCase{"NameThenBraceAlone", "{\"token\"}", "{\"token\"}"},
        RedactCase{"NameAtEndWithSeparators", "secret = ", "secret = "},
        RedactCase{"NameWithoutSeparator", "tokens=abc", "tokens=abc"},
        RedactCase{"NameInsideWord", "my_password=abc&x=1", "my_password=[redacted]&x=1"},
        RedactCase{"SingleQuotedValue", "secret = 'abc' tail", "secret = '[redacted]' tail"},
        RedactCase{"JsonField", R"({"refresh_token":"r1","a":1})", R"({"refresh_token":"[redacted]","a":1})"},
        RedactCase{"EmptyValueAmpersand", "token=&x", "token=&x"},
        RedactCase{"EmptyValueSemicolon", "token: ;x", "token: ;x"},
        RedactCase{"SeparatorThenNewline", "token:\nabc", "token:\nabc"},
        RedactCase{"BearerHeader", "Authorization: Bearer abc.def", "Authorization: [redacted] abc.def"},
        RedactCase{"ValueToEnd", "short_id=ab12", "short_id=[redacted]"},
        RedactCase{"MarkerAfterNameRedacted", "token=" + kJwt21, "token=[redacted]"},
        RedactCase{"B64Run39", std::string(39, 'A') + " x", std::string(39, 'A') + " x"},
        RedactCase{"B64Run40", "k " + std::string(40, 'A') + "!", "k [b64]!"},
        RedactCase{"MultiByteKept", "线路 " + kUuid + " 好", "线路 [uuid] 好"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orla::util
