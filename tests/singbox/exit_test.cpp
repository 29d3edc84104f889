// Exit while connected, through orlactl: the core stops and the desktop proxy is switched back off before
// the process ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/proxy_settings.h"
#include "support/programs.h"
#include "support/standin_tun_task.h"
#include "support/test_server.h"

namespace orla::singbox {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Every process whose command line mentions `needle`.
std::vector<int> processes_mentioning(const std::string& needle) {
  std::vector<int> found;
  // Processes come and go while /proc is read: a failing step ends the walk instead of throwing.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// orlactl connected through the stand-in core, with the desktop proxy settings in a key file this test
// reads too.
class ExitWhileConnected : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(bin / "orlactl")) GTEST_SKIP() << "orlactl is not built";
    fs::remove_all(root);
    fs::create_directories(root);
    // orlactl and this test share the desktop proxy settings through GSettings' key-file backend.
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    const fs::path systemctl = test::write_systemctl_without_units(root);
    std::ofstream(root / "settings.json") << json{
        {"ORLA_CORE_PROGRAM", (bin / "sing-box").string()},
        // The core's ports are this test's own, not the machine's well-known 2080 and 9090.
        {"ORLA_CORE_MIXED_PORT", std::to_string(test::refused_port())},
        {"ORLA_CORE_CLASH_PORT", std::to_string(test::refused_port())},
        {"ORLA_SYSTEMCTL_PROGRAM",
         systemctl.string()}}.dump();
  }
  void TearDown() override { fs::remove_all(root); }

  json connect_args() const {
    const std::string config =
        json{{"outbounds",
              {{{"type", "vless"}, {"tag", "nodeA"}, {"server", "127.0.0.1"}, {"server_port", target.port()}}}}}
            .dump();
    return {{"args", {{"config_json", config}, {"tun_mode", false}}}};
  }
  static std::string line(const std::string& command, const json& args = json::object()) {
    return json{{"cmd", command}, {"args", args}}.dump() + "\n";
  }

  // Runs orlactl; the answers it printed.
  std::vector<json> run(const std::vector<std::string>& args, const std::string& input) {
    auto run = test::run_with_input(bin / "orlactl", args, input,
                                    {{{"LOCALAPPDATA", (root / "local").string()},
                                      {"XDG_DATA_HOME", (root / "xdg").string()},
                                      {"PROGRAMDATA", (root / "programdata").string()},
                                      {"ORLA_TEST_SETTINGS", (root / "settings.json").string()}}});
    EXPECT_TRUE(run) << run.error().chain();
    if (!run) return {};
    status = run->status;
    err = run->err;
    std::vector<json> answers;
    for (const auto& l : test::lines_of(run->out)) answers.push_back(json::parse(l));
    return answers;
  }

  // The process ended cleanly, the core with it, and the proxy settings point nowhere any more (they had
  // pointed at the core's port, when the test learnt it).
  void expect_clean_exit(std::optional<std::uint16_t> port) {
    EXPECT_EQ(status, (process::ExitStatus{0, std::nullopt})) << err;
    // A sanitizer build reports memory and thread faults here, and exits nonzero.
    EXPECT_THAT(err, Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(err, Not(HasSubstr("runtime error:")));
    EXPECT_TRUE(processes_mentioning((root / "xdg").string()).empty()) << "the core outlived the exit";
    auto proxy = platform::desktop_proxy_settings()->read();
    ASSERT_TRUE(proxy) << proxy.error().chain();
    EXPECT_EQ(proxy->mode, "none");
    EXPECT_EQ(proxy->http.host, "127.0.0.1") << "it had pointed at the core";
    if (port) {
      EXPECT_EQ(proxy->http.port, *port);
    }
  }

  const fs::path bin = test::bin_dir();
  const fs::path root = fs::temp_directory_path() / ("orla-exit-test-" + std::to_string(::getpid()));
  test::TestServer target{test::Tls::None};
  process::ExitStatus status;
  std::string err;
};

TEST_F(ExitWhileConnected, ExitAppStopsTheCoreAndSwitchesTheProxyOff) {
  const auto answers = run({}, line("cmd_connect", connect_args()) + line("cmd_is_connected") +
                                   line("cmd_current_port") + line("cmd_exit_app") + line("cmd_platform"));
  ASSERT_EQ(answers.size(), 4u) << err;
  EXPECT_EQ(answers[0], (json{{"ok", nullptr}})) << err;
  EXPECT_EQ(answers[1], (json{{"ok", true}}));
  EXPECT_EQ(answers[3], (json{{"ok", nullptr}}));
  const std::uint16_t port = answers[2].value("ok", 0);
  EXPECT_NE(port, 0);
  expect_clean_exit(port);
}

TEST_F(ExitWhileConnected, TheEndOfTheInputStopsTheCoreFirst) {
  const auto answers = run({}, line("cmd_connect", connect_args()) + line("cmd_current_port"));
  ASSERT_EQ(answers.size(), 2u) << err;
  EXPECT_EQ(answers[0], (json{{"ok", nullptr}})) << err;
  const std::uint16_t port = answers[1].value("ok", 0);
  EXPECT_NE(port, 0);
  expect_clean_exit(port);
}

TEST_F(ExitWhileConnected, AOneCommandRunStopsTheCoreItStarted) {
  const auto answers = run({"cmd_connect", connect_args().dump()}, "");
  ASSERT_EQ(answers.size(), 1u) << err;
  EXPECT_EQ(answers[0], (json{{"ok", nullptr}})) << err;
  expect_clean_exit(std::nullopt);  // the mixed port is 2080 unless something else holds that
}

// The core ends by itself first: its monitor cleans up on the core's own reader thread, which the exit must
// not leave running.
TEST_F(ExitWhileConnected, ACoreThatEndedByItselfLeavesNothingRunning) {
  // A core that ends two seconds after its start (the start waits 1.5 s to see it alive).
  const fs::path short_lived = root / "short-lived-core";
  std::ofstream(short_lived) << "#!/bin/sh\n'" << (bin / "sing-box").string()
                             << "' \"$@\" &\ncore=$!\nsleep 2\nkill $core\nwait $core\nexit 3\n";
  fs::permissions(short_lived, fs::perms::owner_all);
  std::ofstream(root / "settings.json", std::ios::trunc) << json{
      {"ORLA_CORE_PROGRAM", short_lived.string()},
      {"ORLA_SYSTEMCTL_PROGRAM",
       test::write_systemctl_without_units(root).string()}}.dump();
  // A request that answers after the core has gone.
  test::TestServer api(test::Tls::None);
  api.on("GET", "/api/v1/plans", test::Reply::with(200, "[]").head_after(std::chrono::milliseconds(2500)));

  const auto answers = run({}, line("cmd_connect", connect_args()) + line("cmd_current_port") +
                                   line("cmd_ping_api", {{"apiBase", api.base()}}) + line("cmd_is_connected"));
  ASSERT_EQ(answers.size(), 4u) << err;
  EXPECT_EQ(answers[0], (json{{"ok", nullptr}})) << err;
  EXPECT_EQ(answers[3], (json{{"ok", false}})) << err;
  expect_clean_exit(answers[1].value("ok", std::uint16_t{0}));
}

}  // namespace
}  // namespace orla::singbox
