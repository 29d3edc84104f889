#include "shell/navigation_policy.h"

#include <gtest/gtest.h>

namespace orla::shell {
namespace {

struct NavigationCase {
  const char* uri;
  Navigation expected;
  bool new_window_opens;
};

class NavigationPolicyTest : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationPolicyTest, DecidesByAddress) {
  EXPECT_EQ(navigation_for(GetParam().uri), GetParam().expected);
  EXPECT_EQ(new_window_opens_externally(GetParam().uri), GetParam().new_window_opens);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, NavigationPolicyTest,
    ::testing::Values(NavigationCase{"orla://localhost/index.html", Navigation::Load, false},
                      NavigationCase{"orla://localhost/settings?tab=1#x", Navigation::Load, false},
                      NavigationCase{"orla://localhost/", Navigation::Load, false},
                      // Not the program's origin: another host, a port, user information, no path.
                      NavigationCase{"orla://localhost.evil/", Navigation::Refuse, false},
                      NavigationCase{"orla://localhost:8080/", Navigation::Refuse, false},
                      NavigationCase{"orla://localhost@evil/", Navigation::Refuse, false},
                      NavigationCase{"orla://localhost", Navigation::Refuse, false},
                      NavigationCase{"orla://other/index.html", Navigation::Refuse, false},
                      // Site pages: frames show them; at the top level they go to the browser.
                      NavigationCase{"https://example.com/dashboard/redeem#sso=x", Navigation::LoadInFrameOnly, true},
                      NavigationCase{"https://127.0.0.1:8443/nav", Navigation::LoadInFrameOnly, true},
                      NavigationCase{"mailto:support@example.com", Navigation::OpenExternally, true},
                      // Nothing else is shown or handed on.
                      NavigationCase{"file:///etc/hostname", Navigation::Refuse, false},
                      NavigationCase{"http://example.com/", Navigation::Refuse, false},
                      NavigationCase{"about:blank", Navigation::Refuse, false},
                      NavigationCase{"about:srcdoc", Navigation::Refuse, false},
                      NavigationCase{"data:text/html,<p>x", Navigation::Refuse, false},
                      NavigationCase{"blob:orla://localhost/1234", Navigation::Refuse, false},
                      NavigationCase{"tel:12345", Navigation::Refuse, false},
                      NavigationCase{"", Navigation::Refuse, false}));

struct LogCase {
  const char* uri;
  const char* shown;
};

class LoggableUriTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LoggableUriTest, KeepsNoSecretsOfTheAddress) { EXPECT_EQ(loggable_uri(GetParam().uri), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Addresses, LoggableUriTest,
    ::testing::Values(LogCase{"https://example.com/dashboard/redeem#sso=token", "https://example.com/dashboard/redeem"},
                      LogCase{"https://example.com/buy?src=banner&t=1", "https://example.com/buy"},
                      LogCase{"https://user:secret@example.com/x", "https://example.com/x"},
                      LogCase{"https://user@example.com", "https://example.com"},
                      LogCase{"https://example.com/a@b", "https://example.com/a@b"},
                      LogCase{"file:///home/me/a file.txt", "file:///home/me/a file.txt"},
                      LogCase{"mailto:support@example.com?subject=x", "mailto:support@example.com"},
                      LogCase{"https://example.com/\r\nforged", "https://example.com/??forged"}, LogCase{"", ""}));

}  // namespace
}  // namespace orla::shell
