// A run of the program that is killed while connected skips the core stop and leaves the desktop proxy pointed
// at its core's port. The next start switches that proxy off, before anything else runs; a proxy pointed
// anywhere else, or one whose core still runs, is left alone. Driven through orlactl (the window's start-up
// runs the same step), with the desktop proxy in GSettings' key-file backend under a private XDG_CONFIG_HOME,
// read and written by separate gsettings processes as another program on the desktop would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

class StaleProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test::bin_dir() / "orlactl")) GTEST_SKIP() << "orlactl is not built";
    const fs::path systemctl = test::write_systemctl_without_units(root());
    std::ofstream(root() / "settings.json") << json{
        {"ORLA_CORE_PROGRAM", (test::bin_dir() / "sing-box").string()},
        {"ORLA_SYSTEMCTL_PROGRAM",
         systemctl.string()}}.dump();
  }

  void TearDown() override {
    runner_.reset();
    if (auto pid = core_pid()) ::kill(*pid, SIGKILL);  // a core that a failed test left behind
  }

  const fs::path& root() const { return tmp_.path(); }

  // The desktop's settings, shared by the runners and gsettings.
  std::vector<std::pair<std::string, std::string>> desktop_env() const {
    return {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", (root() / "config").string()}};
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

  Proxy proxy() const {
    auto unquote = [](std::string s) { return s.size() >= 2 && s.front() == '\'' ? s.substr(1, s.size() - 2) : s; };
    return {unquote(gsettings({"get", "org.gnome.system.proxy", "mode"})),
            unquote(gsettings({"get", "org.gnome.system.proxy.http", "host"})),
            std::stoi(gsettings({"get", "org.gnome.system.proxy.http", "port"}))};
  }

  // What a user does in the desktop's network settings.
  void set_proxy(const Proxy& p) const {
    gsettings({"set", "org.gnome.system.proxy.http", "host", p.host});
    gsettings({"set", "org.gnome.system.proxy.http", "port", std::to_string(p.port)});
    gsettings({"set", "org.gnome.system.proxy", "mode", p.mode});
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

TEST_F(StaleProxyTest, AKilledRunnersProxyIsSwitchedOffAtTheNextStart) {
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
TEST_F(StaleProxyTest, ASecondRunnerLeavesTheFirstOnesCoreAlone) {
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
  ASSERT_TRUE(answer) << answer.error().message;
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

class UserProxyAfterTheCrash : public StaleProxyTest, public testing::WithParamInterface<UserProxyCase> {};

TEST_P(UserProxyAfterTheCrash, IsLeftAsItIs) {
  const int port = connect_runner();
  ASSERT_NE(port, 0);
  kill_runner();
  kill_core();
  const Proxy users{GetParam().mode, GetParam().host, port + GetParam().port_offset};
  set_proxy(users);
  const std::string log = start_again();
  EXPECT_EQ(count(log, "已关闭系统代理"), 0u) << log;
  EXPECT_EQ(proxy(), users);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserProxyAfterTheCrash,
                         testing::Values(UserProxyCase{"OtherHost", "manual", "10.0.0.8", 0},
                                         UserProxyCase{"OtherPort", "manual", "127.0.0.1", 1},
                                         UserProxyCase{"Automatic", "auto", "127.0.0.1", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StaleProxyTest, AStartWhileOurCoreRunsChangesNothing) {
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
