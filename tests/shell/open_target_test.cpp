#include "shell/open_target.h"

#include <gtest/gtest.h>

namespace orla::shell {
namespace {

struct OpenCase {
  const char* target;
  bool allowed;
};

class OpenTargetTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenTargetTest, OnlyHttpsAndMail) { EXPECT_EQ(may_open_externally(GetParam().target), GetParam().allowed); }

INSTANTIATE_TEST_SUITE_P(Targets, OpenTargetTest,
                         ::testing::Values(OpenCase{"https://ab", true},
                                           OpenCase{"https://example.com/buy?plan=1#x", true},
                                           OpenCase{"https://a/", true}, OpenCase{"mailto:support@example.com", true},
                                           OpenCase{"https://a", false},  // one word character and nothing after it
                                           OpenCase{"https://", false}, OpenCase{"https:///x", false},
                                           OpenCase{"https://-x", false},
                                           OpenCase{"HTTPS://example.com", false},  // scheme letters must be lower case
                                           OpenCase{"http://example.com", false},   // plain http stays in the program
                                           OpenCase{"tel:12345", false}, OpenCase{"file:///etc/passwd", false},
                                           OpenCase{"/usr/bin/xterm", false}, OpenCase{"javascript:alert(1)", false},
                                           OpenCase{"https://example.com/\nx", false},
                                           OpenCase{" https://example.com", false}, OpenCase{"", false}));

}  // namespace
}  // namespace orla::shell
