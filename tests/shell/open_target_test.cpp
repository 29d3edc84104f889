#include "shell/open_target.h"

#include <gtest/gtest.h>

#include "support/case_names.h"

namespace orla::shell {
namespace {

struct OpenCase {
  const char* name;
  const char* target;
  bool allowed;
};

class OpenTargetTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenTargetTest, OnlyHttpsAndMail) { EXPECT_EQ(may_open_externally(GetParam().target), GetParam().allowed); }

INSTANTIATE_TEST_SUITE_P(
    Targets, OpenTargetTest,
    ::testing::Values(OpenCase{"ATwoLetterHost", "https://ab", true},
                      OpenCase{"AUrlWithQueryAndFragment", "https://example.com/buy?plan=1#x", true},
                      OpenCase{"AHostWithASlash", "https://a/", true},
                      OpenCase{"AMailAddress", "mailto:support@example.com", true},
                      OpenCase{"AOneLetterHostAlone", "https://a", false},  // one word character and nothing after it
                      OpenCase{"NoHost", "https://", false}, OpenCase{"AnEmptyHost", "https:///x", false},
                      OpenCase{"AHostStartingWithADash", "https://-x", false},
                      OpenCase{"ASchemeInCapitals", "HTTPS://example.com", false},  // scheme letters must be lower case
                      OpenCase{"PlainHttp", "http://example.com", false},           // plain http stays in the program
                      OpenCase{"APhoneNumber", "tel:12345", false}, OpenCase{"AFile", "file:///etc/passwd", false},
                      OpenCase{"AProgramPath", "/usr/bin/xterm", false},
                      OpenCase{"JavaScript", "javascript:alert(1)", false},
                      OpenCase{"ALineFeed", "https://example.com/\nx", false},
                      OpenCase{"ALeadingBlank", " https://example.com", false}, OpenCase{"Empty", "", false}),
    orla::test::CaseName());

}  // namespace
}  // namespace orla::shell
