// The road of the run command, with every piece a process of its own: the demo control plane, orlactl (the
// back end's commands without a window) and the stand-in core. A new user registers, verifies with the code
// the demo logs, turns on two-factor sign-in, signs in with a real code, fetches the subscription and
// connects the core to one of its lines, through which a request then really goes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/programs.h"
#include "support/standin_tun_task.h"
#include "support/test_server.h"
#include "totp.h"
#include "util/http.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives the client's commands through real child processes against a demo server that listens on
// a free local port. The fixture writes a settings file into a temporary root, each call pipes
// JSON command lines into a new orlactl, and the demo's log supplies what no command answers: its
// address and the verification code. State passes between runs through files under that root and
// through the running demo, so order matters: register, verify, sign in, fetch, connect. The tests
// then check the answers against the demo's own counters or the telemetry file left on disk.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The demo control plane as a child process whose log the test reads.
class DemoProcess {
 public:
  // Port 0 lets the system pick a free port, so the real one is known only from the log. The
  // callback captures `this`, so the object has to stay at its address while the child lives.
  explicit DemoProcess(const fs::path& program) {
    orla::process::Callbacks callbacks;
    callbacks.on_line = [this](orla::process::Stream, std::string_view line) {
      {
        // Lines can arrive while the test searches or copies them, so they are appended under the
        // lock. It is released before the notification, so a woken waiter can take it at once.
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    };
    auto child = orla::process::Child::spawn({program, {"--port", "0"}}, std::move(callbacks));
    // Throwing from the constructor means the destructor never runs, which is why that can
    // dereference child_ without a null check.
    if (!child) throw std::runtime_error(child.error().chain());
    child_ = std::move(*child);
  }
  // The child is stopped here, while every member is still alive. child_ is declared first and so
  // destroyed last, after the mutex and the lines its callback uses.
  ~DemoProcess() { (void)child_->stop(); }

  // The first group of the first log line matching `pattern`, waiting for it up to 15 s.
  std::string wait_for(const std::string& pattern) {
    const std::regex re(pattern);
    std::unique_lock lock(mutex_);
    std::string found;
    // Each wake-up searches the whole log from its start, so a line logged before the call is
    // found too, and of several matches the oldest wins. On a time-out the result is empty, which
    // callers must check.
    cv_.wait_for(lock, 15s, [&] {
      for (const auto& line : lines_) {
        std::smatch m;
        if (std::regex_search(line, m, re)) {
          found = m[1];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::string log() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::unique_ptr<orla::process::Child> child_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class RunCommandRoad : public ::testing::Test {
 protected:
  RunCommandRoad() : bin(orla::test::bin_dir()) {
    // The core's two ports are this test's own, not the machine's well-known 2080 and 9090.
    const auto mixed = orla::test::refused_port();
    // Drawn again until it differs from the first, since the core can't open two listeners on one
    // port.
    auto control = orla::test::refused_port();
    while (control == mixed) control = orla::test::refused_port();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any orlactl reads it.
    std::ofstream(root.path() / "settings.json") << json{
        {"ORLA_SYSTEMCTL_PROGRAM", orla::test::write_systemctl_without_units(root.path()).string()},
        {"ORLA_CORE_MIXED_PORT", std::to_string(mixed)},
        {"ORLA_CORE_CLASH_PORT",
         std::to_string(control)}}.dump();
  }

  // Runs orlactl on these command lines (one process: state on disk and in the demo only, unless the lines
  // share one run) and answers each line's answer.
  std::vector<json> orlactl(const std::vector<json>& commands) {
    std::string input;
    // dump() without an indent escapes line breaks inside strings, so each command stays on one
    // line and can be paired with one answer line.
    for (const auto& c : commands) input += c.dump() + "\n";
    // The data directories all point below the temporary root, so successive runs within a test
    // see each other's files while the user's own stay untouched.
    auto run = orla::test::run_with_input(bin / "orlactl", {}, input,
                                          {{{"LOCALAPPDATA", (root.path() / "local").string()},
                                            {"XDG_DATA_HOME", (root.path() / "xdg").string()},
                                            {"PROGRAMDATA", (root.path() / "programdata").string()},
                                            {"GSETTINGS_BACKEND", "memory"},
                                            {"ORLA_TEST_SETTINGS", (root.path() / "settings.json").string()}},
                                           {"APPDATA"}});
    // The streamed text is evaluated only if the check fails, so error() isn't touched after a
    // successful run.
    EXPECT_TRUE(run) << run.error().chain();
    std::vector<json> answers;
    if (!run) return answers;
    for (const auto& line : orla::test::lines_of(run->out)) answers.push_back(json::parse(line));
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // Callers that index the answers check the count themselves.
    EXPECT_EQ(answers.size(), commands.size()) << run->out << "\n" << run->err;
    return answers;
  }
  json ok(const std::string& name, const json& args) {
    const auto answers = orlactl({{{"cmd", name}, {"args", args}}});
    EXPECT_TRUE(!answers.empty() && answers[0].contains("ok"))
        << name << ": " << (answers.empty() ? json() : answers[0]);
    // Null is also what a successful command without a result answers, so only the expectation
    // above tells success from failure.
    return answers.empty() ? json() : answers[0].value("ok", json());
  }
  json err(const std::string& name, const json& args) {
    const auto answers = orlactl({{{"cmd", name}, {"args", args}}});
    EXPECT_TRUE(!answers.empty() && answers[0].contains("err"))
        << name << ": " << (answers.empty() ? json() : answers[0]);
    return answers.empty() ? json() : answers[0].value("err", json());
  }

  fs::path bin;
  orla::test::TempDir root;
};

TEST_F(RunCommandRoad, RegisterVerifyTwoFactorSubscribeAndConnect) {
  // A missing program skips the test rather than failing it, and this is settled before any child
  // is started.
  for (const char* tool : {"demo-control-plane", "orlactl", "sing-box"}) {
    if (!fs::exists(bin / tool)) GTEST_SKIP() << tool << " is not built";
  }
  DemoProcess demo(bin / "demo-control-plane");
  const std::string base = demo.wait_for(R"(listening on (http://127\.0\.0\.1:\d+))");
  ASSERT_FALSE(base.empty()) << demo.log();
  const std::string email = "new.user@orlanet.test";
  const std::string password = "correct horse 1";

  const auto registered = ok("cmd_register", {{"apiBase", base}, {"email", email}, {"password", password}});
  EXPECT_EQ(registered["need_email_verified"], true);
  const std::string code = demo.wait_for("verification code for new\\.user@orlanet\\.test: (\\d{6})");
  // An empty code means the wait timed out. Stopping here shows the demo's log instead of a
  // confusing refusal from the next command.
  ASSERT_EQ(code.size(), 6u) << demo.log();
  const auto verified = ok("cmd_verify_code", {{"apiBase", base}, {"email", email}, {"code", code}});
  const std::string first_token = verified.value("access_token", "");

  const auto setup = ok("cmd_setup_2fa", {{"apiBase", base}, {"accessToken", first_token}});
  // The secret arrives as base32 text, while totp_code works on the raw bytes.
  const auto secret = demo::base32_decode(setup.value("secret", ""));
  ASSERT_TRUE(secret && !secret->empty());
  EXPECT_EQ(ok("cmd_enable_2fa",
               {{"apiBase", base}, {"accessToken", first_token}, {"code", demo::totp_code(*secret, now())}}),
            json(nullptr));

  const json credentials = {{"apiBase", base}, {"email", email}, {"password", password}};
  // The right password alone is now refused, which proves that the enrolment took effect on the
  // server.
  EXPECT_EQ(err("cmd_login", credentials).value("code", ""), "totp_required");
  json with_code = credentials;
  // Computed afresh rather than reused from the enrolment, as the clock may have entered another
  // 30-second step since then.
  with_code["totpCode"] = demo::totp_code(*secret, now());
  const auto login = ok("cmd_login", with_code);
  const std::string token = login.value("access_token", "");
  ASSERT_FALSE(token.empty());

  const auto user = ok("cmd_fetch_user", {{"apiBase", base}, {"accessToken", token}});
  EXPECT_EQ(user["twofa_enabled"], true);
  const auto subscription =
      ok("cmd_fetch_subscription",
         {{"apiBase", base}, {"userUuid", user.value("uuid", "")}, {"subUrl", login.value("subscription_url", "")}});
  // Has to stop the test, because get<std::string>() throws on any other JSON type.
  ASSERT_TRUE(subscription.is_string()) << "the configuration arrives as one text";
  const std::string config = subscription.get<std::string>();
  EXPECT_EQ(ok("cmd_n3_line_roles", {{"configJson", config}}),
            (json{{"🇭🇰 香港 01", "game"}, {"🇯🇵 东京 02", "stable"}}));

  // One run: the core is a child of this orlactl and stops with it.
  const std::string line = "🇯🇵 东京 02";
  // The inner "args" is a parameter of cmd_connect with that name, inside the outer object of
  // parameters. The order counts: selecting and probing need the running core, and the probe must
  // follow the selection to go through the chosen line. Its URL is the demo itself, so no outside
  // network is needed.
  const auto answers = orlactl({
      {{"cmd", "cmd_connect"}, {"args", {{"args", {{"config_json", config}, {"tun_mode", false}}}}}},
      {{"cmd", "cmd_clash_select"}, {"args", {{"tag", line}}}},
      {{"cmd", "cmd_probe_site"}, {"args", {{"url", base + "/generate_204"}}}},
      {{"cmd", "cmd_disconnect"}, {"args", json::object()}},
  });
  ASSERT_EQ(answers.size(), 4u);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(answers[0], (json{{"ok", nullptr}}));
  EXPECT_EQ(answers[1], (json{{"ok", nullptr}}));
  // The outer "ok" marks the command as answered, the inner one is the probe's own verdict.
  EXPECT_EQ(answers[2]["ok"]["ok"], true) << answers[2];
  EXPECT_EQ(answers[3], (json{{"ok", nullptr}}));

  orla::http::Request stats_request;
  stats_request.url = base + "/demo/stats";
  const auto stats = orla::http::perform(stats_request);
  ASSERT_TRUE(stats);
  const auto counts = json::parse(stats->body);
  // A line missing from the counters counts as 0. At least one is asked for, not exactly one, so
  // further connections through the line do no harm.
  EXPECT_GE(counts["line_relays"].value(line, 0), 1) << "the request went through the chosen line: " << counts;
  EXPECT_FALSE(demo.log().find(password) != std::string::npos) << "the demo never logs a user's password";
}

TEST_F(RunCommandRoad, SignInAndSmartConnect) {
  for (const char* tool : {"demo-control-plane", "orlactl", "sing-box"}) {
    if (!fs::exists(bin / tool)) GTEST_SKIP() << tool << " is not built";
  }
  DemoProcess demo(bin / "demo-control-plane");
  const std::string base = demo.wait_for(R"(listening on (http://127\.0\.0\.1:\d+))");
  ASSERT_FALSE(base.empty()) << demo.log();
  const std::string email = "smart.user@orlanet.test";
  const std::string password = "correct horse 2";
  ok("cmd_register", {{"apiBase", base}, {"email", email}, {"password", password}});
  const std::string code = demo.wait_for("verification code for smart\\.user@orlanet\\.test: (\\d{6})");
  ASSERT_EQ(code.size(), 6u) << demo.log();
  ok("cmd_verify_code", {{"apiBase", base}, {"email", email}, {"code", code}});
  // This account never turns on two-factor sign-in, so the password is enough here.
  const auto login = ok("cmd_login", {{"apiBase", base}, {"email", email}, {"password", password}});
  const auto user = ok("cmd_fetch_user", {{"apiBase", base}, {"accessToken", login.value("access_token", "")}});

  // The sign-in cached the demo's client configuration: its egress probe URL and the extra connect fields.
  const json args = {{"api_base", base},
                     {"user_uuid", user.value("uuid", "")},
                     {"tun_mode", false},
                     {"preferred_tag", "🇯🇵 东京 02"},
                     {"mode", "connect"},
                     {"grace_hours", nullptr},
                     {"sub_url", login.value("subscription_url", "")}};
  // Both commands share one run, because the core is a child of this orlactl.
  const auto answers = orlactl({{{"cmd", "cmd_connect_smart"}, {"args", {{"args", args}}}},
                                {{"cmd", "cmd_disconnect"}, {"args", json::object()}}});
  ASSERT_EQ(answers.size(), 2u);
  const json result = answers[0].value("ok", json());
  EXPECT_EQ(result.value("connected", false), true) << answers[0];
  EXPECT_EQ(result.value("source", ""), "LIVE_CONFIG") << answers[0];
  EXPECT_EQ(result.value("tag", ""), "🇯🇵 东京 02") << answers[0];
  EXPECT_EQ(result.value("promoted", false), true) << answers[0];

  std::ifstream queue(root.path() / "local" / "orlaWarden" / "telemetry.json");
  // With exceptions turned off, a missing or malformed file gives a discarded value, which is not
  // an array, so the next check reports it. Exactly one event is expected: the disconnect in the
  // same run must add none.
  const auto events = json::parse(queue, nullptr, false);
  ASSERT_TRUE(events.is_array() && events.size() == 1) << events;
  EXPECT_EQ(events[0]["kind"], "connect_outcome");
  EXPECT_EQ(events[0]["result"], "CONNECTED");
  EXPECT_EQ(events[0]["connection_source"], "LIVE_CONFIG");
}

}  // namespace
