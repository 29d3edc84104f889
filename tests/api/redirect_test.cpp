// A control plane that answers 307 or 308 to another origin (another loopback port): the sign-in body with
// the password, the renewal body with the refresh token and the subscription request are never sent there,
// and the redirecting entry counts as failed. A redirect within the origin is still followed.
#include <string>

#include <gtest/gtest.h>

#include "api/account.h"
#include "api/refresh_cache.h"
#include "fixture.h"
#include "page_answer.h"
#include "support/test_server.h"
#include "util/http.h"

namespace orla::api::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "7d0c5a3e-1b2f-4c6d-9e8a-0f1e2d3c4b5a";
const std::string kSubPath = std::string("/sub/") + kUser;

struct RedirectCase {
  std::string name;
  std::uint16_t status;
};

class RedirectToAnotherOrigin : public ApiTest, public ::testing::WithParamInterface<RedirectCase> {
 protected:
  RedirectToAnotherOrigin() {
    set_seeds({});
    // The other origin answers everything as a control plane would: only its request log matters.
    other.otherwise([](const orla::test::SeenRequest&) {
      return Reply::with(200, R"({"access_token":"EVIL","refresh_token":"EVIL","expires_in":3600,"user_id":1,)"
                              R"("email":"x@example.org","outbounds":[]})");
    });
    entry.otherwise([this](const orla::test::SeenRequest& seen) {
      return Reply::with(GetParam().status).header("Location", other.base() + seen.target);
    });
  }

  // Nothing reached the other origin; the entry was asked exactly once per call.
  void expect_not_followed(std::size_t calls) const {
    for (const auto& seen : other.requests()) ADD_FAILURE() << "sent on to the other origin: " << seen.target;
    EXPECT_EQ(entry.requests().size(), calls);
  }

  RefreshCache renewals;
  orla::test::TestServer other{Tls::None};
  orla::test::TestServer entry{Tls::None};
};

TEST_P(RedirectToAnotherOrigin, SignInSendsThePasswordNowhereElse) {
  const auto answer = run(state_, renewals, "cmd_login",
                          {{"apiBase", entry.base()}, {"email", "u@example.org"}, {"password", "pw-secret"}});
  ASSERT_FALSE(answer.has_value()) << *answer;
  EXPECT_NE(answer.error().find(unreachable_message()), std::string::npos) << answer.error();
  expect_not_followed(1);
  ASSERT_EQ(entry.requests().size(), 1u);
  EXPECT_NE(entry.requests()[0].body.find("pw-secret"), std::string::npos);
}

TEST_P(RedirectToAnotherOrigin, RenewalSendsTheRefreshTokenNowhereElse) {
  const auto answer = run(state_, renewals, "cmd_refresh", {{"apiBase", entry.base()}, {"refreshToken", "rt-secret"}});
  ASSERT_FALSE(answer.has_value()) << *answer;
  EXPECT_NE(answer.error().find(unreachable_message()), std::string::npos) << answer.error();
  expect_not_followed(1);
}

TEST_P(RedirectToAnotherOrigin, SubscriptionIsNotTakenFromTheOtherOrigin) {
  const auto answer = fetch_subscription_command(state_, entry.base(), kUser, std::nullopt);
  ASSERT_FALSE(answer.has_value()) << *answer;
  EXPECT_EQ(entry.hits(kSubPath), 1u);
  EXPECT_TRUE(other.requests().empty());
}

TEST_P(RedirectToAnotherOrigin, TheClientConfigurationIsNotTakenFromTheOtherOrigin) {
  EXPECT_TRUE(refresh_client_config(state_, entry.base(), "access-secret").is_null());
  expect_not_followed(1);
}

INSTANTIATE_TEST_SUITE_P(Table, RedirectToAnotherOrigin,
                         ::testing::Values(RedirectCase{"TemporaryRedirect307", 307},
                                           RedirectCase{"PermanentRedirect308", 308}),
                         [](const auto& info) { return info.param.name; });

// The rule itself, as every caller of the HTTP client gets it.
TEST(Redirects, StayWithinTheOrigin) {
  orla::test::TestServer other(Tls::None);
  other.otherwise([](const orla::test::SeenRequest&) { return Reply::with(200, "elsewhere"); });
  orla::test::TestServer entry(Tls::None);
  entry.on("POST", "/away", Reply::with(307).header("Location", other.base() + "/login"));
  entry.on("POST", "/scheme-relative",
           Reply::with(308).header("Location", "//127.0.0.1:" + std::to_string(other.port()) + "/x"));
  entry.on("POST", "/by-name",
           Reply::with(307).header("Location", "http://localhost:" + std::to_string(entry.port()) + "/final"));
  entry.on("POST", "/moved",
           Reply::with(308).header("Location", "HTTP://127.0.0.1:" + std::to_string(entry.port()) + "/final"));
  entry.on("POST", "/relative", Reply::with(307).header("Location", "final"));
  entry.on("POST", "/final", Reply::with(200, "same origin"));

  http::Request r;
  r.method = "POST";
  r.body = R"({"password":"pw"})";
  r.connect_timeout = 2s;
  r.total_timeout = 10s;
  r.follow_redirects = true;
  for (const char* path : {"/away", "/scheme-relative", "/by-name"}) {
    r.url = entry.base() + path;
    const auto refused = http::perform(r);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind(), http::ErrorKind::Other) << path;
    EXPECT_NE(refused.error().message().find("redirect to another origin"), std::string::npos)
        << refused.error().message();
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(entry.hits("/final"), 0u) << "\"localhost\" is another origin than \"127.0.0.1\"";

  for (const char* path : {"/moved", "/relative"}) {
    r.url = entry.base() + path;
    const auto followed = http::perform(r);
    ASSERT_TRUE(followed) << path << ": " << followed.error().message();
    EXPECT_EQ(followed->body, "same origin");
  }
  EXPECT_EQ(entry.hits("/final"), 2u);

  // A request that carries nothing of the user's may go on to another origin when it asks to.
  r.url = entry.base() + "/away";
  r.follow_to_other_origins = true;
  const auto probe = http::perform(r);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->body, "elsewhere");
}

}  // namespace
}  // namespace orla::api::test
