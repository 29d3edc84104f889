// A run of the program that is killed while connected skips the core stop and leaves the desktop proxy pointed
// at its core's port. The next start switches that proxy off, before anything else runs; a proxy pointed
// anywhere else, or one whose core still runs, is left alone. Driven through orlactl (the window's start-up
// runs the same step) on both desktops' stores under a private XDG_CONFIG_HOME: GNOME's (GSettings' key-file
// backend, read and written by gsettings) and KDE's (kioslaverc, read and written by kreadconfig5 and
// kwriteconfig5 where they are installed, else as a plain key file), as another program on the desktop would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/programs.h"
#include "support/standin_tun_task.h"
#include "support/test_server.h"
#include "util/http.h"
#include "util/process.h"
#include "util/text.h"

namespace orla::singbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::string_view kLogLine =
    "上次没有正常退出, 系统代理仍指向 127.0.0.1:{} 而那里已没有 sing-box: 已关闭系统代理";

// GNOME's and KDE's stores, and two sessions where no store takes the setting: GNOME with its schema not
// installed, and GNOME's dconf with no session bus to commit through.
enum class Store { GSettings, Kio, NoSchema, DconfWithoutBus };

std::string store_name(Store s) {
  switch (s) {
    case Store::GSettings:
      return "GSettings";
    case Store::Kio:
      return "Kio";
    case Store::NoSchema:
      return "NoSchema";
    case Store::DconfWithoutBus:
      return "DconfWithoutBus";
  }
  return "";
}

struct Proxy {
  std::string mode;
  std::string host;
  int port = 0;
  friend bool operator==(const Proxy&, const Proxy&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Proxy& p) {
    return os << p.mode << " " << p.host << ":" << p.port;
  }
};

// A process that has ended (a zombie nobody reaps counts as ended).
bool process_gone(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class StaleProxyFixture : public testing::Test {
 protected:
  virtual Store store() const = 0;

  void SetUp() override {
    if (!fs::exists(test::bin_dir() / "orlactl")) GTEST_SKIP() << "orlactl is not built";
    // The runtime folder a session without a bus still has (the core's files live there).
    fs::create_directories(root() / "runtime");
    fs::permissions(root() / "runtime", fs::perms::owner_all);
    const fs::path systemctl = test::write_systemctl_without_units(root());
    std::ofstream(root() / "settings.json") << json{
        {"ORLA_CORE_PROGRAM", (test::bin_dir() / "sing-box").string()},
        // The core's ports are this test's own, not the machine's well-known 2080 and 9090.
        {"ORLA_CORE_MIXED_PORT", std::to_string(test::refused_port())},
        {"ORLA_CORE_CLASH_PORT", std::to_string(test::refused_port())},
        {"ORLA_SYSTEMCTL_PROGRAM",
         systemctl.string()}}.dump();
  }

  void TearDown() override {
    runner_.reset();
    if (auto pid = core_pid()) ::kill(*pid, SIGKILL);  // a core that a failed test left behind
  }

  const fs::path& root() const { return tmp_.path(); }

  // The desktop's settings, shared by the runners and the desktop's own tools.
  std::vector<std::pair<std::string, std::string>> desktop_env() const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_CONFIG_HOME", (root() / "config").string()},
        {"XDG_CURRENT_DESKTOP", store() == Store::Kio ? "KDE" : "GNOME"}};
    if (store() == Store::NoSchema) env.emplace_back("XDG_DATA_DIRS", (root() / "no-schemas").string());
    if (store() == Store::DconfWithoutBus) {
      // dconf, the default backend, with no bus to reach its service, and none it could start.
      env.insert(env.end(), {{"DBUS_SESSION_BUS_ADDRESS", ""},
                             {"XDG_RUNTIME_DIR", (root() / "runtime").string()},
                             {"DISPLAY", ""},
                             {"HOME", root().string()}});
    } else {
      env.emplace_back("GSETTINGS_BACKEND", "keyfile");
    }
    return env;
  }

  std::vector<std::pair<std::string, std::string>> runner_env() const {
    auto env = desktop_env();
    env.insert(env.end(), {{"LOCALAPPDATA", (root() / "local").string()},
                           {"XDG_DATA_HOME", (root() / "xdg").string()},
                           {"PROGRAMDATA", (root() / "programdata").string()},
                           {"ORLA_TEST_SETTINGS", (root() / "settings.json").string()}});
    return env;
  }

  std::string gsettings(const std::vector<std::string>& args) const {
    auto run = process::run({"gsettings", args, desktop_env()});
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().chain());
    return run ? std::string(text::trim(run->out)) : "";
  }

  Proxy proxy() const { return store() == Store::Kio ? kio_proxy() : gsettings_proxy(); }
  void set_proxy(const Proxy& p) const { store() == Store::Kio ? set_kio_proxy(p) : set_gsettings_proxy(p); }

  Proxy gsettings_proxy() const {
    auto unquote = [](std::string s) { return s.size() >= 2 && s.front() == '\'' ? s.substr(1, s.size() - 2) : s; };
    return {unquote(gsettings({"get", "org.gnome.system.proxy", "mode"})),
            unquote(gsettings({"get", "org.gnome.system.proxy.http", "host"})),
            std::stoi(gsettings({"get", "org.gnome.system.proxy.http", "port"}))};
  }

  // What a user does in the desktop's network settings.
  void set_gsettings_proxy(const Proxy& p) const {
    gsettings({"set", "org.gnome.system.proxy.http", "host", p.host});
    gsettings({"set", "org.gnome.system.proxy.http", "port", std::to_string(p.port)});
    gsettings({"set", "org.gnome.system.proxy", "mode", p.mode});
  }

  fs::path kioslaverc() const { return root() / "config" / "kioslaverc"; }

  // One key of KIO's proxy group, through KDE's own tool where it is installed.
  std::string kio_get(const std::string& key) const {
    if (has_kde_config_tools()) {
      auto run = process::run(
          {"kreadconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}, desktop_env()});
      EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().chain());
      return run ? std::string(text::trim(run->out)) : "";
    }
    std::ifstream in(kioslaverc());
    bool in_group = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with('[')) in_group = line == "[Proxy Settings]";
      if (in_group && line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return "";
  }

  void kio_set(const std::string& key, const std::string& value) const {
    if (has_kde_config_tools()) {
      auto run = process::run(
          {"kwriteconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value}, desktop_env()});
      EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().chain());
      return;
    }
    std::ifstream in(kioslaverc());
    std::string out;
    bool in_group = false, done = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with('[')) in_group = line == "[Proxy Settings]";
      if (in_group && line.starts_with(key + "=")) {
        line = key + "=" + value;
        done = true;
      }
      out += line + "\n";
    }
    if (!done) out += "[Proxy Settings]\n" + key + "=" + value + "\n";
    std::ofstream(kioslaverc(), std::ios::trunc) << out;
  }

  static bool has_kde_config_tools() {
    static const bool found = process::run({"sh", {"-c", "command -v kreadconfig5 && command -v kwriteconfig5"}, {}})
                                  .map([](const auto& r) { return r.status.success(); })
                                  .value_or(false);
    return found;
  }

  Proxy kio_proxy() const {
    static const std::map<std::string, std::string> kModes = {{"0", "none"}, {"1", "manual"}, {"2", "auto"}};
    const std::string type = kio_get("ProxyType");
    // "http://127.0.0.1 2080", KDE's way of writing an address and its port
    const std::string url = kio_get("httpProxy");
    const auto scheme = url.find("://");
    const std::string address = scheme == std::string::npos ? url : url.substr(scheme + 3);
    const auto blank = address.rfind(' ');
    return {kModes.contains(type) ? kModes.at(type)
            : type.empty()        ? "none"
                                  : type,
            address.substr(0, blank), blank == std::string::npos ? 0 : std::stoi(address.substr(blank + 1))};
  }

  void set_kio_proxy(const Proxy& p) const {
    kio_set("httpProxy", fmt::format("http://{} {}", p.host, p.port));
    kio_set("ProxyType", p.mode == "manual" ? "1" : p.mode == "auto" ? "2" : "0");
  }

  // A runner whose input stays open, connected through the stand-in core: answers the proxy port.
  int connect_runner() {
    const fs::path fifo = root() / fmt::format("input-{}", ++runners_);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    process::Callbacks callbacks;
    callbacks.on_line = [this](process::Stream stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      (stream == process::Stream::Stdout ? answers_ : log_).emplace_back(line);
    };
    {
      std::lock_guard lock(mutex_);
      answers_.clear();
    }
    auto child = process::Child::spawn({"/bin/sh",
                                        {"-c", R"(input=$1; shift; exec "$@" < "$input")", "sh", fifo.string(),
                                         (test::bin_dir() / "orlactl").string()},
                                        runner_env()},
                                       std::move(callbacks));
    EXPECT_TRUE(child) << child.error().chain();
    if (!child) return 0;
    runner_ = std::move(*child);
    // Read and write: never waits for the runner to open its end, and the runner sees no end of input.
    input_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(input_, 0);
    target_.on("GET", "/", test::Reply::with(200, "ok"));
    const std::string config =
        json{{"outbounds",
              {{{"type", "vless"}, {"tag", "nodeA"}, {"server", "127.0.0.1"}, {"server_port", target_.port()}}}}}
            .dump();
    send(json{{"cmd", "cmd_connect"}, {"args", {{"args", {{"config_json", config}, {"tun_mode", false}}}}}});
    send(json{{"cmd", "cmd_current_port"}});
    if (!test::eventually([this] { return answer_count() >= 2; }, 15s)) {
      ADD_FAILURE() << "the runner did not answer: " << runner_log();
      return 0;
    }
    std::lock_guard lock(mutex_);
    EXPECT_EQ(answers_[0], R"({"ok":null})") << runner_log_locked();
    return json::parse(answers_[1]).value("ok", 0);
  }

  void send(const json& line) const {
    const std::string text = line.dump() + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The runner ends as on a crash: no stop, no clean-up.
  void kill_runner() {
    ASSERT_TRUE(runner_);
    ASSERT_TRUE(runner_->signal(SIGKILL));
    runner_->wait();
    ::close(input_);
    input_ = -1;
  }

  // The core the runner recorded (its process record, beside its configuration).
  std::optional<pid_t> core_pid() const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root() / "xdg", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != "sing-box.pid") continue;
      std::ifstream in(it->path());
      const auto record = json::parse(in, nullptr, false);
      if (record.is_object() && record.contains("pid")) return record["pid"].get<pid_t>();
    }
    return std::nullopt;
  }

  void kill_core() const {
    const auto pid = core_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return process_gone(*pid); }, 15s));
  }

  // A later start of the program: a runner that only asks for the platform. Answers its log.
  std::string start_again() const {
    test::ProgramEnv env{runner_env()};
    auto run = test::run_with_input(test::bin_dir() / "orlactl", {}, "{\"cmd\":\"cmd_platform\"}\n", env);
    EXPECT_TRUE(run) << run.error().chain();
    if (!run) return "";
    EXPECT_EQ(run->out, "{\"ok\":\"linux\"}\n") << run->err;
    return run->err;
  }

  std::size_t answer_count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  std::string runner_log() {
    std::lock_guard lock(mutex_);
    return runner_log_locked();
  }
  std::string runner_log_locked() const {
    std::string all;
    for (const auto& l : log_) all += l + "\n";
    return all;
  }

  test::TempDir tmp_;
  test::TestServer target_{test::Tls::None};
  std::unique_ptr<process::Child> runner_;
  int input_ = -1;
  int runners_ = 0;
  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::vector<std::string> log_;
};

class StaleProxyTest : public StaleProxyFixture, public testing::WithParamInterface<Store> {
 protected:
  Store store() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Desktops, StaleProxyTest, testing::Values(Store::GSettings, Store::Kio),
                         [](const auto& info) { return store_name(info.param); });

TEST_P(StaleProxyTest, AKilledRunnersProxyIsSwitchedOffAtTheNextStart) {
  const int port = connect_runner();
  ASSERT_NE(port, 0);
  kill_runner();
  kill_core();  // a power loss takes the core too
  EXPECT_EQ(proxy(), (Proxy{"manual", "127.0.0.1", port})) << "the crash left the proxy on";

  const std::string log = start_again();
  EXPECT_EQ(count(log, fmt::format(kLogLine, port)), 1u) << log;
  EXPECT_EQ(proxy().mode, "none");

  // Once done, the next start has nothing to do: a proxy the user then points at that port is theirs.
  set_proxy({"manual", "127.0.0.1", port});
  EXPECT_EQ(count(start_again(), "已关闭系统代理"), 0u);
  EXPECT_EQ(proxy(), (Proxy{"manual", "127.0.0.1", port}));
}

// Two runners of one user on one data folder: the second connect is refused while the first owns the core,
// and neither its connect nor its disconnect or exit touches the first one's core or desktop proxy.
TEST_P(StaleProxyTest, ASecondRunnerLeavesTheFirstOnesCoreAlone) {
  const int port = connect_runner();
  ASSERT_NE(port, 0);
  const auto first_core = core_pid();
  ASSERT_TRUE(first_core);

  const std::string config =
      json{{"outbounds",
            {{{"type", "vless"}, {"tag", "nodeA"}, {"server", "127.0.0.1"}, {"server_port", target_.port()}}}}}
          .dump();
  test::ProgramEnv env{runner_env()};
  auto second = test::run_with_input(
      test::bin_dir() / "orlactl", {},
      json{{"cmd", "cmd_connect"}, {"args", {{"args", {{"config_json", config}, {"tun_mode", false}}}}}}.dump() +
          "\n{\"cmd\":\"cmd_disconnect\"}\n",
      env);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->out, "{\"err\":\"已在另一个窗口连接，请先在那里断开\"}\n{\"ok\":null}\n") << second->err;

  EXPECT_FALSE(process_gone(*first_core)) << "the first runner's core was taken for a stray";
  EXPECT_EQ(core_pid(), first_core);
  EXPECT_EQ(proxy(), (Proxy{"manual", "127.0.0.1", port}));
  http::Request through;
  through.url = target_.base() + "/";
  through.proxy = fmt::format("http://127.0.0.1:{}", port);
  through.total_timeout = 5s;
  auto answer = http::perform(through);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);

  // Once the first runner is gone, the core is the next runner's to have.
  send(json{{"cmd", "cmd_disconnect"}});
  ASSERT_TRUE(test::eventually([this] { return answer_count() >= 3; }, 15s));
  kill_runner();
  auto third = test::run_with_input(
      test::bin_dir() / "orlactl", {},
      json{{"cmd", "cmd_connect"}, {"args", {{"args", {{"config_json", config}, {"tun_mode", false}}}}}}.dump() + "\n",
      env);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->out, "{\"ok\":null}\n") << third->err;
}

struct UserProxyCase {
  const char* name;
  const char* mode;
  const char* host;
  int port_offset;  // from the port the runner pointed the proxy at
};

class UserProxyAfterTheCrash : public StaleProxyFixture,
                               public testing::WithParamInterface<std::tuple<Store, UserProxyCase>> {
 protected:
  Store store() const override { return std::get<0>(GetParam()); }
};

TEST_P(UserProxyAfterTheCrash, IsLeftAsItIs) {
  const UserProxyCase& user_case = std::get<1>(GetParam());
  const int port = connect_runner();
  ASSERT_NE(port, 0);
  kill_runner();
  kill_core();
  const Proxy users{user_case.mode, user_case.host, port + user_case.port_offset};
  set_proxy(users);
  const std::string log = start_again();
  EXPECT_EQ(count(log, "已关闭系统代理"), 0u) << log;
  EXPECT_EQ(proxy(), users);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserProxyAfterTheCrash,
                         testing::Combine(testing::Values(Store::GSettings, Store::Kio),
                                          testing::Values(UserProxyCase{"OtherHost", "manual", "10.0.0.8", 0},
                                                          UserProxyCase{"OtherPort", "manual", "127.0.0.1", 1},
                                                          UserProxyCase{"Automatic", "auto", "127.0.0.1", 0})),
                         [](const auto& info) {
                           return store_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// Where no store takes the setting, the connection still stands on its local port, the log says the switch
// failed instead of "enabled", and the page can learn why.
class NoWorkingStore : public StaleProxyFixture, public testing::WithParamInterface<Store> {
 protected:
  Store store() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Sessions, NoWorkingStore, testing::Values(Store::NoSchema, Store::DconfWithoutBus),
                         [](const auto& info) { return store_name(info.param); });

TEST_P(NoWorkingStore, TheConnectionStandsAndTheStatusSaysSo) {
  const int port = connect_runner();
  ASSERT_NE(port, 0);
  send(json{{"cmd", "cmd_system_proxy_status"}});
  ASSERT_TRUE(test::eventually([this] { return answer_count() >= 3; }, 15s)) << runner_log();
  json status;
  {
    std::lock_guard lock(mutex_);
    status = json::parse(answers_[2]).value("ok", json());
  }
  EXPECT_EQ(status["switched_on"], true) << status;
  EXPECT_EQ(status["applied"], false) << status;
  EXPECT_EQ(status["port"], port) << status;
  EXPECT_EQ(status["stores"], GetParam() == Store::NoSchema ? json::array() : json::array({"gsettings"})) << status;
  EXPECT_TRUE(status["error"].is_string()) << status;

  http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}/", target_.port());
  request.proxy = fmt::format("http://127.0.0.1:{}", port);
  request.total_timeout = 10s;
  auto through = http::perform(request);
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(through->status, 200);
  EXPECT_EQ(through->body, "ok");

  const std::string log = runner_log();
  EXPECT_NE(log.find("set_system_proxy(true) failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("system proxy enabled"), std::string::npos) << log;
}

TEST_P(StaleProxyTest, AStartWhileOurCoreRunsChangesNothing) {
  const int port = connect_runner();
  ASSERT_NE(port, 0);
  const Proxy connected{"manual", "127.0.0.1", port};
  EXPECT_EQ(proxy(), connected);

  // A second start beside the connected runner.
  EXPECT_EQ(count(start_again(), "已关闭系统代理"), 0u);
  EXPECT_EQ(proxy(), connected);

  // The runner killed, its core still running (and still serving the proxy's port).
  kill_runner();
  EXPECT_EQ(count(start_again(), "已关闭系统代理"), 0u);
  EXPECT_EQ(proxy(), connected);

  // Once that core is gone too, the proxy is stale and the next start switches it off.
  kill_core();
  EXPECT_EQ(count(start_again(), fmt::format(kLogLine, port)), 1u);
  EXPECT_EQ(proxy().mode, "none");
}

}  // namespace
}  // namespace orla::singbox
