/*
 * Follows a command call from its name through argument decoding to its single answer. The real
 * table is first compared with a written list of rows, and later tests drive those rows through
 * Dispatcher::invoke with FakeHost standing in for the shell. The host queues work posted to the
 * main thread and runs it while a test waits, so a test that needs such an answer has to pump the
 * host. Answers are JSON text, and error texts are parsed before they are compared. The last tests
 * bring small tables of their own, to see what happens when a body throws, writes bad UTF-8 or
 * answers later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/command_table.h"
#include "app/fake_host.h"
#include "support/case_names.h"
#include "support/environment.h"
#include "support/eventually.h"
#include "support/test_server.h"

namespace {
using nlohmann::json;
using orla::app::ArgKind;
using orla::app::Runs;
using enum ArgKind;

// One expected table row. The arguments stay in decoding order because decoding stops at the first
// bad one, so their order decides which error the page sees.
struct Row {
  const char* name;
  Runs runs;
  std::vector<std::pair<const char*, ArgKind>> args;
};

constexpr Runs T = Runs::Task;
constexpr Runs N = Runs::AtOnce;

// The interface's contract: every command, how it runs and what it reads, in decoding order.
const std::vector<Row>& expected_rows() {
  // Built on first use and then shared by the tests that walk it, so the returned reference stays
  // valid.
  static const std::vector<Row> rows = {
      {"cmd_login", T, {{"apiBase", Text}, {"email", Text}, {"password", Text}, {"totpCode", OptionalText}}},
      {"cmd_register", T, {{"apiBase", Text}, {"email", Text}, {"password", Text}}},
      {"cmd_verify_code", T, {{"apiBase", Text}, {"email", Text}, {"code", Text}}},
      {"cmd_resend_verification", T, {{"apiBase", Text}, {"email", Text}}},
      {"cmd_request_password_reset", T, {{"apiBase", Text}, {"email", Text}}},
      {"cmd_refresh", T, {{"apiBase", Text}, {"refreshToken", Text}}},
      {"cmd_fetch_user", T, {{"apiBase", Text}, {"accessToken", Text}}},
      {"cmd_fetch_plans", T, {{"apiBase", Text}}},
      {"cmd_fetch_announcements", T, {{"apiBase", Text}, {"accessToken", Text}}},
      {"cmd_list_devices", T, {{"apiBase", Text}, {"accessToken", Text}}},
      {"cmd_kick_device", T, {{"apiBase", Text}, {"accessToken", Text}, {"deviceId", Text}}},
      {"cmd_change_password",
       T,
       {{"apiBase", Text}, {"accessToken", Text}, {"currentPassword", Text}, {"newPassword", Text}}},
      {"cmd_setup_2fa", T, {{"apiBase", Text}, {"accessToken", Text}}},
      {"cmd_enable_2fa", T, {{"apiBase", Text}, {"accessToken", Text}, {"code", Text}}},
      {"cmd_disable_2fa", T, {{"apiBase", Text}, {"accessToken", Text}, {"code", Text}}},
      {"cmd_fetch_subscription", T, {{"apiBase", Text}, {"userUuid", Text}, {"subUrl", OptionalText}}},
      {"cmd_refresh_client_config", T, {{"apiBase", Text}, {"accessToken", OptionalText}}},
      {"cmd_client_event",
       T,
       {{"apiBase", Text},
        {"accessToken", Text},
        {"kind", Text},
        {"stage", OptionalText},
        {"connectionSource", OptionalText}}},
      {"cmd_telemetry_flush", T, {{"apiBase", Text}, {"accessToken", Text}}},
      {"cmd_n3_upload", T, {{"apiBase", Text}, {"accessToken", Text}}},
      {"cmd_n3_line_roles", N, {{"configJson", Text}}},
      {"cmd_connect", T, {{"app", App}, {"args", Record}}},
      {"cmd_disconnect", T, {}},
      {"cmd_clash_select", T, {{"tag", Text}}},
      {"cmd_test_proxy", T, {}},
      {"cmd_exit_ip", T, {}},
      {"cmd_probe_site", T, {{"url", Text}}},
      {"cmd_ping_api", T, {{"apiBase", Text}}},
      {"cmd_ping_node", T, {{"host", Text}, {"port", Port}}},
      {"cmd_get_singbox_logs", N, {}},
      {"cmd_is_connected", N, {}},
      {"cmd_current_port", N, {}},
      {"cmd_clash_port", N, {}},
      {"cmd_system_proxy_status", N, {}},
      {"cmd_relaunch_as_admin", N, {}},
      {"cmd_connect_smart", T, {{"app", App}, {"args", Record}}},
      {"cmd_lkgc_status", N, {{"userUuid", Text}}},
      {"cmd_lkgc_config", N, {{"userUuid", Text}}},
      {"cmd_lkgc_wipe", N, {}},
      {"cmd_secret_get", N, {{"name", Text}}},
      {"cmd_secret_set", N, {{"name", Text}, {"value", Text}}},
      {"cmd_secret_delete", N, {{"name", Text}}},
      {"cmd_client_config", N, {}},
      {"cmd_client_ident", N, {}},
      {"cmd_platform", N, {}},
      {"cmd_is_admin", N, {}},
      {"cmd_show_main_window", N, {{"app", App}}},
      {"cmd_hide_to_tray", N, {{"window", Window}}},
      {"cmd_exit_app", N, {{"app", App}}},
      {"cmd_update_tray", T, {{"app", App}, {"state", Record}}},
      {"cmd_update_via", T, {{"app", App}, {"bases", TextList}}},
      {"cmd_device_id", T, {}},
      {"plugin:event|listen", N, {{"event", Text}, {"handler", Integer}}},
      {"plugin:event|unlisten", N, {{"event", Value}, {"eventId", Integer}}},
      {"plugin:updater|check", T, {{"timeout", Value}, {"headers", Value}}},
      {"plugin:updater|download_and_install", T, {{"rid", Value}, {"onEvent", Value}}},
      {"plugin:process|restart", N, {}},
      {"plugin:shell|open", N, {{"path", Text}, {"with", Value}}},
  };
  return rows;
}

// Rows are compared index by index, so moving a command in the table fails here even if nothing
// else about it changed.
TEST(CommandTable, EveryCommandWithItsRunKindAndArguments) {
  const auto& table = orla::app::command_table();
  const auto& rows = expected_rows();
  // The fixed count catches a command removed from both lists at once. Adding a command means
  // changing the table, the list above and this number.
  ASSERT_EQ(rows.size(), 58u);
  ASSERT_EQ(table.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(table[i].name, rows[i].name);
    EXPECT_EQ(table[i].runs, rows[i].runs);
    // Stops here on a different count, since the loop below indexes both argument lists by the
    // same number.
    ASSERT_EQ(table[i].args.size(), rows[i].args.size());
    for (std::size_t a = 0; a < rows[i].args.size(); ++a) {
      EXPECT_EQ(table[i].args[a].key, rows[i].args[a].first);
      EXPECT_EQ(table[i].args[a].kind, rows[i].args[a].second);
    }
  }
}

// Gives each test a fresh host, so its counters start at zero, and a dispatcher made without a
// table of the test's own.
class DispatchTest : public ::testing::Test {
 protected:
  orla::testing::FakeHost host;
  orla::app::Dispatcher dispatcher{host};

  // An unmatched name is reported as a failure and replaced by a default Answer, so the calling
  // test can go on to its own checks.
  orla::app::Answer call(const std::string& name, json args = json::object()) {
    auto a = host.call(dispatcher, name, std::move(args));
    EXPECT_TRUE(a) << name;
    return a.value_or(orla::app::Answer{});
  }
  // Expects a failure whose JSON is a plain string and returns the unquoted text. An error written
  // as an object would make get throw and so fail the test.
  static std::string error_text(const orla::app::Answer& a) {
    EXPECT_FALSE(a.ok);
    return json::parse(a.json).get<std::string>();
  }
};

TEST_F(DispatchTest, EveryCommandNamesItsFirstMissingKey) {
  // Without a page the module commands match nothing, and their rows would give no answer to
  // check.
  host.page = true;
  for (const auto& row : expected_rows()) {
    // Finds the first argument that must come from the caller. App and Window do not have to be
    // sent, and OptionalText and Value may be absent. For cmd_connect this skips app and picks
    // args; for unlisten it skips event and picks eventId.
    const auto first = std::find_if(row.args.begin(), row.args.end(), [](const auto& a) {
      return a.second == Text || a.second == Port || a.second == Integer || a.second == TextList || a.second == Record;
    });
    // Rows without a required key, such as cmd_disconnect, have no such error to give.
    if (first == row.args.end()) continue;
    SCOPED_TRACE(row.name);
    // A module's command ("plugin:<module>|<command>") goes by its own name.
    const std::string_view full(row.name);
    // "plugin:event|listen" becomes "listen", while a name without a bar is kept whole from
    // position 0.
    const std::string_view name = full.substr(full.find('|') == std::string_view::npos ? 0 : full.find('|') + 1);
    EXPECT_EQ(error_text(call(row.name)),
              fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", first->first, name,
                          name, first->first));
  }
}

// The shell's own modules are rows like any other, offered only where a page can take their answers.
TEST_F(DispatchTest, ModuleCommandsNeedAPage) {
  for (const char* name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:process|restart",
                           "plugin:shell|open", "plugin:updater|check", "plugin:updater|download_and_install"}) {
    // The host has no page by default, so these names are treated as unknown: invoke refuses them
    // and no callback runs.
    EXPECT_FALSE(host.call(dispatcher, name)) << name;
  }
  // Being refused also means that the host was never asked to restart or to open anything.
  EXPECT_EQ(host.restarts, 0);
  EXPECT_TRUE(host.opened.empty());
}

TEST_F(DispatchTest, ModuleCommandsReachThePage) {
  host.page = true;
  // The answer is the subscription number the host returned. FakeHost counts from 1, so the second
  // listen answers 2.
  EXPECT_EQ(call("plugin:event|listen", {{"event", "tray-command"}, {"handler", 7}}).json, "1");
  EXPECT_EQ(call("plugin:event|listen", {{"event", "close-requested"}, {"handler", 8}}).json, "2");
  EXPECT_EQ(host.subscriptions,
            (std::vector<std::pair<std::string, std::int64_t>>{{"tray-command", 7}, {"close-requested", 8}}));
  EXPECT_EQ(error_text(call("plugin:event|listen", {{"event", "tray-command"}, {"handler", "7"}})),
            "invalid args `handler` for command `listen`: invalid type: string \"7\", expected i64");
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "tray-command"}, {"eventId", 1}}).json, "null");
  // The event may be left out because the subscription number alone is enough to end it.
  EXPECT_EQ(call("plugin:event|unlisten", {{"eventId", 2}}).json, "null");
  EXPECT_EQ(host.unlistened, (std::vector<std::int64_t>{1, 2}));

  EXPECT_EQ(call("plugin:process|restart").json, "null");
  EXPECT_EQ(host.restarts, 1);

  host.openable = "https://example.com/buy";
  // A null program counts the same as leaving it out.
  EXPECT_EQ(call("plugin:shell|open", {{"path", "https://example.com/buy"}, {"with", nullptr}}).json, "null");
  EXPECT_EQ(error_text(call("plugin:shell|open", {{"path", "file:///etc/passwd"}})),
            "not allowed to open file:///etc/passwd");
  EXPECT_EQ(error_text(call("plugin:shell|open", {{"path", "https://example.com/buy"}, {"with", "sh"}})),
            "opening with a named program is not allowed");
  // The file address is listed because the host itself refused it. The call that named a program
  // is not, since it was turned down before the host was asked.
  EXPECT_EQ(host.opened, (std::vector<std::string>{"https://example.com/buy", "file:///etc/passwd"}));

  // The table lists rid as a plain Value, so its type is not checked by the general decoder and
  // the wording differs from the i64 error above.
  EXPECT_EQ(error_text(call("plugin:updater|download_and_install", {{"rid", "1"}, {"onEvent", 3}})),
            "invalid args `rid` for command `download_and_install`: expected an unsigned number");
  // A number passes the type check and then fails the lookup, as no resource with that id exists.
  EXPECT_EQ(error_text(call("plugin:updater|download_and_install", {{"rid", 424242u}})),
            "resource id 424242 is invalid");
}

TEST_F(DispatchTest, NamesMatchOnlyExactly) {
  // Wrong case, a trailing blank and a shortened name all fail to match. The last name is spelled
  // correctly but needs a page, which this host does not offer.
  for (const char* name : {"CMD_PLATFORM", "cmd_platform ", "cmd_platfor", "", "plugin:event|listen"}) {
    EXPECT_FALSE(host.call(dispatcher, name)) << name;
  }
  EXPECT_EQ(orla::app::Dispatcher::not_found_text("cmd_platfor"), "Command cmd_platfor not found");
}

// One refused call. The arguments are kept as JSON text and parsed when the case runs.
struct ArgCase {
  const char* name;
  const char* command;
  const char* args;
  const char* error;
};

class ArgumentErrors : public DispatchTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentErrors, ExactText) {
  const auto& c = GetParam();
  // The whole text is compared, so a change of wording, quoting or key order in the decoder shows
  // up here.
  EXPECT_EQ(error_text(call(c.command, json::parse(c.args))), c.error);
}

// A value of the wrong type gives "invalid type", while a number outside the range gives "invalid
// value": a port ends at 65535, so 70000 and -1 are both refused. Records may also arrive as
// arrays, which are checked by length: 0 entries where ConnectArgs has 2, or 5 where
// SmartConnectArgs has 7. Where several keys are missing, only the first is named.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    ::testing::Values(
        ArgCase{"APortAbove16Bits", "cmd_ping_node", R"({"host":"h","port":70000})",
                "invalid args `port` for command `cmd_ping_node`: invalid value: integer `70000`, expected u16"},
        ArgCase{"AMissingHost", "cmd_ping_node", R"({"port":1})",
                "invalid args `host` for command `cmd_ping_node`: command cmd_ping_node missing required key host"},
        ArgCase{"ANegativePort", "cmd_ping_node", R"({"host":"h","port":-1})",
                "invalid args `port` for command `cmd_ping_node`: invalid value: integer `-1`, expected u16"},
        ArgCase{"APortAsText", "cmd_ping_node", R"({"host":"h","port":"80"})",
                "invalid args `port` for command `cmd_ping_node`: invalid type: string \"80\", expected u16"},
        ArgCase{"ATotpCodeAsNumber", "cmd_login", R"({"apiBase":"a","email":"e","password":"p","totpCode":5})",
                "invalid args `totpCode` for command `cmd_login`: invalid type: integer `5`, expected a string"},
        ArgCase{"OnlyTheFirstMissingKey", "cmd_secret_set", R"({})",
                "invalid args `name` for command `cmd_secret_set`: command cmd_secret_set missing required key name"},
        ArgCase{"AListWithANumber", "cmd_update_via", R"({"bases":["a",1]})",
                "invalid args `bases` for command `cmd_update_via`: invalid type: integer `1`, expected a string"},
        ArgCase{"ANullTunMode", "cmd_connect", R"({"args":{"config_json":"{}","tun_mode":null}})",
                "invalid args `args` for command `cmd_connect`: invalid type: null, expected a boolean"},
        ArgCase{"AnEmptyConnectArray", "cmd_connect", R"({"args":[]})",
                "invalid args `args` for command `cmd_connect`: invalid length 0, expected struct ConnectArgs with 2 "
                "elements"},
        ArgCase{"ASmartConnectWithoutMode", "cmd_connect_smart",
                R"({"args":{"api_base":"a","user_uuid":"u","tun_mode":false,"preferred_tag":null}})",
                "invalid args `args` for command `cmd_connect_smart`: missing field `mode`"},
        ArgCase{"ASmartConnectAsText", "cmd_connect_smart", R"({"args":"x"})",
                "invalid args `args` for command `cmd_connect_smart`: invalid type: string \"x\", expected struct "
                "SmartConnectArgs"},
        ArgCase{"AShortSmartConnectArray", "cmd_connect_smart", R"({"args":["a","u",false,null,"connect"]})",
                "invalid args `args` for command `cmd_connect_smart`: invalid length 5, expected struct "
                "SmartConnectArgs with 7 elements"}),
    orla::test::CaseName());

TEST_F(DispatchTest, OptionalTextAcceptsAbsenceAndNull) {
  // The body is reached (and answers whatever it answers) once the arguments decode.
  for (const char* args : {R"({"apiBase":"a","email":"e","password":"p"})",
                           R"({"apiBase":"a","email":"e","password":"p","totpCode":null})"}) {
    // The login itself cannot succeed with this address. Only the absence of a decoding error is
    // checked, so the test does not depend on how the request fails.
    const auto answer = call("cmd_login", json::parse(args));
    EXPECT_EQ(answer.json.find("invalid args"), std::string::npos) << answer.json;
  }
}

TEST_F(DispatchTest, BytesPayloadIsRefusedPerKey) {
  std::optional<orla::app::Answer> answer;
  // Built by hand because FakeHost::call only sends JSON arguments.
  orla::app::Call c{"cmd_secret_get", orla::app::BytesPayload{"raw"}, "main",
                    [&](orla::app::Answer a) { answer = std::move(a); }};
  ASSERT_TRUE(dispatcher.invoke(std::move(c)));
  // This row runs at once, so its answer is there when invoke returns and the host's queue need
  // not be run.
  ASSERT_TRUE(answer);
  EXPECT_EQ(
      error_text(*answer),
      "invalid args `name` for command `cmd_secret_get`: command cmd_secret_get expected a value for key name but "
      "the IPC call used a bytes payload");
  // A command without arguments reads nothing, so a byte payload does not matter.
  answer.reset();
  orla::app::Call p{"cmd_platform", orla::app::BytesPayload{"raw"}, "main",
                    [&](orla::app::Answer a) { answer = std::move(a); }};
  ASSERT_TRUE(dispatcher.invoke(std::move(p)));
  ASSERT_TRUE(answer && answer->ok);
}

// A JSON value nested `levels` deep: [[[ ... ]]]. Built and destroyed without recursion.
json nested_arrays(std::size_t levels) {
  // The innermost array is already level one, which is why the loop starts at 1. For 3 levels it
  // wraps twice and gives [[[]]].
  json value = json::array();
  for (std::size_t i = 1; i < levels; ++i) {
    json outer = json::array();
    // Moved, not copied: copying a JSON value recurses through its levels and could exhaust the
    // stack at 100000 of them.
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST_F(DispatchTest, ArgumentsNestedTooDeeplyAreRefusedBeforeTheyAreRead) {
  struct Case {
    const char* command;
    const char* key;
    std::size_t levels;
  };
  // 128 is the first depth refused, tried on a text argument. The others go far beyond it, for
  // both records and the text list, where a recursive reader would be at risk.
  for (const Case& c : {Case{"cmd_connect", "args", 100000}, Case{"cmd_update_tray", "state", 100000},
                        Case{"cmd_secret_get", "name", 128}, Case{"cmd_update_via", "bases", 100000}}) {
    SCOPED_TRACE(c.command);
    json args = json::object();
    args[c.key] = nested_arrays(c.levels);
    // The arguments are moved all the way into the call, for the same reason as in nested_arrays.
    // The depth error comes before any complaint about the type.
    EXPECT_EQ(error_text(call(c.command, std::move(args))),
              fmt::format("invalid args `{}` for command `{}`: recursion limit exceeded", c.key, c.command));
  }
  // At the bound the reader gets the value, and reports what it finds there.
  json args = json::object();
  // 127 levels is the deepest value let through, so the error is now the ordinary one about an
  // array where a text belongs.
  args["name"] = nested_arrays(127);
  EXPECT_EQ(error_text(call("cmd_secret_get", std::move(args))),
            "invalid args `name` for command `cmd_secret_get`: invalid type: sequence, expected a string");
}

// Each ping is a task that waits for its probe: a burst of them (the line list pings every line at once)
// must not take every worker while the probes wait behind them, and the commands after it must still run.
TEST_F(DispatchTest, ManyPingsAtOnceAndADisconnectAfterThemAllAnswer) {
  orla::test::use_memory_desktop_proxy();  // the disconnect switches the desktop proxy off
  // A port that refuses connections lets each ping end with a known error and without an outside
  // server.
  const int refused = orla::test::refused_port();
  constexpr int kPings = 64;
  // One slot for each ping and a last one for the disconnect. The vector is never resized
  // afterwards, since the callbacks hold a reference to it and write to their own index.
  std::vector<std::optional<orla::app::Answer>> answers(kPings + 1);
  for (int i = 0; i <= kPings; ++i) {
    // Indexes 0 to 63 are pings and index 64 is the disconnect, so it is invoked behind the whole
    // burst.
    json args = i < kPings ? json{{"host", "127.0.0.1"}, {"port", refused}} : json::object();
    orla::app::Call c{i < kPings ? "cmd_ping_node" : "cmd_disconnect", std::move(args), "main",
                      [&answers, i](orla::app::Answer a) { answers[i] = std::move(a); }};
    ASSERT_TRUE(dispatcher.invoke(std::move(c)));
  }
  // Answers are delivered through the host's queue, so it has to be run while waiting. The limit
  // turns a starved pool into a failed test, not a hang.
  const bool all = host.run_until(
      [&] { return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); }); },
      std::chrono::seconds(60));
  // On a timeout the count tells a complete stall from a few lost answers.
  ASSERT_TRUE(all) << std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); })
                   << " of " << answers.size() << " answered";
  for (int i = 0; i < kPings; ++i) {
    EXPECT_FALSE(answers[i]->ok);
    EXPECT_EQ(json::parse(answers[i]->json), "Connection refused");
  }
  // The disconnect succeeds with null although nothing was connected.
  EXPECT_EQ(answers[kPings]->json, "null");
}

TEST_F(DispatchTest, WindowCommandsReachTheShell) {
  EXPECT_EQ(call("cmd_show_main_window").json, "null");
  EXPECT_EQ(host.shown, 1);
  EXPECT_EQ(call("cmd_hide_to_tray").json, "null");
  EXPECT_EQ(host.hidden, 1);
  // The window label comes with the call and is not one of its arguments. FakeHost knows only
  // "main", so its refusal travels back as the command's error.
  const auto orphan = host.call(dispatcher, "cmd_hide_to_tray", json::object(), "gone");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(error_text(*orphan), "window not found");
  EXPECT_EQ(call("cmd_exit_app").json, "null");
  // FakeHost only notes the exit code, so the test process keeps running.
  EXPECT_EQ(host.exit_code, 0);
}

TEST_F(DispatchTest, ConstantAnswers) {
  EXPECT_EQ(call("cmd_platform").json, "\"linux\"");
  // Compared as text, so the field order is part of what the page may rely on. The version has to
  // move with the program's own.
  EXPECT_EQ(call("cmd_client_ident").json,
            R"({"ident":"linux/0.5.26","platform":"linux","version":"0.5.26","header":"x-orla-client",)"
            R"("update_check_timeout_ms":10000})");
  // Follows the effective user, so the test holds both for root and for an ordinary account.
  EXPECT_EQ(call("cmd_is_admin").json, ::geteuid() == 0 ? "true" : "false");
}

}  // namespace

namespace {

TEST(DispatchBoundary, ABodyThatThrowsIsAnsweredOnceWithAnError) {
  using orla::app::Command;
  using orla::app::ErrorForm;
  // These rows belong to the test and are declared before the dispatcher, so they outlive it.
  const std::vector<Command> table = {
      {"cmd_throw_now",
       Runs::AtOnce,
       {},
       ErrorForm::Text,
       [](const orla::app::Args&, orla::app::CommandContext&) -> orla::app::Answer {
         // The text of a runtime_error becomes the error answer, quoted as a JSON string.
         throw std::runtime_error("boom");
       }},
      {"cmd_throw_task",
       Runs::Task,
       {},
       ErrorForm::Text,
       [](const orla::app::Args&, orla::app::CommandContext&) -> orla::app::Answer { throw 42; }},
  };
  orla::testing::FakeHost host;
  orla::app::Dispatcher dispatcher(host, table);
  auto now = host.call(dispatcher, "cmd_throw_now");
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->ok);
  EXPECT_EQ(now->json, "\"boom\"");
  // This body runs as a task, so the exception has to be caught on the task's side. If it escaped
  // there, call would wait for an answer that never came.
  auto task = host.call(dispatcher, "cmd_throw_task");
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->ok);
  // The thrown value is an int and has no message, so a fixed text is answered.
  EXPECT_EQ(task->json, "\"internal error\"");
}

TEST(DispatchBoundary, AnswersAreWrittenEvenWhenATextIsNotUtf8) {
  using orla::app::Command;
  using orla::app::ErrorForm;
  // An error text that quotes outside input (a configuration's bytes, say) as the parser read them.
  const std::vector<Command> table = {
      {"cmd_quote",
       Runs::AtOnce,
       {},
       ErrorForm::Text,
       [](const orla::app::Args&, orla::app::CommandContext&) {
         // The byte 0xff cannot occur in UTF-8, and the JSON library's default writer throws on
         // it. The answer still has to be written.
         return orla::app::Answer::failure_text("parse error: last read: '\"\xff'");
       }},
      {"cmd_library_throws",
       Runs::Task,
       {},
       ErrorForm::Text,
       [](const orla::app::Args&, orla::app::CommandContext&) -> orla::app::Answer {
         // Parsing "{" throws before the lookup of "x" is reached, so the exception comes from the
         // JSON library and not from the body's own code.
         return orla::app::Answer::success(json::parse("{").at("x"));
       }},
  };
  orla::testing::FakeHost host;
  orla::app::Dispatcher dispatcher(host, table);
  auto quoted = host.call(dispatcher, "cmd_quote");
  ASSERT_TRUE(quoted);
  EXPECT_FALSE(quoted->ok);
  // The bad byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD; the rest of the text is
  // unchanged.
  EXPECT_EQ(json::parse(quoted->json), "parse error: last read: '\"\xef\xbf\xbd'");
  auto thrown = host.call(dispatcher, "cmd_library_throws");
  ASSERT_TRUE(thrown);
  // The parser's message is not passed on, unlike the text of a runtime_error in the test before.
  EXPECT_EQ(thrown->json, "\"internal error\"");
}

}  // namespace

namespace {

TEST(DispatchBoundary, ADeferredBodyIsAnsweredExactlyOnce) {
  using orla::app::Answer;
  using orla::app::Command;
  using orla::app::ErrorForm;
  using orla::app::Responder;
  // The dispatcher is done with "cmd_throw_after" (it logs the exception after the answer went out) when the
  // exception it caught is destroyed. Cleared per run: the test may be repeated in one process.
  static std::atomic<bool> late_handled;
  late_handled = false;
  struct Late : std::runtime_error {
    Late() : std::runtime_error("late") {}
    ~Late() override { late_handled = true; }
  };
  orla::testing::FakeHost host;
  std::jthread worker;  // declared after the host, so joined before it goes: its second answer posts to the host
  // Each row leaves the ordinary body null and supplies a deferred one, which receives a Responder
  // to call in place of returning an Answer.
  const std::vector<Command> table = {
      {"cmd_later",
       Runs::Task,
       {{"text", Text}},
       ErrorForm::Text,
       nullptr,
       [&worker](const orla::app::Args& a, orla::app::CommandContext&, Responder respond) {
         // Answered from another thread, twice: the second answer is dropped.
         worker = std::jthread([text = a.text("text"), respond] {
           // The responder is captured by value, since this thread can still be running after the
           // body has returned. The text is copied out of the arguments for the same reason.
           respond(Answer::success(json(text)));
           respond(Answer::failure_text("second"));
         });
       }},
      {"cmd_throw_first",
       Runs::Task,
       {},
       ErrorForm::Text,
       nullptr,
       [](const orla::app::Args&, orla::app::CommandContext&, Responder) { throw std::runtime_error("early"); }},
      {"cmd_throw_after",
       Runs::Task,
       {},
       ErrorForm::Text,
       nullptr,
       [](const orla::app::Args&, orla::app::CommandContext&, Responder respond) {
         // The answer is already out when the body throws, so the exception must not produce
         // another one.
         respond(Answer::success(json(1)));
         throw Late();
       }},
  };
  orla::app::Dispatcher dispatcher(host, table);
  const auto later = host.call(dispatcher, "cmd_later", {{"text", "hi"}});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->json, "\"hi\"");
  // Decoding fails before the deferred body is entered, so the dispatcher answers by itself and no
  // new worker is started.
  const auto missing = host.call(dispatcher, "cmd_later");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->json,
            "\"invalid args `text` for command `cmd_later`: command cmd_later missing required key text\"");
  const auto early = host.call(dispatcher, "cmd_throw_first");
  ASSERT_TRUE(early);
  // Nothing had been answered when this body threw, so the exception's text becomes the answer.
  EXPECT_EQ(early->json, "\"early\"");
  const auto after = host.call(dispatcher, "cmd_throw_after");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->ok);
  EXPECT_EQ(after->json, "1");
  // Nothing more arrives for any of them: a second answer is dropped before it reaches the host.
  worker.join();
  // The success can reach the test before the dispatcher has dealt with the exception. Waiting for
  // the exception to be destroyed makes sure that a wrongly posted second answer would be in the
  // queue by now.
  EXPECT_TRUE(orla::test::eventually([] { return late_handled.load(); }));
  // With the worker joined and the late exception handled, an empty queue shows that no extra
  // answer was posted. Read any earlier, it could be empty just by timing.
  EXPECT_EQ(host.pending(), 0u);
}

}  // namespace
