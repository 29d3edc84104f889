// Exit while connected, through orlactl: the core stops and the desktop proxy is switched back off before
// the process ends.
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

TEST(ExitWhileConnected, StopsTheCoreAndSwitchesTheProxyOff) {
  const fs::path bin = test::bin_dir();
  if (!fs::exists(bin / "orlactl")) GTEST_SKIP() << "orlactl is not built";
  const fs::path root = fs::temp_directory_path() / ("orla-exit-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // orlactl and this test share the desktop proxy settings through GSettings' key-file backend.
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  const fs::path systemctl = test::write_systemctl_without_units(root);
  std::ofstream(root / "settings.json") << json{
      {"ORLA_CORE_PROGRAM", (bin / "sing-box").string()},
      {"ORLA_SYSTEMCTL_PROGRAM",
       systemctl.string()}}.dump();

  test::TestServer target(test::Tls::None);
  const std::string config =
      json{{"outbounds",
            {{{"type", "vless"}, {"tag", "nodeA"}, {"server", "127.0.0.1"}, {"server_port", target.port()}}}}}
          .dump();
  const std::string commands =
      json{{"cmd", "cmd_connect"}, {"args", {{"args", {{"config_json", config}, {"tun_mode", false}}}}}}.dump() + "\n" +
      json{{"cmd", "cmd_is_connected"}, {"args", json::object()}}.dump() + "\n" +
      json{{"cmd", "cmd_current_port"}, {"args", json::object()}}.dump() + "\n" +
      json{{"cmd", "cmd_exit_app"}, {"args", json::object()}}.dump() + "\n";

  auto run = test::run_with_input(bin / "orlactl", {}, commands,
                                  {{{"LOCALAPPDATA", (root / "local").string()},
                                    {"XDG_DATA_HOME", (root / "xdg").string()},
                                    {"PROGRAMDATA", (root / "programdata").string()},
                                    {"ORLA_TEST_SETTINGS", (root / "settings.json").string()}}});
  ASSERT_TRUE(run) << run.error().chain();
  std::vector<json> answers;
  for (const auto& line : test::lines_of(run->out)) answers.push_back(json::parse(line));
  ASSERT_GE(answers.size(), 3u) << run->out << run->err;
  EXPECT_EQ(answers[0], (json{{"ok", nullptr}})) << run->err;
  EXPECT_EQ(answers[1], (json{{"ok", true}}));
  const std::uint16_t port = answers[2].value("ok", 0);
  EXPECT_NE(port, 0);

  EXPECT_TRUE(processes_mentioning((root / "xdg").string()).empty()) << "the core outlived the exit";
  auto proxy = platform::desktop_proxy_settings()->read();
  ASSERT_TRUE(proxy) << proxy.error().chain();
  EXPECT_EQ(proxy->mode, "none");
  EXPECT_EQ(proxy->http, (platform::ProxyEndpoint{"127.0.0.1", port})) << "it had pointed at the core";
  fs::remove_all(root);
}

}  // namespace
}  // namespace orla::singbox
