// The account command frame against a scripted control plane: requests (method, path, bearer, body), the
// results written back, the two error forms, and what sign-in keeps of its answer.
#include "api/account.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/client_config.h"
#include "api/errors.h"
#include "api/refresh_cache.h"
#include "fixture.h"
#include "page_answer.h"
#include "util/files.h"

namespace orla::api::test {
namespace {

using nlohmann::json;

// GoogleTest builds a fresh fixture for each test, so the scripted answers, the recorded requests
// and the renewal cache start anew every time. args() points a command at the fixture's server,
// run() executes it, and only_request() reads back what arrived.
class AccountTest : public ApiTest {
 protected:
  // Runs for the derived fixtures too, so the tables below start from the same empty seeds.
  AccountTest() { set_seeds({}); }

  PageAnswer run(std::string_view name, const AccountArgs& args) {
    // The qualified name is needed: inside the class a plain run would find this method instead.
    return api::test::run(state_, renewals, name, args);
  }

  // The values are optional, so a test can pass an argument that is present but holds nothing, as
  // the TOTP test does.
  AccountArgs args(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> more) {
    AccountArgs a{{"apiBase", server.base()}};
    // Assigns rather than inserts, so an apiBase in `more` would replace the server's address.
    for (const auto& item : more) a.insert_or_assign(item.first, item.second);
    return a;
  }
  // The count is checked without stopping the test, because a fatal assertion cannot stand in a
  // function that returns a value. With no request an empty one is returned, so that the caller's
  // checks fail instead of front() reading an empty list.
  [[nodiscard]] orla::test::SeenRequest only_request() const {
    const auto seen = server.requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? orla::test::SeenRequest{} : seen.front();
  }

  // Lives as long as the fixture, so several run() calls within one test share it.
  RefreshCache renewals;
  TestServer server;
};

// An error with nothing but a message: the three empty fields appear as null in the JSON text.
// Commands that answer a bare string, such as cmd_register, are compared with the dumped message
// instead.
std::string unreachable_value() {
  return command_error_value(CommandError{unreachable_message(), std::nullopt, std::nullopt, std::nullopt});
}

// ---- sign-in keeps the server configuration ----

constexpr const char* kLogin =
    R"({"access_token":"A","refresh_token":"R","expires_in":3600,"user_id":7,"email":"u@example.org",)";

// One answer feeds three places: the value handed back to the caller, clientcfg.json and
// bootstrap.json. Each is checked against its own rule for order, slashes and choice of list.
TEST_F(AccountTest, SignInWithItsOwnBootstrapListAnswersTheRecordAndKeepsTheConfiguration) {
  save_bootstrap_endpoints(state_, {"https://kept.example"}, std::nullopt);
  // The service writes subscription_url first and zeta before bootstrap_endpoints, so an answer
  // that merely copied its text would fail the order check below.
  server.on("POST", "/api/v1/auth/login",
            Reply::with(200, std::string(kLogin) +
                                 R"("subscription_url":null,"bootstrap_endpoints":["https://top.example"],)"
                                 R"("client_config":{"zeta":1,"bootstrap_endpoints":["https://own.example/"],)"
                                 R"("bootstrap_scope":"public"}})"));
  const auto answer = run("cmd_login", args({{"email", "u@example.org"}, {"password", "pw"}, {"totpCode", "123456"}}));
  ASSERT_TRUE(answer) << answer.error();
  // The record in its own field order, whatever order the service used.
  EXPECT_EQ(*answer, R"({"access_token":"A","refresh_token":"R","expires_in":3600,"user_id":7,"email":"u@example.org",)"
                     R"("bootstrap_endpoints":["https://top.example"],"client_config":{"bootstrap_endpoints":)"
                     R"(["https://own.example/"],"bootstrap_scope":"public","zeta":1},"subscription_url":null})");
  // Both sides are parsed, so key order in the file does not matter here, unlike in the comparison
  // above. The own list keeps its trailing slash in this file, while bootstrap.json holds the same
  // address without it.
  EXPECT_EQ(json::parse(*files::read(user_dir() / "clientcfg.json")),
            json::parse(R"({"zeta":1,"bootstrap_endpoints":["https://own.example/"],"bootstrap_scope":"public"})"));
  // The configuration's own list, appended under its "public" scope; the top-level list is ignored.
  EXPECT_EQ(json::parse(*files::read(user_dir() / "bootstrap.json")),
            json::parse(R"(["https://kept.example","https://own.example"])"));
  const auto seen = only_request();
  // The argument totpCode goes out as the member totp_code.
  EXPECT_EQ(json::parse(seen.body), json::parse(R"({"email":"u@example.org","password":"pw","totp_code":"123456"})"));
  EXPECT_EQ(seen.header("authorization"), "");
}

// The members are plain pointers to literals, so a row can say "no file at all" with a null
// pointer, which differs from a file holding an empty list or object.
struct KeepCase {
  const char* name;
  const char* tail;       // the answer after the four required members
  const char* bootstrap;  // "bootstrap.json" afterwards (null: not written)
  const char* clientcfg;  // "clientcfg.json" afterwards (null: not written)
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in a
// failure message, where it would otherwise dump the bytes of the struct.
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

// The parameter pairs a command with a case: 2 commands and 7 cases give 14 tests.
class SignInKeeps : public AccountTest, public ::testing::WithParamInterface<std::tuple<const char*, KeepCase>> {};

// Both sign-in commands must keep the same things from the same answer; they differ in the path
// and in sending a password or a code.
TEST_P(SignInKeeps, TheRightListAndConfiguration) {
  const auto& [command, c] = GetParam();
  // The conversion to std::string makes this a comparison of text; two character pointers would be
  // compared by address.
  const std::string path = std::string(command) == "cmd_login" ? "/api/v1/auth/login" : "/api/v1/auth/verify-code";
  // kLogin ends in a comma with its object still open, so each tail has to bring the closing
  // brace.
  server.on("POST", path, Reply::with(200, std::string(kLogin) + c.tail));
  const auto a = std::string(command) == "cmd_login" ? args({{"email", "e"}, {"password", "p"}})
                                                     : args({{"email", "e"}, {"code", "000111"}});
  // Fatal, because the files prove nothing about the rules when the command itself failed.
  ASSERT_TRUE(run(command, a));
  // The files are read as soon as run() has returned, so the command must have written them by
  // then.
  const auto bootstrap = files::read(user_dir() / "bootstrap.json");
  const auto clientcfg = files::read(user_dir() / "clientcfg.json");
  if (c.bootstrap) {
    ASSERT_TRUE(bootstrap);
    EXPECT_EQ(json::parse(*bootstrap), json::parse(c.bootstrap));
  } else {
    EXPECT_FALSE(bootstrap) << *bootstrap;
  }
  if (c.clientcfg) {
    ASSERT_TRUE(clientcfg);
    EXPECT_EQ(json::parse(*clientcfg), json::parse(c.clientcfg));
  } else {
    EXPECT_FALSE(clientcfg) << *clientcfg;
  }
}

// A non-empty list inside client_config displaces the top-level one even when none of its items is
// usable: [1,2] leaves bootstrap.json unwritten. An empty or missing own list lets the top-level
// one through. A client_config that is an empty object, or no object, is not stored, and the
// top-level list is used.
INSTANTIATE_TEST_SUITE_P(
    Table, SignInKeeps,
    ::testing::Combine(
        ::testing::Values("cmd_login", "cmd_verify_code"),
        ::testing::Values(
            KeepCase{"TopLevelListWithoutConfig", R"("bootstrap_endpoints":["https://top.example/"]})",
                     R"(["https://top.example"])", nullptr},
            KeepCase{"NothingToKeep", R"("bootstrap_endpoints":[]})", nullptr, nullptr},
            KeepCase{
                "ConfigWithEmptyOwnList",
                R"("bootstrap_endpoints":["https://top.example"],"client_config":{"bootstrap_endpoints":[],"a":1}})",
                R"(["https://top.example"])", R"({"bootstrap_endpoints":[],"a":1})"},
            KeepCase{"ConfigWithoutOwnList",
                     R"("bootstrap_endpoints":["https://top.example"],"client_config":{"a":1}})",
                     R"(["https://top.example"])", R"({"a":1})"},
            KeepCase{"OwnListOfNumbersOnly",
                     R"("bootstrap_endpoints":["https://top.example"],"client_config":{"bootstrap_endpoints":[1,2]}})",
                     nullptr, R"({"bootstrap_endpoints":[1,2]})"},
            KeepCase{"EmptyConfigObject", R"("bootstrap_endpoints":["https://top.example"],"client_config":{}})",
                     R"(["https://top.example"])", nullptr},
            KeepCase{"ConfigNotAnObject", R"("bootstrap_endpoints":["https://top.example"],"client_config":[1]})",
                     R"(["https://top.example"])", nullptr})),
    [](const auto& info) {
      // Cuts the four characters of "cmd_", giving names such as login_NothingToKeep. The names
      // must be unique within the suite and may hold letters, digits and underscores.
      return std::string(std::get<0>(info.param)).substr(4) + "_" + std::get<1>(info.param).name;
    });

TEST_F(AccountTest, AFailedSignInKeepsNothing) {
  // The list is well formed and the status is 200, but the tokens and the user are missing. The
  // answer therefore fails as a sign-in, and its list must not reach the disk.
  server.on("POST", "/api/v1/auth/login", Reply::with(200, R"({"bootstrap_endpoints":["https://top.example"]})"));
  EXPECT_EQ(run("cmd_login", args({{"email", "e"}, {"password", "p"}})),
            tl::unexpected(command_error_value(CommandError{"login: parse", {}, {}, {}})));
  EXPECT_FALSE(files::read(user_dir() / "bootstrap.json"));
}

TEST_F(AccountTest, TotpCodeIsSentOnlyWhenGiven) {
  server.on("POST", "/api/v1/auth/login", Reply::with(200, std::string(kLogin) + R"("bootstrap_endpoints":[]})"));
  // Absent, empty and filled are three different inputs: no member at all, an empty string, and
  // the digits as text, so that the zeros of 007 survive.
  for (const auto& [totp, body] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, R"({"email":"","password":""})"},
           {"", R"({"email":"","password":"","totp_code":""})"},
           {"007", R"({"email":"","password":"","totp_code":"007"})"}}) {
    const auto answer = run("cmd_login", args({{"email", ""}, {"password", ""}, {"totpCode", totp}}));
    ASSERT_TRUE(answer) << answer.error();
    // Compared as raw text, which also pins the member order. back() is this round's request, as
    // the server keeps those of the earlier rounds.
    EXPECT_EQ(server.requests().back().body, body);
  }
}

// ---- error forms ----

struct ErrorCase {
  const char* name;
  const char* command;
  int status;
  const char* body;
  const char* content_type;
  // A std::string, unlike its neighbours, because object() and unreachable_value() build the text
  // at run time.
  std::string expected;  // the error value's JSON text
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorForms : public AccountTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorForms, ExactValue) {
  const auto& c = GetParam();
  // The command's row tells which arguments it needs, so a case names the command and nothing else
  // about the request.
  const auto& row = account_command(c.command);
  // Answers whatever path is asked, so the cases need no paths. The reference to the case stays
  // valid because GoogleTest keeps the parameter for the whole test.
  server.otherwise([&c](const orla::test::SeenRequest&) { return Reply::with(c.status, c.body).type(c.content_type); });
  AccountArgs a{{"apiBase", server.base()}};
  for (const auto& arg : row.args) {
    // Every other required argument gets a dummy "x", since the answer is what counts here;
    // optional ones stay out.
    if (!arg.optional && arg.key != "apiBase") a.emplace(arg.key, "x");
  }
  const auto answer = run(c.command, a);
  ASSERT_FALSE(answer) << *answer;
  EXPECT_EQ(answer.error(), c.expected);
}

// The code, status and limit are pasted in as ready JSON text, so a caller passes null, a number
// or a quoted string; the message alone is escaped here. object("x", "null", "401", "null") gives
// {"message":"x","code":null,"status":401,"device_limit":null}. The doubled braces are fmt's way
// to write a single one.
std::string object(const char* message, const char* code, const char* status, const char* limit) {
  return fmt::format(R"({{"message":{},"code":{},"status":{},"device_limit":{}}})", json(message).dump(), code, status,
                     limit);
}

// In these rows a 500, 502 or 503, an HTML page and a 429 without a message all give the
// unreachable text, even where the gateway sent a message of its own. The status is filled in when
// the service's JSON message is used: a 429 with a message keeps 429, while a plain or empty 400
// gives null. Sign-in, code, resend, user and refresh commands answer an object; register, reset,
// two-factor and plans answer a bare JSON string.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorForms,
    ::testing::Values(
        ErrorCase{"ServiceErrorWithCode", "cmd_login", 401,
                  R"({"error":{"message":"密码不对","code":"bad_password","device_limit":3}})", "application/json",
                  object("密码不对", R"("bad_password")", "401", "3")},
        ErrorCase{"GatewayErrorWithMessage", "cmd_login", 502, R"({"error":{"message":"upstream"}})",
                  "application/json", unreachable_value()},
        ErrorCase{"HtmlPage", "cmd_verify_code", 401, "  <html>oops</html>", "text/html", unreachable_value()},
        ErrorCase{"TooManyWithoutMessage", "cmd_resend_verification", 429, "", "application/json", unreachable_value()},
        ErrorCase{"TooManyWithMessage", "cmd_resend_verification", 429, R"({"error":{"message":"稍后再试"}})",
                  "application/json", object("稍后再试", "null", "429", "null")},
        ErrorCase{"EmptyCodeIsNull", "cmd_login", 403, R"({"error":{"message":"封禁","code":""}})", "application/json",
                  object("封禁", "null", "403", "null")},
        ErrorCase{"PlainBodyTrimmed", "cmd_login", 400, "  bad input \n", "text/plain",
                  object("bad input", "null", "null", "null")},
        ErrorCase{"EmptyBodyFallback", "cmd_login", 400, "", "text/plain",
                  object("登录失败，请稍后重试", "null", "null", "null")},
        // A blank message says nothing: the command's own text (the control-plane client's choice).
        ErrorCase{"BlankMessageGivesTheFallback", "cmd_verify_code", 400, R"({"error":{"message":" "}})",
                  "application/json", object("验证码不对或已过期", "null", "null", "null")},
        ErrorCase{"EvictedDevice", "cmd_fetch_user", 401,
                  R"({"error":{"message":"已被挤下线","code":"device_evicted","device_limit":3}})", "application/json",
                  object("已被挤下线", R"("device_evicted")", "401", "3")},
        ErrorCase{"EvictedWithoutBody", "cmd_fetch_user", 401, "", "application/json",
                  object("登录已过期", "null", "null", "null")},
        ErrorCase{"RegisterServiceMessage", "cmd_register", 409, R"({"error":{"message":"邮箱已注册","code":"taken"}})",
                  "application/json", R"("邮箱已注册")"},
        ErrorCase{"RegisterFallback", "cmd_register", 400, "", "application/json", R"("注册失败，请稍后重试")"},
        ErrorCase{"RegisterUnreachable", "cmd_register", 503, "", "application/json",
                  json(unreachable_message()).dump()},
        ErrorCase{"ResetServiceMessage", "cmd_request_password_reset", 404, R"({"error":{"message":"无此用户"}})",
                  "application/json", R"("无此用户")"},
        ErrorCase{"ResetFallback", "cmd_request_password_reset", 400, "", "application/json",
                  R"("发送失败，请稍后重试")"},
        ErrorCase{"DisableTwoFactorFallback", "cmd_disable_2fa", 400, "", "application/json",
                  R"("验证码错误，关闭失败")"},
        ErrorCase{"DisableTwoFactorMessage", "cmd_disable_2fa", 400, R"({"error":{"message":"验证码错误"}})",
                  "application/json", R"("验证码错误")"},
        ErrorCase{"PlansFallback", "cmd_fetch_plans", 404, "", "application/json", R"("拉取套餐失败")"},
        ErrorCase{"RefreshRefused", "cmd_refresh", 401, R"({"error":{"message":"过期","code":"token_expired"}})",
                  "application/json", object("过期", R"("token_expired")", "401", "null")},
        ErrorCase{"RefreshGateway", "cmd_refresh", 500, R"({"error":{"message":"x"}})", "application/json",
                  unreachable_value()}),
    [](const auto& info) { return std::string(info.param.name); });

// There is no status here because each row is answered with 200, which leaves the body as the one
// thing that can be at fault.
struct ParseCase {
  const char* command;
  const char* body;
  const char* expected;
};

// The command is enough to tell the rows apart, as none appears twice in the table. The test names
// rely on that too.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.command; }

class ParseFailures : public AccountTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseFailures, AnswerTheParseContext) {
  const auto& c = GetParam();
  server.otherwise([&c](const orla::test::SeenRequest&) { return Reply::with(200, c.body); });
  AccountArgs a{{"apiBase", server.base()}};
  // Fills in the required arguments as ErrorForms does, so that the command gets as far as reading
  // the answer.
  for (const auto& arg : account_command(c.command).args) {
    if (!arg.optional && arg.key != "apiBase") a.emplace(arg.key, "x");
  }
  const auto answer = run(c.command, a);
  ASSERT_FALSE(answer) << *answer;
  EXPECT_EQ(answer.error(), c.expected);
}

// The bodies fail in different ways: empty, not JSON, cut short, a member missing, 0 where a
// boolean is due, and text behind a complete document. The context in the message is not always
// the command's name: cmd_verify_code answers "verify_email_code" and cmd_fetch_user answers "me".
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFailures,
    ::testing::Values(
        ParseCase{"cmd_login", "", R"({"message":"login: parse","code":null,"status":null,"device_limit":null})"},
        ParseCase{"cmd_verify_code", R"({"access_token":"a"})",
                  R"({"message":"verify_email_code: parse","code":null,"status":null,"device_limit":null})"},
        ParseCase{"cmd_register", R"({"user_id":1,"need_email_verified":0})", R"("register: parse")"},
        ParseCase{"cmd_refresh", R"({"access_token":"a","refresh_token":"b"})",
                  R"({"message":"refresh: parse","code":null,"status":null,"device_limit":null})"},
        ParseCase{"cmd_fetch_user", "<html></html>",
                  R"({"message":"me: parse","code":null,"status":null,"device_limit":null})"},
        ParseCase{"cmd_list_devices", "", R"("devices: parse")"},
        ParseCase{"cmd_fetch_plans", "{\"items\":[]} x", R"("plans: parse")"},
        ParseCase{"cmd_setup_2fa", "{", R"("2fa setup: parse")"},
        ParseCase{"cmd_fetch_announcements", "not json", R"("announcements: parse")"}),
    // Each case is one command: "cmd_fetch_plans" gives "fetch_plans".
    [](const auto& info) { return std::string(info.param.command).substr(std::string_view("cmd_").size()); });

// ---- requests and results of the account rows ----

TEST_F(AccountTest, KickDeviceSendsTheIdAsOneSegment) {
  server.otherwise([](const orla::test::SeenRequest&) { return Reply::with(204); });
  // A 204 has no body, and the command's result is then the JSON text null.
  EXPECT_EQ(run("cmd_kick_device", args({{"accessToken", "T"}, {"deviceId", "a/b"}})), "null");
  EXPECT_EQ(run("cmd_kick_device", args({{"accessToken", "T"}, {"deviceId", "dev-123"}})), "null");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The slash inside the id goes out as %2F; sent raw it would split the id into two path
  // segments.
  EXPECT_EQ(seen[0].target, "/api/v1/user/me/devices/a%2Fb");
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer T");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].target, "/api/v1/user/me/devices/dev-123");
  // Builds the path without sending anything. The blank becomes %20, the two UTF-8 bytes of "é"
  // become %C3%A9, and "?" and "#", which would begin a query and a fragment, become %3F and %23.
  EXPECT_EQ(account_request_path(account_command("cmd_kick_device"), {{"deviceId", " é?#"}}),
            "/api/v1/user/me/devices/%20%C3%A9%3F%23");
}

// ".." after the devices would be DELETE /api/v1/user/me/ with the user's token; "." the device list itself.
TEST_F(AccountTest, KickDeviceRefusesAnIdThatIsNoSegmentAndSendsNothing) {
  // A request that did go out would be answered with success, so the refusal has to come from the
  // command itself.
  server.otherwise([](const orla::test::SeenRequest&) { return Reply::with(204); });
  for (const char* id : {"..", ".", ""}) {
    const auto answer = run("cmd_kick_device", args({{"accessToken", "T"}, {"deviceId", id}}));
    ASSERT_FALSE(answer.has_value()) << id;
    // This error is JSON text, hence the escaped quotes; the subscription error further down is
    // read as a plain message and has none.
    EXPECT_EQ(answer.error(), R"("踢除设备失败: deviceId 不能为空, 也不能是 \".\" 或 \"..\"")") << id;
    EXPECT_EQ(account_request_path(account_command("cmd_kick_device"), {{"deviceId", id}}), std::nullopt) << id;
    // The subscription path of a user id is one segment too.
    const auto fetched = fetch_subscription_command(state_, server.base(), id, std::nullopt);
    ASSERT_FALSE(fetched.has_value()) << id;
    EXPECT_EQ(fetched.error().message(), R"(拉取订阅失败: 用户 ID 不能为空, 也不能是 "." 或 "..")") << id;
  }
  // Three ids through two commands make six refused calls, and none of them reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountTest, PlansCarryNoAuthorization) {
  server.on("GET", "/api/v1/plans", Reply::with(200, R"({"items":[{"name":"年付","id":2}]})"));
  // The members come back sorted by key, id before name, although the service wrote name first.
  EXPECT_EQ(run("cmd_fetch_plans", args({})), R"({"items":[{"id":2,"name":"年付"}]})");
  const auto seen = only_request();
  // Counting the header tells one that is missing from one that was sent empty.
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
}

TEST_F(AccountTest, BodiesAreTheArgumentsAsTyped) {
  // A web page with status 200 still counts as success for these five commands: the result is null
  // whatever the body says.
  server.otherwise(
      [](const orla::test::SeenRequest&) { return Reply::with(200, "<html>ok</html>").type("text/html"); });
  EXPECT_EQ(run("cmd_change_password",
                args({{"accessToken", "T"}, {"currentPassword", " old "}, {"newPassword", "n3w pass"}})),
            "null");
  EXPECT_EQ(run("cmd_enable_2fa", args({{"accessToken", "T"}, {"code", "012345"}})), "null");
  EXPECT_EQ(run("cmd_disable_2fa", args({{"accessToken", "T"}, {"code", ""}})), "null");
  EXPECT_EQ(run("cmd_resend_verification", args({{"email", "e"}})), "null");
  EXPECT_EQ(run("cmd_request_password_reset", args({{"email", "e"}})), "null");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].path, "/api/v1/auth/change-password");
  // The blanks around the old password survive, as a password may well begin or end with one.
  EXPECT_EQ(seen[0].body, R"({"current_password":" old ","new_password":"n3w pass"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].path, "/api/v1/auth/2fa/enable");
  EXPECT_EQ(seen[1].body, R"({"code":"012345"})");
  EXPECT_EQ(seen[2].path, "/api/v1/auth/2fa/disable");
  // An empty code is sent as an empty string rather than refused or left out.
  EXPECT_EQ(seen[2].body, R"({"code":""})");
  EXPECT_EQ(seen[3].body, R"({"email":"e"})");
  EXPECT_EQ(seen[4].path, "/api/v1/auth/password-reset");
  for (const auto& s : seen) EXPECT_EQ(s.method, "POST");
}

TEST_F(AccountTest, TwoFactorSetUpSendsNoBody) {
  server.on("POST", "/api/v1/auth/2fa/setup",
            Reply::with(200, R"({"secret":"ABC","otpauth_url":"otpauth://totp/x?secret=ABC"})"));
  EXPECT_EQ(run("cmd_setup_2fa", args({{"accessToken", "T"}})),
            R"({"otpauth_url":"otpauth://totp/x?secret=ABC","secret":"ABC"})");
  const auto seen = only_request();
  EXPECT_EQ(seen.body, "");
  // The request states a length of 0 and does not claim a JSON body.
  EXPECT_EQ(seen.header("content-length"), "0");
  EXPECT_NE(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("authorization"), "Bearer T");
}

TEST_F(AccountTest, JsonValuesAreWrittenAgainWithSortedKeys) {
  // The sorting reaches objects inside arrays but leaves the arrays' own order alone:
  // [3,{"d":4,"c":5}] becomes [3,{"c":5,"d":4}].
  server.on("GET", "/api/v1/user/me", Reply::with(200, R"( {"z":1,"email":"e","a":{"y":2,"b":[3,{"d":4,"c":5}]}} )"));
  server.on("GET", "/api/v1/announcements/active", Reply::with(200, R"([{"id":1}])"));
  // A bare string is no list of devices, yet it passes through unchanged; an empty body, by
  // contrast, is a parse failure for this command.
  server.on("GET", "/api/v1/user/me/devices", Reply::with(200, R"("just text")"));
  EXPECT_EQ(run("cmd_fetch_user", args({{"accessToken", "T"}})),
            R"({"a":{"b":[3,{"c":5,"d":4}],"y":2},"email":"e","z":1})");
  EXPECT_EQ(run("cmd_fetch_announcements", args({{"accessToken", "T"}})), R"([{"id":1}])");
  EXPECT_EQ(run("cmd_list_devices", args({{"accessToken", ""}})), R"("just text")");
  // The token goes as it came, also when empty ("Bearer " on the wire; the server drops the trailing blank).
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer");
}

TEST_F(AccountTest, RegisterAnswersTheRecordAsItCame) {
  server.on("POST", "/api/v1/auth/register", Reply::with(201, R"({"need_email_verified":false,"user_id":42})"));
  // This result follows the record's own field order: user_id stands first, although the service
  // sent it last and sorting by key would put it last as well.
  EXPECT_EQ(run("cmd_register", args({{"email", "e"}, {"password", ""}})),
            R"({"user_id":42,"need_email_verified":false})");
  EXPECT_EQ(only_request().body, R"({"email":"e","password":""})");
}

TEST_F(AccountTest, NoEntryAnswering) {
  // Written out in full because args() would start from the address of the running server.
  const AccountArgs a{{"apiBase", "https://127.0.0.1:" + std::to_string(orla::test::refused_port())},
                      {"email", "e"},
                      {"password", "p"}};
  // One cause in two forms: cmd_login wraps the message in an error object, cmd_register gives it
  // as a bare JSON string.
  EXPECT_EQ(run("cmd_login", a), tl::unexpected(unreachable_value()));
  EXPECT_EQ(run("cmd_register", a), tl::unexpected(json(unreachable_message()).dump()));
}

// ---- the client configuration refresh ----

TEST_F(AccountTest, ConfigurationRefreshTrimsTheTokenAndAppliesAnObject) {
  server.on("GET", "/api/v1/client/config", Reply::with(200, R"({"b":1,"a":"x"})"));
  // The result is a JSON value rather than text, so the order of its keys plays no part in the
  // comparison.
  EXPECT_EQ(refresh_client_config(state_, server.base(), "  tok  "), json::parse(R"({"a":"x","b":1})"));
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok");
  EXPECT_EQ(json::parse(*files::read(user_dir() / "clientcfg.json")), json::parse(R"({"a":"x","b":1})"));
  // Missing, empty and blank tokens count as the same thing and send no header, whereas the
  // account commands send even an empty token. U+3000 is the ideographic space, so the trimming
  // has to follow Unicode and not just ASCII.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t\u3000")}) {
    (void)refresh_client_config(state_, server.base(), none);
    EXPECT_EQ(server.requests().back().headers.count("authorization"), 0u);
  }
}

TEST_F(AccountTest, ConfigurationRefreshAnswersNullOnEveryFailure) {
  save_bootstrap_endpoints(state_, {}, std::nullopt);
  // Something is stored before the failures begin, so that the checks at the end can show that no
  // refresh replaced it.
  apply_server_config(state_, json::parse(R"({"kept":true})"));
  // Three replies fail by status (500, 401, 404) and four by content under a 200: an array, null,
  // a web page and JSON that is cut short.
  for (const auto& reply : {Reply::with(500, R"({"error":{"message":"down"}})"),
                            Reply::with(401, R"({"error":{"message":"expired","code":"x"}})"), Reply::with(404, ""),
                            Reply::with(200, "[1,2]"), Reply::with(200, "null"),
                            Reply::with(200, "<html></html>").type("text/html"), Reply::with(200, "{")}) {
    // Scripting the same route again must take the place of the earlier reply, or each round would
    // repeat the first one.
    server.on("GET", "/api/v1/client/config", reply);
    EXPECT_EQ(refresh_client_config(state_, server.base(), "T"), json(nullptr)) << reply.status << " " << reply.body;
  }
  // An empty object is answered, and changes nothing stored.
  server.on("GET", "/api/v1/client/config", Reply::with(200, "{}"));
  EXPECT_EQ(refresh_client_config(state_, server.base(), std::nullopt), json::object());
  // Checked both through the cache and in the file, since either could change without the other.
  EXPECT_EQ(cached_client_config(state_), json::parse(R"({"kept":true})"));
  EXPECT_EQ(json::parse(*files::read(user_dir() / "clientcfg.json")), json::parse(R"({"kept":true})"));
  // A connection that cannot be made gives null as well, not an error the caller would have to
  // handle.
  EXPECT_EQ(refresh_client_config(state_, "https://127.0.0.1:" + std::to_string(orla::test::refused_port()), "T"),
            json(nullptr));
}

// The rows are compared by position, so a command that is added or moved in the table has to be
// entered here at the same place.
TEST(AccountTable, RowsFollowTheCommandTableAndEveryRowIsKnown) {
  const std::vector<std::string_view> names = {"cmd_login",
                                               "cmd_register",
                                               "cmd_verify_code",
                                               "cmd_resend_verification",
                                               "cmd_request_password_reset",
                                               "cmd_refresh",
                                               "cmd_fetch_user",
                                               "cmd_fetch_plans",
                                               "cmd_fetch_announcements",
                                               "cmd_list_devices",
                                               "cmd_kick_device",
                                               "cmd_change_password",
                                               "cmd_setup_2fa",
                                               "cmd_enable_2fa",
                                               "cmd_disable_2fa"};
  // Fatal, because with fewer rows than names the loop would index past the end of the table.
  ASSERT_EQ(account_commands().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(account_commands()[i].name, names[i]);
    // The tables above skip apiBase by its key when they fill in arguments; here it must also be
    // the first argument of each row.
    EXPECT_EQ(account_commands()[i].args.front().key, "apiBase");
  }
  // Subscriptions are fetched through fetch_subscription_command() and have no row. An unknown
  // name throws rather than giving back an empty row.
  EXPECT_THROW((void)account_command("cmd_fetch_subscription"), std::out_of_range);
}

}  // namespace
}  // namespace orla::api::test
