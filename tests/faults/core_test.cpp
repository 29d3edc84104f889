// A core that misbehaves under a smart connect: killed at random moments of it, one that never opens its
// ports, one that exits after a second, one that dies just before the desktop proxy goes on. The command
// answers an error or a connected state that is true; once the core's monitor has run, the desktop proxy never
// points at a dead port; and the next connect works.
//
//   ORLA_FAULT_SEED=<seed> ORLA_FAULT_CORE_ROUNDS=<rounds> ctest -L faults -R CoreFaults
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/state.h"
#include "connectflow/real_drivers.h"
#include "connectflow/smart_connect.h"
#include "lkgc/active_config.h"
#include "platform/key_protection.h"
#include "platform/proxy_settings.h"
#include "postconnect/refresh.h"
#include "singbox/core.h"
#include "support/environment.h"
#include "support/eventually.h"
#include "support/test_server.h"
#include "telemetry/queue.h"
#include "util/settings.h"
#include "util/unix_time.h"

namespace orla::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "7d0c5a3e-1b2f-4c6d-9e8a-0f1e2d3c4b5a";

const bool kProcessReady = test::use_memory_desktop_proxy();

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? fallback : std::strtoull(v, nullptr, 10);
}

class CoreFaults : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kProcessReady);
    telemetry::reset_telemetry_queue_for_test();
    lkgc::active_config().clear();
    platform::force_key_backend_for_test(platform::KeyBackend::KeyFile);
    ASSERT_TRUE(fs::exists(test::standin_core())) << "the stand-in core is built as <bin>/sing-box";
    test::use_standin_core(folders_.path());
    test::serve_egress_probe(site_);
    override_setting_for_test("ORLA_API_SEEDS", "");
    // Each connect that stands starts the post-connect refresh, which is not this suite's subject: held back
    // past the case, it neither writes a pending configuration between two rounds nor runs on while the case
    // or the process ends (a refresh that logs while the process exits crashes it).
    postconnect::set_refresh_timings_for_test({1h, std::nullopt, std::nullopt});
    const std::int64_t expire = unix_now_secs() + 30 * 86400;
    control_plane_.on("GET", std::string("/sub/") + kUser,
                      test::Reply::with(200, config().dump())
                          .header("subscription-userinfo", fmt::format("upload=1; download=2; expire={}", expire)));
  }

  void TearDown() override {
    postconnect::settle_refreshes_for_test();
    postconnect::set_refresh_timings_for_test({});
    (void)core_.stop_singbox();
    platform::force_key_backend_for_test(std::nullopt);
    clear_setting_overrides_for_test();
    lkgc::active_config().clear();
    telemetry::reset_telemetry_queue_for_test();
  }

  static void use_core(const fs::path& program) { override_setting_for_test("ORLA_CORE_PROGRAM", program.string()); }

  // A core program: the stand-in for every command but "run", which runs `run` (a shell text; "$@" are the
  // core's arguments, $CORE the stand-in).
  fs::path core_script(const std::string& name, const std::string& run) const {
    const fs::path path = folders_.path() / name;
    std::ofstream(path) << fmt::format(
        "#!/bin/sh\nCORE='{}'\nif [ \"$1\" = run ]; then\n{}\nfi\nexec \"$CORE\" \"$@\"\n",
        test::standin_core().string(), run);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Two lines on the probe site, "auto" testing them.
  json config() const {
    json outbounds = json::array({{{"type", "selector"}, {"tag", "select"}, {"outbounds", {"auto", "A", "B"}}},
                                  {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"A", "B"}}}});
    for (const char* tag : {"A", "B"})
      outbounds.push_back({{"type", "vless"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", site_.port()}});
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    return {{"outbounds", outbounds}, {"route", {{"final", "select"}}}};
  }

  connectflow::SmartConnectArgs args() const {
    return {control_plane_.base(), kUser, false, std::nullopt, "connect", std::nullopt, std::nullopt};
  }

  static platform::DesktopProxy proxy() {
    auto read = platform::desktop_proxy_settings()->read();
    EXPECT_TRUE(read) << read.error().chain();
    return read ? *read : platform::DesktopProxy{};
  }

  // The state the user sees is true: a running core has the proxy on its port; without one, the proxy does
  // not point at the port the last core had.
  void expect_true_state(std::uint16_t last_port, const std::string& context) {
    const bool connected = core_.is_connected();
    const auto p = proxy();
    if (connected) {
      EXPECT_EQ(p.mode, "manual") << context;
      EXPECT_EQ(p.http, (platform::ProxyEndpoint{"127.0.0.1", core_.mixed_port()})) << context;
    } else {
      EXPECT_FALSE(p.mode == "manual" && p.http == (platform::ProxyEndpoint{"127.0.0.1", last_port}))
          << context << ": the desktop proxy points at 127.0.0.1:" << last_port << ", where no core runs";
    }
  }

  // A connect that works: connected, the proxy on its port, the core answering through it.
  void expect_connect_works(const std::string& context) {
    use_core(test::standin_core());
    auto r = connectflow::cmd_connect_smart(core_, api_, args());
    ASSERT_TRUE(r) << context << ": " << r.error().message();
    EXPECT_TRUE(r->connected) << context << ": " << r->reason.value_or("");
    EXPECT_TRUE(core_.is_connected()) << context;
    expect_true_state(core_.mixed_port(), context);
    ASSERT_TRUE(core_.stop_singbox());
  }

  // The core this test's connect started (its command line names this test's folders), if it runs; a killed
  // core that its monitor has not reaped yet has no command line any more.
  std::optional<pid_t> our_core() const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folders_.path() / "xdg", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != "sing-box.pid") continue;
      std::ifstream in(it->path());
      const auto record = json::parse(in, nullptr, false);
      if (!record.is_object() || !record.contains("pid")) continue;
      const auto pid = record["pid"].get<pid_t>();
      std::ifstream cmdline(fmt::format("/proc/{}/cmdline", pid));
      std::string args;
      try {
        args.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
      } catch (const std::ios_base::failure&) {
        continue;  // reaped between the open and the read (ESRCH): not running any more
      }
      if (args.find(folders_.path().string()) != std::string::npos) return pid;
    }
    return std::nullopt;
  }

  test::DataFolders folders_;
  api::ApiState api_;  // the connects' control-plane client; TearDown settles the refreshes that use it
  test::TestServer control_plane_{test::Tls::Root1};
  test::TestServer site_{test::Tls::None};
  // The mixed port the last start chose; what the test does just before the proxy goes on.
  std::atomic<std::uint16_t> chosen_mixed_port_{0};
  std::function<void()> before_proxy_on_;
  // Last, so that it goes first: its start calls back into the members above.
  // The ready deadline: the stand-in core listens within milliseconds, and a core that never does is given up
  // after seconds, not the minute a user's core gets to load a large configuration.
  singbox::Core core_{{.core_ready_timeout = 10s,
                       .after_ports = [this](std::uint16_t mixed, std::uint16_t) { chosen_mixed_port_ = mixed; },
                       .before_proxy_on =
                           [this] {
                             if (before_proxy_on_) before_proxy_on_();
                           }}};
};

TEST_F(CoreFaults, KilledAtRandomMomentsOfASmartConnect) {
  const std::uint64_t seed = env_number("ORLA_FAULT_SEED", 20261217);
  const int rounds = static_cast<int>(env_number("ORLA_FAULT_CORE_ROUNDS", 6));
  std::mt19937_64 random(seed);
  // A start takes about 1.5 s before the proxy goes on, the probes a little longer: kills land before, in
  // and after it.
  std::uniform_int_distribution<int> kill_after_ms(0, 2600);
  for (int round = 0; round < rounds; ++round) {
    const std::string context = fmt::format("round {} (ORLA_FAULT_SEED={})", round, seed);
    const auto delay = std::chrono::milliseconds(kill_after_ms(random));
    auto connect =
        std::async(std::launch::async, [this] { return connectflow::cmd_connect_smart(core_, api_, args()); });
    std::uint16_t port_seen = 0;
    const auto started = std::chrono::steady_clock::now();
    while (connect.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() - started < delay)
      if (core_.mixed_port() != 0) port_seen = core_.mixed_port();
    if (auto pid = our_core()) ::kill(*pid, SIGKILL);
    // By when the kill landed, an error or either state is a true answer; what the desktop shows must be true.
    (void)connect.get();
    if (core_.mixed_port() != 0) port_seen = core_.mixed_port();
    // Settled: the monitor has seen a killed core end, or the core of the answer runs.
    ASSERT_TRUE(test::eventually([&] { return !core_.is_connected() || our_core().has_value(); }, 5s)) << context;
    expect_true_state(port_seen, context);
    ASSERT_TRUE(core_.stop_singbox()) << context;
    expect_true_state(port_seen, context + " after the stop");
  }
  expect_connect_works("the connect after the kills");
}

TEST_F(CoreFaults, ACoreThatNeverOpensItsPorts) {
  use_core(core_script("silent-core", "exec sleep 600"));
  const auto r = connectflow::cmd_connect_smart(core_, api_, args());
  if (r) {
    EXPECT_FALSE(r->connected) << "connected through a core that never listened";
  }
  expect_true_state(core_.mixed_port() == 0 ? 2080 : core_.mixed_port(), "after the connect");
  ASSERT_TRUE(core_.stop_singbox());
  expect_connect_works("the next connect");
}

TEST_F(CoreFaults, ACoreThatExitsAfterOneSecond) {
  use_core(core_script("short-core", "\"$CORE\" \"$@\" &\ncore=$!\nsleep 1\nkill -KILL $core\nwait $core\nexit 1"));
  const auto r = connectflow::cmd_connect_smart(core_, api_, args());
  const std::uint16_t port = chosen_mixed_port_;
  ASSERT_NE(port, 0);
  ASSERT_TRUE(test::eventually([this] { return !core_.is_connected(); }, 5s)) << "the core did not end";
  if (r && r->connected) ADD_FAILURE() << "connected, yet the core ended within its start";
  expect_true_state(port, "once the core ended");
  expect_connect_works("the next connect");
}

TEST_F(CoreFaults, ACoreThatDiesJustBeforeTheProxyGoesOn) {
  before_proxy_on_ = [this] {
    const auto pid = our_core();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    // Its monitor runs before the start goes on.
    ASSERT_TRUE(test::eventually([this] { return !core_.core_child_running(); }, 5s));
  };
  const std::string config_text = config().dump();
  const auto started = core_.start_singbox(config_text, false);
  before_proxy_on_ = {};
  const std::uint16_t port = chosen_mixed_port_;
  EXPECT_FALSE(started) << "a start answered success for a core that had ended";
  EXPECT_EQ(core_.mixed_port(), 0) << "a failed start keeps no port";
  expect_true_state(port, "after the start");
  expect_connect_works("the next connect");
}

}  // namespace
}  // namespace orla::faults
