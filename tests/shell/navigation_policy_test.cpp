#include "shell/navigation_policy.h"

#include <gtest/gtest.h>

#include "support/case_names.h"

namespace orla::shell {
namespace {

struct NavigationCase {
  const char* name;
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
    ::testing::Values(
        NavigationCase{"OwnPage", "orla://localhost/index.html", Navigation::Load, false},
        NavigationCase{"OwnPageWithQueryAndFragment", "orla://localhost/settings?tab=1#x", Navigation::Load, false},
        NavigationCase{"OwnRoot", "orla://localhost/", Navigation::Load, false},
        // Not the program's origin: another host, a port, user information, no path.
        NavigationCase{"LookalikeHost", "orla://localhost.evil/", Navigation::Refuse, false},
        NavigationCase{"OwnHostWithAPort", "orla://localhost:8080/", Navigation::Refuse, false},
        NavigationCase{"UserInformation", "orla://localhost@evil/", Navigation::Refuse, false},
        NavigationCase{"NoPath", "orla://localhost", Navigation::Refuse, false},
        NavigationCase{"OtherHost", "orla://other/index.html", Navigation::Refuse, false},
        // Site pages: frames show them; at the top level they go to the browser.
        NavigationCase{"SitePage", "https://example.com/dashboard/redeem#sso=x", Navigation::LoadInFrameOnly, true},
        NavigationCase{"SitePageOnLoopback", "https://127.0.0.1:8443/nav", Navigation::LoadInFrameOnly, true},
        NavigationCase{"Mail", "mailto:support@example.com", Navigation::OpenExternally, true},
        // Nothing else is shown or handed on.
        NavigationCase{"File", "file:///etc/hostname", Navigation::Refuse, false},
        NavigationCase{"PlainHttp", "http://example.com/", Navigation::Refuse, false},
        NavigationCase{"AboutBlank", "about:blank", Navigation::Refuse, false},
        NavigationCase{"AboutSrcdoc", "about:srcdoc", Navigation::Refuse, false},
        NavigationCase{"DataAddress", "data:text/html,<p>x", Navigation::Refuse, false},
        NavigationCase{"BlobAddress", "blob:orla://localhost/1234", Navigation::Refuse, false},
        NavigationCase{"Telephone", "tel:12345", Navigation::Refuse, false},
        NavigationCase{"Empty", "", Navigation::Refuse, false}),
    orla::test::CaseName{});

struct LogCase {
  const char* name;
  const char* uri;
  const char* shown;
};

class LoggableUriTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LoggableUriTest, KeepsNoSecretsOfTheAddress) { EXPECT_EQ(loggable_uri(GetParam().uri), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Addresses, LoggableUriTest,
    ::testing::Values(LogCase{"FragmentDropped", "https://example.com/dashboard/redeem#sso=token",
                              "https://example.com/dashboard/redeem"},
                      LogCase{"QueryDropped", "https://example.com/buy?src=banner&t=1", "https://example.com/buy"},
                      LogCase{"UserAndPasswordDropped", "https://user:secret@example.com/x", "https://example.com/x"},
                      LogCase{"UserDroppedWithoutPath", "https://user@example.com", "https://example.com"},
                      LogCase{"AtSignInThePathKept", "https://example.com/a@b", "https://example.com/a@b"},
                      LogCase{"FileKept", "file:///home/me/a file.txt", "file:///home/me/a file.txt"},
                      LogCase{"MailQueryDropped", "mailto:support@example.com?subject=x", "mailto:support@example.com"},
                      LogCase{"LineBreaksReplaced", "https://example.com/\r\nforged", "https://example.com/??forged"},
                      LogCase{"Empty", "", ""}),
    orla::test::CaseName{});

}  // namespace
}  // namespace orla::shell
