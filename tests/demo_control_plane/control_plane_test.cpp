// The demo control plane in process, driven through the client's own account rows and fetches: the road a
// user walks (sign up, verify, two-factor, devices, subscription) and the uploads it counts.
#include "control_plane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "api/account.h"
#include "api/client.h"
#include "api/client_config.h"
#include "api/fixture.h"
#include "api/page_answer.h"
#include "api/refresh_cache.h"
#include "api/request.h"
#include "api/subscription_fetch.h"
#include "n3/revision.h"
#include "totp.h"

namespace demo {
namespace {

using nlohmann::json;
using orla::api::AccountArgs;
using orla::api::test::PageAnswer;

// Wall-clock seconds since the Unix epoch, the time base of the one-time codes computed in the
// two-factor case.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs a fresh demo server for each case and sends the client's account commands to it. The
// helpers turn both answers and errors into JSON, so a case can compare fields or whole values
// directly.
class DemoControlPlane : public orla::api::test::ApiTest {
 protected:
  // Port 0 lets the system pick a free port, so cases running side by side do not collide. The
  // address is therefore known through plane.base() after the start, not beforehand.
  DemoControlPlane()
      : plane(Options{.port = 0,
                      .demo_email = "demo@orlanet.test",
                      .demo_password = "demo-password",
                      .log = [this](std::string_view l) {
                        // The same lock guards the search in logged(), so a line written while the
                        // server is handling a request cannot race with a case reading the log.
                        std::lock_guard lock(log_mutex);
                        log.emplace_back(l);
                      }}) {
    set_seeds({});
    // Installed before the server starts, so no fetch in a case can run without the recorder.
    state_.config_revision_recorder = orla::n3::record_config_revision;
    const auto started = plane.start();
    // An ASSERT cannot be used in a constructor because it returns a value, so a failed start is
    // recorded here and the body of the case still runs.
    EXPECT_TRUE(started) << started.error();
  }
  // Stops the server while the fixture is still whole, before the log and the other members its
  // callback reaches are destroyed.
  ~DemoControlPlane() override { plane.stop(); }

  // Takes the arguments by value because the server's address is added to them. Cases can then
  // reuse one set, such as credentials, for several commands.
  PageAnswer run(std::string_view name, AccountArgs args) {
    args.emplace("apiBase", plane.base());
    return orla::api::test::run(state_, renewals, name, args);
  }
  // Runs a command that must succeed. On failure it records the error and returns a null value so
  // the case goes on. The streamed message is evaluated on failure alone, which is why reading
  // answer.error() there is valid.
  json ok(std::string_view name, AccountArgs args) {
    const auto answer = run(name, std::move(args));
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    return answer ? json::parse(*answer) : json();
  }
  // The counterpart of ok() for a command that must be refused. The error text is itself JSON,
  // either an object with code and status or a bare string, so some cases index the result and
  // others compare it with plain text.
  json err(std::string_view name, AccountArgs args) {
    const auto answer = run(name, std::move(args));
    EXPECT_FALSE(answer) << name << ": " << *answer;
    return answer ? json() : json::parse(answer.error());
  }
  // Looks for the text inside each line logged so far. It does not wait, so the action that writes
  // the line must have finished before the call.
  bool logged(std::string_view text) {
    std::lock_guard lock(log_mutex);
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // A new, verified account; answers its sign-in record.
  json signed_up(const std::string& email, const std::string& password) {
    EXPECT_EQ(ok("cmd_register", {{"email", email}, {"password", password}})["need_email_verified"], true);
    // The code is taken from the server directly instead of from a mailbox. If there is none, the
    // empty fallback lets the verification fail with its own message rather than dereferencing an
    // empty optional.
    const auto code = plane.verification_code(email);
    EXPECT_TRUE(code);
    return ok("cmd_verify_code", {{"email", email}, {"code", code.value_or("")}});
  }

  // The lock and the lines are declared before the server, so they exist when its callback is set
  // up and outlive it on destruction. Keep plane after them.
  std::mutex log_mutex;
  std::vector<std::string> log;
  orla::api::RefreshCache renewals;
  ControlPlane plane;
};

TEST_F(DemoControlPlane, StartsWithItsDemoAccountOnLoopback) {
  EXPECT_TRUE(plane.base().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(logged("listening on " + plane.base()));
  EXPECT_TRUE(logged("demo account: e-mail demo@orlanet.test, password demo-password"));
  const auto login = ok("cmd_login", {{"email", "demo@orlanet.test"}, {"password", "demo-password"}});
  EXPECT_FALSE(login["access_token"].get<std::string>().empty());
  EXPECT_TRUE(login["client_config"].is_object());
  // The sign-in kept the configuration the demo handed out.
  const auto cached = orla::api::cached_client_config(state_);
  ASSERT_TRUE(cached);
  // The probe address points back at the demo server itself, so it has to contain the port chosen
  // at start.
  EXPECT_EQ((*cached)["egress_probe_urls"][0], plane.base() + "/generate_204");
  EXPECT_EQ(ok("cmd_fetch_plans", {})["items"].size(), 2u);
}

TEST_F(DemoControlPlane, SignUpAndVerifyWithTheLoggedCode) {
  EXPECT_EQ(ok("cmd_register", {{"email", "a@orlanet.test"}, {"password", "long enough"}})["need_email_verified"],
            true);
  const auto code = plane.verification_code("a@orlanet.test");
  ASSERT_TRUE(code);
  EXPECT_TRUE(logged("verification code for a@orlanet.test: " + *code));
  // The address is taken from the moment of registration, even though this account has not been
  // verified yet.
  EXPECT_EQ(err("cmd_register", {{"email", "a@orlanet.test"}, {"password", "long enough"}}), "该邮箱已注册");
  EXPECT_EQ(err("cmd_register", {{"email", "b@orlanet.test"}, {"password", "short"}}), "密码至少 8 位");

  // Not verified yet: sign-in sends the interface to the code step.
  const auto unverified = err("cmd_login", {{"email", "a@orlanet.test"}, {"password", "long enough"}});
  EXPECT_EQ(unverified["code"], "email_not_verified");
  EXPECT_EQ(unverified["status"], 403);
  const auto resend = err("cmd_resend_verification", {{"email", "a@orlanet.test"}});
  EXPECT_EQ(resend["status"], 429) << "a second code within 60 seconds is refused";

  // Picks a guess that differs from the real code: if that happens to be 000000, 111111 is sent.
  // The wrong guess must not use up the real code, which is accepted right after.
  const auto wrong =
      err("cmd_verify_code", {{"email", "a@orlanet.test"}, {"code", *code == "000000" ? "111111" : "000000"}});
  // Compares the whole object, so device_limit has to be present as null and no further field may
  // appear. The extra parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(
      wrong,
      (json{{"message", "验证码不对或已过期"}, {"code", "invalid_code"}, {"status", 400}, {"device_limit", nullptr}}));
  const auto login = ok("cmd_verify_code", {{"email", "a@orlanet.test"}, {"code", *code}});
  const auto user = ok("cmd_fetch_user", {{"accessToken", login["access_token"].get<std::string>()}});
  EXPECT_EQ(user["email"], "a@orlanet.test");
  EXPECT_EQ(user["email_verified"], true);
  EXPECT_EQ(user["status"], "active");
  EXPECT_EQ(user["twofa_enabled"], false);
  EXPECT_EQ(err("cmd_fetch_user", {{"accessToken", "not-a-token"}})["status"], 401);
}

// Setup only hands out a secret. Two-factor sign-in begins once a code made from that secret has
// been confirmed, and ends when another code is given to the disable command.
TEST_F(DemoControlPlane, TwoFactorSignInWithRealCodes) {
  const auto first = signed_up("t@orlanet.test", "long enough");
  const std::string token = first["access_token"];
  const auto setup = ok("cmd_setup_2fa", {{"accessToken", token}});
  // The secret travels as base32 text, while the code is computed from the raw bytes, so it is
  // decoded first.
  const auto secret = base32_decode(setup["secret"].get<std::string>());
  ASSERT_TRUE(secret);
  EXPECT_TRUE(setup["otpauth_url"].get<std::string>().starts_with("otpauth://totp/OrlaNet:t%40orlanet.test?secret="));
  // A refused confirmation must keep the secret from the setup, because the next line confirms
  // with a code from the same one.
  EXPECT_EQ(err("cmd_enable_2fa", {{"accessToken", token}, {"code", "12345"}}), "验证码错误");
  EXPECT_EQ(ok("cmd_enable_2fa", {{"accessToken", token}, {"code", totp_code(*secret, now())}}), json(nullptr));

  const AccountArgs credentials{{"email", "t@orlanet.test"}, {"password", "long enough"}};
  // A missing code and a wrong code have different error codes, so the interface can tell when to
  // ask for a code and when to report a bad one.
  EXPECT_EQ(err("cmd_login", credentials)["code"], "totp_required");
  auto with_wrong = credentials;
  // A code from an hour ahead is well formed but lies many time steps away, so a tolerance for
  // small clock differences does not cover it.
  with_wrong.emplace("totpCode", totp_code(*secret, now() + 3600));
  EXPECT_EQ(err("cmd_login", with_wrong)["code"], "invalid_totp");
  auto with_code = credentials;
  with_code.emplace("totpCode", totp_code(*secret, now()));
  const auto login = ok("cmd_login", with_code);
  EXPECT_EQ(ok("cmd_fetch_user", {{"accessToken", login["access_token"].get<std::string>()}})["twofa_enabled"], true);

  // Codes are computed just before each use because they expire. Calls this close together often
  // share one time step, so the case depends on the server taking the same code for a later
  // action. The token is the one from sign-up and still works after two-factor was switched on.
  EXPECT_EQ(ok("cmd_disable_2fa", {{"accessToken", token}, {"code", totp_code(*secret, now())}}), json(nullptr));
  EXPECT_TRUE(ok("cmd_login", credentials).is_object());
}

TEST_F(DemoControlPlane, PasswordChangeAndRenewal) {
  const auto login = signed_up("p@orlanet.test", "old password");
  const std::string token = login["access_token"];
  // The refused change must leave the old password in force, since the next call gives it as the
  // current one.
  EXPECT_EQ(err("cmd_change_password",
                {{"accessToken", token}, {"currentPassword", "wrong"}, {"newPassword", "new password"}}),
            "当前密码不对");
  EXPECT_EQ(ok("cmd_change_password",
               {{"accessToken", token}, {"currentPassword", "old password"}, {"newPassword", "new password"}}),
            json(nullptr));
  EXPECT_EQ(err("cmd_login", {{"email", "p@orlanet.test"}, {"password", "old password"}})["status"], 401);
  EXPECT_TRUE(ok("cmd_login", {{"email", "p@orlanet.test"}, {"password", "new password"}}).is_object());

  // The renewal token dates from sign-up, before the password change, and still yields a new
  // access token.
  const auto renewed = ok("cmd_refresh", {{"refreshToken", login["refresh_token"].get<std::string>()}});
  EXPECT_NE(renewed["access_token"], token);
  EXPECT_TRUE(ok("cmd_fetch_user", {{"accessToken", renewed["access_token"].get<std::string>()}}).is_object());
  const auto refused = err("cmd_refresh", {{"refreshToken", "unknown"}});
  EXPECT_EQ(refused["status"], 401);
  EXPECT_EQ(refused["code"], "invalid_refresh_token");
}

TEST_F(DemoControlPlane, ARemovedDeviceIsSignedOut) {
  const auto login = signed_up("d@orlanet.test", "long enough");
  const std::string token = login["access_token"];
  const auto devices = ok("cmd_list_devices", {{"accessToken", token}});
  // Signing in is what registers the device: the client made no separate call for it. The size is
  // asserted because the next lines index the first item.
  ASSERT_EQ(devices["items"].size(), 1u);
  EXPECT_EQ(devices["items"][0]["device_id"], orla::api::device_id(state_)) << "the client's own id";
  EXPECT_EQ(devices["items"][0]["platform"], "linux");
  // The client removes its own device, so the token it is holding stops working on the next call.
  EXPECT_EQ(ok("cmd_kick_device", {{"accessToken", token}, {"deviceId", orla::api::device_id(state_)}}), json(nullptr));
  const auto evicted = err("cmd_fetch_user", {{"accessToken", token}});
  // The removal has its own error code, so the client can tell it from an unknown token, which is
  // also a 401. Here device_limit carries a number, where the wrong-code error has null.
  EXPECT_EQ(evicted["code"], "device_evicted");
  EXPECT_EQ(evicted["status"], 401);
  EXPECT_EQ(evicted["device_limit"], 3);
  EXPECT_EQ(err("cmd_kick_device", {{"accessToken", token}, {"deviceId", "a/b"}}), "此设备已被移除，请重新登录")
      << "a plain-text command answers the text alone";
}

TEST_F(DemoControlPlane, TheSubscriptionCarriesItsHeadersAndAnswersNotModified) {
  const auto login = signed_up("s@orlanet.test", "long enough");
  const auto user = ok("cmd_fetch_user", {{"accessToken", login["access_token"].get<std::string>()}});
  const auto outcome = orla::api::fetch_subscription_with_uuid_fallback(
      state_, plane.base(), user["uuid"].get<std::string>(), login["subscription_url"].get<std::string>());
  // as() gives a null pointer when the outcome is of another kind, so the kind is asserted before
  // the fields are read.
  const auto* fetched = outcome.as<orla::api::SubscriptionFetchOutcome::Fetched>();
  ASSERT_NE(fetched, nullptr);
  EXPECT_GT(fetched->userinfo.total, 0u);
  EXPECT_GT(fetched->userinfo.used, 0u);
  EXPECT_TRUE(fetched->userinfo.expire);
  EXPECT_EQ(fetched->source_kind, orla::api::SourceEndpointKind::primary);
  EXPECT_EQ(orla::n3::line_roles_for_config(fetched->body),
            (std::map<std::string, std::string>{{"🇭🇰 香港 01", "game"}, {"🇯🇵 东京 02", "stable"}}));

  // The conditional form: the entity tag of this body answers 304.
  orla::http::Request get;
  // Built by hand rather than through the client's fetch, so that the case controls the condition
  // header. Both requests use the same address, because the tag belongs to the body served there.
  get.url = plane.base() + "/sub/" + user["uuid"].get<std::string>() + "?type=singbox";
  auto first = orla::http::perform(get);
  ASSERT_TRUE(first);
  const auto etag = orla::http::find_header(first->headers, "etag");
  ASSERT_TRUE(etag);
  get.headers.emplace_back("if-none-match", std::string(*etag));
  auto second = orla::http::perform(get);
  ASSERT_TRUE(second);
  // A 304 comes back as an ordinary answer with its status, not as a transport error, so the check
  // on second passes first.
  EXPECT_EQ(second->status, 304);
  EXPECT_EQ(plane.stats().not_modified, 1u);
  // One fetch by the client and two direct requests make three: the 304 counts as a fetch as well
  // as in not_modified. The count is read before the unknown user is tried below, so that request
  // cannot change it.
  EXPECT_EQ(plane.stats().subscription_fetches, 3u);

  const auto unknown = orla::api::fetch_subscription_command(state_, plane.base(), "no-such-user", std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "订阅不存在或链接已重置");
}

TEST_F(DemoControlPlane, UploadsAreAcceptedAndCounted) {
  const auto login = ok("cmd_login", {{"email", "demo@orlanet.test"}, {"password", "demo-password"}});
  // Posts with the demo account's token and returns the parsed answer. It uses the general request
  // call because these uploads are not among the account commands that run() reaches.
  auto post = [&](const std::string& path, json body) {
    orla::api::ApiRequest r;
    r.method = "POST";
    r.base = plane.base();
    r.path = path;
    r.bearer = login["access_token"].get<std::string>();
    r.body = std::move(body);
    auto answer = orla::api::api_request(state_, r);
    EXPECT_TRUE(answer);
    return answer ? json::parse(answer->body) : json();
  };
  // The nested braces build an array of two objects, each with a single kind, hence two accepted
  // events.
  EXPECT_EQ(post("/api/v1/client/events", {{"events", {{{"kind", "connect"}}, {{"kind", "config_refresh"}}}}}),
            (json{{"accepted", 2}}));
  const json summary = {{"probe_version", "client-urltest/2"},
                        {"config_revision", "r"},
                        {"pid", "p"},
                        {"protocol", "vless"},
                        {"window_start", 1},
                        {"window_seconds", 21600},
                        {"target_id", "t"}};
  const json body = {{"platform", "desktop"}, {"client_version", "0.5.26"}, {"summaries", {summary}}};
  EXPECT_EQ(post("/api/v1/client/n3/summaries", body), (json{{"accepted", 1}, {"duplicates", 0}}));
  // Sending the identical body again is answered as a duplicate, not as an error, so a client may
  // repeat an upload without its summary being counted twice.
  EXPECT_EQ(post("/api/v1/client/n3/summaries", body), (json{{"accepted", 0}, {"duplicates", 1}}));
  EXPECT_EQ(post("/api/v1/client/events",
                 {{"events", {{{"kind", "paywall_shown"}, {"stage", "expired"}, {"connection_source", "app_open"}}}}}),
            (json{{"accepted", 1}}));
  EXPECT_TRUE(logged("telemetry event: paywall_shown stage=expired source=app_open"));
  // This event was sent with a kind alone; absent fields are logged as a dash.
  EXPECT_TRUE(logged("telemetry event: config_refresh stage=- source=-"));
  const auto stats = plane.stats();
  // Two events from the first upload and one from the last. The repeated summary raises its own
  // counter and leaves summaries at 1.
  EXPECT_EQ(stats.events, 3u);
  EXPECT_EQ(stats.summaries, 1u);
  EXPECT_EQ(stats.duplicate_summaries, 1u);
}

TEST_F(DemoControlPlane, TestsMoveAnAccountsEndAndReplaceTheAnnouncements) {
  const auto login = signed_up("e@orlanet.test", "long enough");
  const AccountArgs token{{"accessToken", login["access_token"].get<std::string>()}};
  // Posts to the demo's control paths without an access token and returns the status. If no answer
  // came it returns 0, which matches none of the expected statuses.
  auto control = [&](const std::string& path, const std::string& body) {
    orla::http::Request r;
    r.method = "POST";
    r.url = plane.base() + path;
    r.body = body;
    r.headers.emplace_back("Content-Type", "application/json");
    auto answer = orla::http::perform(r);
    EXPECT_TRUE(answer);
    return answer ? answer->status : 0;
  };
  EXPECT_EQ(ok("cmd_fetch_announcements", token)["items"][0]["title"], "欢迎使用演示服务");

  // The end is given as Unix seconds and read back as UTC text: 1000000000 becomes
  // 2001-09-09T01:46:40Z. That time is long past, yet the account's token still fetches the user.
  EXPECT_EQ(control("/demo/account", R"({"email": "e@orlanet.test", "expire_at": 1000000000})"), 204);
  EXPECT_EQ(ok("cmd_fetch_user", token)["expire_at"], "2001-09-09T01:46:40Z");
  EXPECT_EQ(control("/demo/account", R"({"email": "nobody@orlanet.test", "expire_at": 1})"), 404);
  // A known account with an end that is not a number is a bad request, whereas an unknown address
  // is not found.
  EXPECT_EQ(control("/demo/account", R"({"email": "e@orlanet.test", "expire_at": "soon"})"), 400);

  const json items = {{{"id", 5}, {"level", "important"}, {"title", "<b>维护</b>"}, {"content", "a\nb"}}};
  EXPECT_EQ(control("/demo/announcements", json{{"items", items}}.dump()), 204);
  // Comparing the full list shows that the welcome entry was replaced, not added to. The markup in
  // the title and the line break in the content come back unchanged.
  EXPECT_EQ(ok("cmd_fetch_announcements", token)["items"], items);
  EXPECT_EQ(control("/demo/announcements", R"({"items": 3})"), 400);
}

}  // namespace
}  // namespace demo
