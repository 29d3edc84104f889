// "cmd_connect_smart" end to end on this machine: a loopback control plane (the scripted test server), the
// stand-in core started by core control, the real store in private data folders, the egress probe through
// the core's mixed inbound to a loopback probe URL, and the command's answer, log line and telemetry event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/fixture.h"
#include "api/refresh_cache.h"
#include "api/state.h"
#include "app/command_table.h"
#include "app/dispatch.h"
#include "app/fake_host.h"
#include "app/records.h"
#include "connectflow/real_drivers.h"
#include "connectflow/smart_connect.h"
#include "lkgc/active_config.h"
#include "lkgc/store.h"
#include "platform/key_protection.h"
#include "postconnect/refresh.h"
#include "secrets/secrets.h"
#include "singbox/core.h"
#include "singbox/log_ring.h"
#include "support/environment.h"
#include "support/test_server.h"
#include "telemetry/queue.h"
#include "tray/tray.h"
#include "util/files.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/timers.h"
#include "util/unix_time.h"

namespace orla::connectflow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUser = "7d0c5a3e-1b2f-4c6d-9e8a-0f1e2d3c4b5a";
constexpr const char* kLineSecret = "f1e2d3c4-b5a6-4789-8abc-def012345678";
constexpr const char* kPassword = "pw-7Hs9Kq2Lx";
constexpr const char* kLinkToken = "Tok3nQ9xLm2Pz7";
const std::string kGames = "B \u00b7 \u6e38\u620f";  // "B · 游戏"
const std::string kAccel = "B \u00b7 \u52a0\u901f";  // "B · 加速"
constexpr std::int64_t kDay = 86400;

const bool kProcessReady = test::use_memory_desktop_proxy();

// Passes each log line to a callback, on the logging thread.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    on_line_(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> on_line_;
};

class SmartConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kProcessReady);
    telemetry::reset_telemetry_queue_for_test();
    lkgc::active_config().clear();
    platform::force_key_backend_for_test(platform::KeyBackend::KeyFile);
    ASSERT_TRUE(fs::exists(test::standin_core())) << "the stand-in core is built as <bin>/sing-box";
    test::use_standin_core(folders_.path());
    test::serve_egress_probe(site_);
    // The built-in seeds refuse: the test's control plane is the only one that answers.
    override_setting_for_test("ORLA_API_SEEDS", test::refused_seeds());
    serve_subscription(config());
    sink_ = std::make_shared<CallbackSink>([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.append(line).push_back('\n');
    });
    log::add_sink(sink_);
  }

  void TearDown() override {
    // Every connect started a refresh: none may outlive the case (or reach the next case's folders).
    postconnect::settle_refreshes_for_test();
    postconnect::set_refresh_timings_for_test({});
    postconnect::set_refresh_observer_for_test({});
    log::remove_sink(sink_);
    (void)singbox::process_core().stop_singbox();
    set_drivers_for_test({});
    platform::force_key_backend_for_test(std::nullopt);
    clear_setting_overrides_for_test();
    lkgc::active_config().clear();
    telemetry::reset_telemetry_queue_for_test();
  }

  // The service's configuration: "select" over "auto" and three lines, "auto" testing them in order. Every
  // line's server is the probe site itself (a line works when its server accepts a connection).
  json config() const {
    json lines = json::array({kGames, kAccel, "C"});
    json outbounds = json::array(
        {{{"type", "selector"}, {"tag", "select"}, {"outbounds", json::array({"auto", kGames, kAccel, "C"})}},
         {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", lines}}});
    for (const auto& tag : lines) {
      outbounds.push_back({{"type", "vless"},
                           {"tag", tag},
                           {"server", "127.0.0.1"},
                           {"server_port", site_.port()},
                           {"uuid", kLineSecret},
                           {"password", kPassword}});
    }
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    return {{"outbounds", outbounds}, {"route", {{"final", "select"}}}};
  }

  // A month left on the subscription, a sliver of its traffic used.
  void serve_subscription(const json& document) {
    const std::int64_t expire = unix_now_secs() + 30 * kDay;
    control_plane_.on("GET", std::string("/sub/") + kUser,
                      test::Reply::with(200, document.dump())
                          .header("subscription-userinfo",
                                  "upload=10; download=20; total=107374182400; expire=" + std::to_string(expire)));
  }
  void refuse_subscription(int status, const std::string& message) {
    control_plane_.on("GET", std::string("/sub/") + kUser,
                      test::Reply::with(status, json{{"error", {{"message", message}}}}.dump()));
  }

  SmartConnectArgs args(std::string mode = "connect", std::optional<std::string> preferred = std::nullopt) const {
    return {control_plane_.base(), kUser, false, std::move(preferred), std::move(mode), std::nullopt, std::nullopt};
  }
  // Every entry refuses from now on, the remembered last good base included.
  void control_plane_down() { control_plane_.stop(); }

  SmartConnectResult connect(const SmartConnectArgs& a) {
    auto r = cmd_connect_smart(singbox::process_core(), api_, a);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : SmartConnectResult{};
  }

  lkgc::LkgcStore store() const { return lkgc::open_lkgc_store().value(); }
  std::optional<lkgc::LkgcFile> stored(lkgc::LkgcSlot slot) const {
    auto r = lkgc::load_lkgc_slot(store(), slot, lkgc::compute_account_hash(kUser));
    return r ? std::optional<lkgc::LkgcFile>(*r) : std::nullopt;
  }
  std::vector<telemetry::Event> telemetry_file() const {
    auto text = files::read(folders_.user_dir() / "telemetry.json");
    if (!text) return {};
    return telemetry::read_event_list(*text).value_or(std::vector<telemetry::Event>{});
  }
  // The lines the core switched its selector to, in order, as its log tells (once `count` are there).
  static std::vector<std::string> core_selects(std::size_t count) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      out.clear();
      const std::string marker = "outbound/selector[select]: selected ";
      for (const auto& line : singbox::core_log_snapshot()) {
        if (auto at = line.find(marker); at != std::string::npos) out.push_back(line.substr(at + marker.size()));
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }
  // What was logged so far; a refresh may still be logging on a worker.
  std::string log_text() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  test::DataFolders folders_;
  api::ApiState api_;  // the connects' control-plane client; TearDown settles the refreshes that use it
  test::TestServer control_plane_{test::Tls::Root1};
  test::TestServer site_{test::Tls::None};
  std::mutex log_mutex_;
  std::string log_;
  spdlog::sink_ptr sink_;
};

TEST_F(SmartConnect, OnlineConnectThroughTheCommandTable) {
  // One attempt is what this connect records; on a loaded machine an answer later than the race's stagger would
  // bring a built-in seed in as a second attempt.
  const api::test::OneEntryAtATime one_entry(api_);
  // The subscription link given at sign-in: its path goes to the control plane, its token nowhere else.
  control_plane_.on("GET", std::string("/sub/") + kLinkToken,
                    test::Reply::with(200, config().dump()).header("subscription-userinfo", "upload=1; download=2"));
  api::RefreshCache renewals;
  tray::Tray tray;
  secrets::SecretsCache secrets;
  const auto table = app::build_command_table(singbox::process_core(), api_, renewals, tray, secrets);
  testing::FakeHost host;
  app::Dispatcher dispatcher(host, table);
  const auto answer = host.call(dispatcher, "cmd_connect_smart",
                                {{"args",
                                  {{"api_base", control_plane_.base()},
                                   {"user_uuid", kUser},
                                   {"tun_mode", false},
                                   {"preferred_tag", nullptr},
                                   {"mode", "connect"},
                                   {"grace_hours", nullptr},
                                   {"sub_url", std::string("https://panel.example/sub/") + kLinkToken + "?flag=1"}}}});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(answer->json,
            R"({"connected":true,"source":"LIVE_CONFIG","tag":"auto","rescued_to_auto":false,"promoted":true,)"
            R"("in_grace":false,"offline_until":null,"lkgc_slot":null,"stage":null,"reason":null,"telemetry":)"
            R"({"connection_source":"LIVE_CONFIG","controlplane_failure_reason":null,"endpoint_attempt_count":1,)"
            R"("lkgc_age_secs":null,"offline_connection_success":false,"offline_connection_failure":false,)"
            R"("candidate_rejected":null,"pending_rejected":false}})");
  EXPECT_TRUE(singbox::process_core().is_connected());
  EXPECT_GE(site_.hits("/generate_204"), 1u);
  EXPECT_EQ(control_plane_.hits(std::string("/sub/") + kLinkToken), 1u);
  EXPECT_EQ(control_plane_.hits(std::string("/sub/") + kUser), 0u);

  const auto current = stored(lkgc::LkgcSlot::Current);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->generated_at, current->fetched_at);
  EXPECT_EQ(current->fetched_at, current->verified_at);
  EXPECT_EQ(json::parse(current->config_json), config());
  EXPECT_EQ(current->last_working_tag, "auto");
  EXPECT_EQ(current->entitlement.traffic_exhausted, false);
  ASSERT_TRUE(lkgc::active_config().get());
  EXPECT_EQ(lkgc::active_config().get()->config_json, current->config_json);

  const auto events = telemetry_file();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "connect_outcome");
  EXPECT_EQ(events[0].connection_source, "LIVE_CONFIG");
  EXPECT_EQ(events[0].stage, std::nullopt);

  const auto log = log_text();
  EXPECT_THAT(log, HasSubstr("connect flow: connected source=LiveConfig tag=auto rescued=false promoted=true "
                             "slot=None in_grace=false"));
  for (const char* secret : {kUser, kLineSecret, kPassword, kLinkToken})
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
}

TEST_F(SmartConnect, AConnectStartsTheRefreshAndAFailureDoesNot) {
  postconnect::set_refresh_timings_for_test({50ms, std::nullopt, std::nullopt});
  std::mutex mutex;
  std::vector<postconnect::RefreshOutcome> outcomes;
  std::condition_variable ended;
  postconnect::set_refresh_observer_for_test([&](postconnect::RefreshOutcome o) {
    std::lock_guard lock(mutex);
    outcomes.push_back(o);
    ended.notify_all();
  });
  ASSERT_TRUE(connect(args()).connected);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, 30s, [&] { return !outcomes.empty(); })) << log_text();
  }
  // The service's configuration, fetched again with the (absent) tag of the fresh record: it passes the
  // checks and is kept for the next connect.
  EXPECT_EQ(outcomes[0], postconnect::RefreshOutcome::PendingSaved) << log_text();
  EXPECT_EQ(control_plane_.hits(std::string("/sub/") + kUser), 2u);
  ASSERT_TRUE(stored(lkgc::LkgcSlot::Pending));
  EXPECT_EQ(stored(lkgc::LkgcSlot::Pending)->config_json, stored(lkgc::LkgcSlot::Current)->config_json);
  EXPECT_THAT(log_text(), HasSubstr("post-connect refresh: reason=connected attempt=1 outcome=PendingSaved"));

  // A connect that fails starts none: one wrongly started would still wait for its first attempt.
  postconnect::set_refresh_timings_for_test({1h, std::nullopt, std::nullopt});
  ASSERT_TRUE(singbox::process_core().stop_singbox());
  refuse_subscription(403, "账户已停用");
  EXPECT_FALSE(connect(args()).connected);
  EXPECT_EQ(runtime::pending_timers_for_test(), 0u) << "no refresh waits";
}

TEST_F(SmartConnect, ControlPlaneDownConnectsFromTheStore) {
  ASSERT_TRUE(connect(args()).promoted);
  const auto verified_at = stored(lkgc::LkgcSlot::Current)->verified_at;
  ASSERT_TRUE(singbox::process_core().stop_singbox());
  control_plane_down();

  const auto r = connect(args());
  EXPECT_TRUE(r.connected) << r.reason.value_or("");
  EXPECT_EQ(r.source, lkgc::ConnectionSource::Lkgc);
  EXPECT_EQ(r.lkgc_slot, "current");
  EXPECT_FALSE(r.promoted);
  EXPECT_FALSE(r.in_grace);
  EXPECT_EQ(r.offline_until, verified_at + 14 * kDay);  // the expiry plus the grace is later
  EXPECT_EQ(r.telemetry.controlplane_failure_reason, "connect_refused");
  EXPECT_GE(r.telemetry.endpoint_attempt_count, 1u);
  EXPECT_TRUE(r.telemetry.offline_connection_success);
  EXPECT_EQ(stored(lkgc::LkgcSlot::Current)->verified_at, verified_at);

  const auto events = telemetry_file();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].connection_source, "LKGC");
  EXPECT_EQ(events[1].controlplane_failure_reason, "connect_refused");
  EXPECT_EQ(events[1].endpoint_attempt_count, r.telemetry.endpoint_attempt_count);
}

TEST_F(SmartConnect, RefusalIsFinalAlsoOfflineAndWithAPendingRecord) {
  ASSERT_TRUE(connect(args()).connected);
  ASSERT_TRUE(singbox::process_core().stop_singbox());
  // A pending record, as the post-connect refresh keeps one.
  auto pending = *stored(lkgc::LkgcSlot::Current);
  pending.config_etag = "\"v2\"";
  ASSERT_TRUE(lkgc::write_lkgc_pending(store(), lkgc::stamp_lkgc_integrity(pending)));

  refuse_subscription(403, "账户已停用");
  const auto refused = connect(args());
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(refused.stage, "ControlPlaneRejected");
  EXPECT_EQ(refused.reason, "http 403: 账户已停用");
  EXPECT_FALSE(singbox::process_core().is_connected());

  control_plane_down();
  const auto offline = connect(args());
  EXPECT_FALSE(offline.connected);
  EXPECT_EQ(offline.stage, "EntitlementDenied");
  EXPECT_EQ(offline.reason, "revoked");
  EXPECT_FALSE(singbox::process_core().is_connected());
  EXPECT_THAT(log_text(), HasSubstr("connect flow: failed stage=EntitlementDenied reason=revoked"));
}

TEST_F(SmartConnect, DeadPreferredLineIsRescuedToAuto) {
  {
    test::ScopedEnv dead("ORLA_STANDIN_DEAD_OUTBOUNDS", json::array({kGames, kAccel}).dump());
    const auto r = connect(args("connect", kGames));
    EXPECT_TRUE(r.connected) << r.reason.value_or("");
    EXPECT_EQ(r.tag, "auto");
    EXPECT_TRUE(r.rescued_to_auto);
  }
  EXPECT_THAT(core_selects(3), ElementsAre(kGames, kAccel, "auto"));
  EXPECT_EQ(stored(lkgc::LkgcSlot::Current)->last_working_tag, "auto");
}

TEST_F(SmartConnect, OldVerificationAndAnEmptyReconnect) {
  const auto empty = connect(args("reconnect"));
  EXPECT_EQ(empty.stage, "NoLkgc");
  EXPECT_EQ(empty.reason, "no active config and no LKGC");

  ASSERT_TRUE(connect(args()).connected);
  ASSERT_TRUE(singbox::process_core().stop_singbox());
  control_plane_down();
  const auto verified_at = stored(lkgc::LkgcSlot::Current)->verified_at;
  set_drivers_for_test({{}, [verified_at] { return verified_at + 14 * kDay + 1; }});
  const auto r = connect(args());
  EXPECT_EQ(r.stage, "EntitlementDenied");
  EXPECT_EQ(r.reason, "verification_too_old");
  EXPECT_EQ(r.telemetry.lkgc_age_secs, 14 * kDay + 1);

  // After a restart (nothing active) a reconnect loads the stored record and checks it the same way.
  lkgc::active_config().clear();
  const auto reconnect = connect(args("reconnect"));
  EXPECT_EQ(reconnect.stage, "EntitlementDenied");
  EXPECT_EQ(reconnect.reason, "verification_too_old");
  EXPECT_FALSE(singbox::process_core().is_connected());
}

TEST_F(SmartConnect, ReconnectReusesTheActiveConfigurationWithoutTheControlPlane) {
  ASSERT_TRUE(connect(args()).connected);
  const auto hits = control_plane_.hits(std::string("/sub/") + kUser);
  const auto r = connect(args("reconnect"));
  EXPECT_TRUE(r.connected);
  EXPECT_EQ(r.source, lkgc::ConnectionSource::LiveConfig);
  EXPECT_EQ(r.lkgc_slot, std::nullopt);
  EXPECT_EQ(r.telemetry.connection_source, lkgc::ConnectionSource::LiveConfig);
  EXPECT_EQ(control_plane_.hits(std::string("/sub/") + kUser), hits);
  EXPECT_TRUE(singbox::process_core().is_connected());
}

// Wraps the real fetch and notes when each one begins, beside the connect outcome lines of the log.
class NotingFetch final : public SubscriptionDriver {
 public:
  NotingFetch(api::ApiState& api_state, const SmartConnectArgs& a, std::function<void()> note)
      : real_(api_state, a.api_base, a.user_uuid, a.sub_url), note_(std::move(note)) {}
  tl::expected<FetchedConfig, FetchError> driver_fetch_subscription(std::chrono::nanoseconds limit) override {
    note_();
    return real_.driver_fetch_subscription(limit);
  }

 private:
  SubscriptionFetchDriver real_;
  std::function<void()> note_;
};

TEST_F(SmartConnect, TwoConnectsStartedTogetherRunOneAfterTheOther) {
  // A slow answer: without the connect lock both fetches would be under way at once.
  control_plane_.on("GET", std::string("/sub/") + kUser, test::Reply::with(200, config().dump()).head_after(400ms));
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  // Both marks are made while the connect runs: the fetch at its start, the outcome line at its end.
  auto outcome_lines = std::make_shared<CallbackSink>([&](std::string_view line) {
    if (line.starts_with("connect flow: ")) note(std::string(line.substr(0, 23)));
  });
  log::add_sink(outcome_lines);
  set_drivers_for_test(
      {[&](const SmartConnectArgs& a) { return std::make_unique<NotingFetch>(api_, a, [&] { note("fetch"); }); }, {}});
  std::vector<SmartConnectResult> results(2);
  std::vector<std::thread> connects;
  for (auto& result : results) connects.emplace_back([&] { result = connect(args()); });
  for (auto& t : connects) t.join();
  log::remove_sink(outcome_lines);
  EXPECT_THAT(order, ElementsAre("fetch", "connect flow: connected", "fetch", "connect flow: connected"));
  for (const auto& r : results) {
    EXPECT_EQ(r.source, lkgc::ConnectionSource::LiveConfig);
    EXPECT_TRUE(r.promoted);
  }
  EXPECT_EQ(telemetry_file().size(), 2u);
}

TEST_F(SmartConnect, AFailingDecisionIsAnErrorWithoutTelemetry) {
  struct Throwing final : SubscriptionDriver {
    tl::expected<FetchedConfig, FetchError> driver_fetch_subscription(std::chrono::nanoseconds) override {
      throw std::runtime_error("out of file descriptors");
    }
  };
  set_drivers_for_test({[](const SmartConnectArgs&) { return std::make_unique<Throwing>(); }, {}});
  const auto r = cmd_connect_smart(singbox::process_core(), api_, args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connect flow panicked: out of file descriptors");
  EXPECT_TRUE(telemetry_file().empty());

  test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
  api::ApiState fresh;  // a client of a start without data folders
  EXPECT_EQ(cmd_connect_smart(singbox::process_core(), fresh, args()).error().message(), "no data dir");
}

}  // namespace
}  // namespace orla::connectflow
