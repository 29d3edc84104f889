// The refresh after a connect in whole processes: orlactl connects through the stand-in core against a
// loopback control plane, stays alive while the refresh runs (its input held open), and a later orlactl
// connects from what the refresh kept. A process whose input ends right after a connect exits at once: its
// refresh never asks the control plane and writes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/programs.h"
#include "support/standin_tun_task.h"
#include "support/test_server.h"
#include "util/files.h"
#include "util/process.h"
#include "util/unix_time.h"

namespace orla::postconnect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "5c3f8a21-7e4d-4b9a-8c61-2d0e9f7a3b15";
constexpr const char* kLineSecret = "0a1b2c3d-4e5f-4607-8819-2a3b4c5d6e7f";
const std::string kSubPath = std::string("/sub/") + kUser;

// One orlactl process whose input the test writes line by line, through a named pipe, and keeps open for as
// long as it wants the process to live.
class Orlactl {
 public:
  Orlactl(const fs::path& dir, const test::ProgramEnv& env) : fifo_(dir / ("input-" + std::to_string(++runs_))) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    process::Spec spec{
        "/bin/sh", {"-c", R"(input=$1; shift; exec env "$@" < "$input")", "sh", fifo_.string()}, env.set};
    for (const auto& name : env.unset) spec.args.insert(spec.args.end(), {"-u", name});
    spec.args.push_back((test::bin_dir() / "orlactl").string());
    process::Callbacks callbacks;
    callbacks.on_line = [this](process::Stream stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      if (stream == process::Stream::Stdout) {
        answers_.emplace_back(line);
        arrived_.notify_all();
      } else {
        err_ += std::string(line) + "\n";
      }
    };
    auto child = process::Child::spawn(spec, std::move(callbacks));
    if (!child) throw std::runtime_error(child.error().chain());
    child_ = std::move(*child);
    // The shell opens the pipe for reading; the write end opens once it has.
    (void)test::eventually([&] { return (input_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                           10s);
    if (input_ < 0) throw std::runtime_error("orlactl never opened its input");
    ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) & ~O_NONBLOCK);
  }
  ~Orlactl() {
    close_input();
    (void)child_->stop();
  }

  // Sends one command line and waits for its answer.
  json call(const std::string& cmd, const json& args) {
    const std::string line = json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, 90s, [&] { return !answers_.empty(); })) {
      ADD_FAILURE() << cmd << " got no answer; standard error:\n" << err_;
      return json();
    }
    const std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return json::parse(answer, nullptr, false);
  }

  // The end of input: orlactl's way out.
  void close_input() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  process::ExitStatus wait_for_exit() {
    close_input();
    auto status = child_->wait_for(60s);
    EXPECT_TRUE(status) << "orlactl did not end";
    return status.value_or(process::ExitStatus{});
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  static inline int runs_ = 0;
  fs::path fifo_;
  int input_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> answers_;
  std::string err_;
  std::unique_ptr<process::Child> child_;  // last: its reader (which uses the members above) ends first
};

// The subscription as the control plane serves it: a text with its entity tag, answered 304 when the
// request sends that tag back, or 503 for every request while it is "busy".
class Subscription {
 public:
  void serve(std::string text, std::string etag) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    etag_ = std::move(etag);
    busy_ = false;
  }
  void busy() {
    std::lock_guard lock(mutex_);
    busy_ = true;
  }
  test::Reply answer(const test::SeenRequest& request) const {
    std::lock_guard lock(mutex_);
    if (busy_) return test::Reply::with(503);
    if (request.headers.count("if-none-match") && request.header("if-none-match") == etag_)
      return test::Reply::with(304).header("etag", etag_);
    const std::int64_t expire = unix_now_secs() + 30 * 86400;
    return test::Reply::with(200, text_)
        .header("etag", etag_)
        .header("subscription-userinfo", "upload=1; download=2; total=107374182400; expire=" + std::to_string(expire));
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::string etag_;
  bool busy_ = false;
};

class RefreshAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"orlactl", "sing-box"}) {
      if (!fs::exists(test::bin_dir() / tool)) GTEST_SKIP() << tool << " is not built";
    }
    site_.on("GET", "/generate_204", test::Reply::with(204));
    control_plane_.otherwise([this](const test::SeenRequest& r) {
      return r.path == kSubPath ? subscription_.answer(r) : test::Reply::with(404);
    });
    // The core is the one beside orlactl (the check run finds it there too). Its two ports are this test's own,
    // not the machine's well-known 2080 and 9090.
    const auto mixed = test::refused_port();
    auto control = test::refused_port();
    while (control == mixed) control = test::refused_port();
    std::ofstream(root_.path() / "settings.json") << json{
        {"ORLA_SYSTEMCTL_PROGRAM", test::write_systemctl_without_units(root_.path()).string()},
        {"ORLA_EGRESS_PROBE_URL", site_.base() + "/generate_204"},
        {"ORLA_API_SEEDS", test::refused_seeds()},
        {"ORLA_CORE_MIXED_PORT", std::to_string(mixed)},
        {"ORLA_CORE_CLASH_PORT",
         std::to_string(control)}}.dump();
  }

  // A configuration whose lines all lead to the probe site: "select" over them.
  std::string config(const std::vector<std::string>& lines) const {
    json outbounds = json::array({{{"type", "selector"}, {"tag", "select"}, {"outbounds", lines}}});
    for (const auto& tag : lines) {
      outbounds.push_back({{"type", "vless"},
                           {"tag", tag},
                           {"server", "127.0.0.1"},
                           {"server_port", site_.port()},
                           {"uuid", kLineSecret}});
    }
    return json{{"outbounds", outbounds}, {"route", {{"final", "select"}}}}.dump();
  }

  std::unique_ptr<Orlactl> orlactl() {
    const fs::path r = root_.path();
    return std::make_unique<Orlactl>(r, test::ProgramEnv{{{"LOCALAPPDATA", (r / "local").string()},
                                                          {"XDG_DATA_HOME", (r / "xdg").string()},
                                                          {"PROGRAMDATA", (r / "programdata").string()},
                                                          {"GSETTINGS_BACKEND", "memory"},
                                                          {"ORLA_TEST_SETTINGS", (r / "settings.json").string()}},
                                                         {"APPDATA"}});
  }
  json connect_args() const {
    return {{"args",
             {{"api_base", control_plane_.base()},
              {"user_uuid", kUser},
              {"tun_mode", false},
              {"preferred_tag", nullptr},
              {"mode", "connect"},
              {"grace_hours", nullptr},
              {"sub_url", nullptr}}}};
  }

  // The subscription requests the control plane has seen.
  std::vector<test::SeenRequest> fetches() const {
    std::vector<test::SeenRequest> out;
    for (auto& r : control_plane_.requests()) {
      if (r.path == kSubPath) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits (up to `limit`) until the control plane has seen `count` subscription requests.
  bool wait_for_fetches(std::size_t count, std::chrono::seconds limit) const {
    return test::eventually([&] { return fetches().size() >= count; }, limit);
  }
  fs::path user_dir() const { return root_.path() / "local" / "orlaWarden"; }
  json events() const {
    auto text = files::read(user_dir() / "telemetry.json");
    return text ? json::parse(*text, nullptr, false) : json::array();
  }
  // Waits until the queue's last event is a refresh event, and answers its outcome.
  std::string wait_for_refresh_event(std::size_t events_before) const {
    std::string outcome = "(none)";
    (void)test::eventually(
        [&] {
          const auto all = events();
          if (!all.is_array() || all.size() <= events_before || all.back().value("kind", "") != "config_refresh")
            return false;
          outcome = all.back().value("refresh_outcome", "");
          return true;
        },
        20s);
    return outcome;
  }

  test::TempDir root_;
  test::TestServer site_{test::Tls::None};
  test::TestServer control_plane_{test::Tls::Root1};
  Subscription subscription_;
};

TEST_F(RefreshAcrossProcesses, ANewerConfigurationIsKeptAsPendingAndUsedByTheNextConnect) {
  const std::string first = config({"A", "B"});
  const std::string newer = config({"A", "B", "C"});

  // A connect with the control plane up; afterwards the service has a newer configuration.
  subscription_.serve(first, "\"rev-1\"");
  auto one = orlactl();
  const json connected = one->call("cmd_connect_smart", connect_args());
  ASSERT_EQ(connected["ok"].value("source", ""), "LIVE_CONFIG") << connected << one->err();
  subscription_.serve(newer, "\"rev-2\"");
  ASSERT_EQ(fetches().size(), 1u);
  const std::size_t events_after_connect = events().size();

  // Within 5 to 15 seconds the refresh asks again, with the tag the store keeps (none after a fresh
  // connect), checks the newer configuration and keeps it as pending.
  ASSERT_TRUE(wait_for_fetches(2, 20s)) << one->err();
  EXPECT_EQ(fetches()[1].headers.count("if-none-match"), 0u);
  EXPECT_EQ(wait_for_refresh_event(events_after_connect), "pending_saved") << one->err();
  EXPECT_TRUE(fs::exists(user_dir() / "lkgc-pending.bin"));
  EXPECT_EQ(one->call("cmd_lkgc_config", {{"userUuid", kUser}})["ok"], first) << "the current record is untouched";
  EXPECT_EQ(one->wait_for_exit(), (process::ExitStatus{0, std::nullopt})) << one->err();

  // The next connect finds the control plane unavailable: it connects from the pending record, which
  // becomes the current one. Once the service is back, that process's refresh sends the kept tag.
  subscription_.busy();
  auto two = orlactl();
  const json offline = two->call("cmd_connect_smart", connect_args());
  EXPECT_EQ(offline["ok"].value("connected", false), true) << offline << two->err();
  EXPECT_EQ(offline["ok"].value("source", ""), "LKGC") << offline;
  EXPECT_EQ(offline["ok"].value("lkgc_slot", ""), "pending") << offline;
  EXPECT_FALSE(fs::exists(user_dir() / "lkgc-pending.bin"));
  EXPECT_EQ(two->call("cmd_lkgc_config", {{"userUuid", kUser}})["ok"], newer);

  const std::size_t seen = fetches().size();
  const std::size_t events_after_offline = events().size();
  subscription_.serve(newer, "\"rev-2\"");
  ASSERT_TRUE(wait_for_fetches(seen + 1, 20s)) << two->err();
  EXPECT_EQ(fetches()[seen].header("if-none-match"), "\"rev-2\"");
  EXPECT_EQ(wait_for_refresh_event(events_after_offline), "not_modified") << two->err();
  EXPECT_FALSE(fs::exists(user_dir() / "lkgc-pending.bin"));
  EXPECT_EQ(two->wait_for_exit(), (process::ExitStatus{0, std::nullopt})) << two->err();
}

TEST_F(RefreshAcrossProcesses, AnExitDuringTheWaitEndsAtOnceAndTouchesNothing) {
  subscription_.serve(config({"A", "B"}), "\"rev-1\"");
  auto run = orlactl();
  const json connected = run->call("cmd_connect_smart", connect_args());
  ASSERT_EQ(connected["ok"].value("connected", false), true) << connected << run->err();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(user_dir())) names.insert(e.path().filename().string());

  // The end of input while the refresh waits for its first attempt.
  EXPECT_EQ(run->wait_for_exit(), (process::ExitStatus{0, std::nullopt})) << run->err();

  EXPECT_EQ(fetches().size(), 1u) << "only the connect asked the control plane";
  EXPECT_FALSE(fs::exists(user_dir() / "lkgc-pending.bin"));
  const auto queued = events();
  ASSERT_TRUE(queued.is_array() && queued.size() == 1u) << queued;
  EXPECT_EQ(queued[0]["kind"], "connect_outcome");
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(user_dir())) after.insert(e.path().filename().string());
  EXPECT_EQ(after, names) << "no file appeared after the connect (no check file either)";
}

}  // namespace
}  // namespace orla::postconnect
