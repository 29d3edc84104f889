/*
 * Runs one smart connect from its arguments to the interface's result. The command opens the
 * store, builds the request and lets run_decision choose between a full connect and a reconnect.
 * The outcome then drives the bookkeeping: log line and telemetry for success and failure alike,
 * active configuration and refresh only for success. A store that does not open, or an exception
 * thrown by the decision, returns an error before any of that bookkeeping.
 */
#include "connectflow/smart_connect.h"

#include <chrono>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "connectflow/decision.h"
#include "connectflow/real_drivers.h"
#include "postconnect/refresh.h"
#include "telemetry/connect_events.h"
#include "util/log.h"
#include "util/redact.h"
#include "util/settings.h"

namespace orla::connectflow {
namespace {

// One smart connect at a time in this process: the core start refuses to overlap with another start, and
// two promotions at once would rotate each other's record out of the store.
std::mutex& connect_lock() {
  // A function-local static is built on the first call, and the language makes that initialisation
  // thread-safe.
  static std::mutex m;
  return m;
}

#ifdef ORLA_TEST_HOOKS
std::mutex g_test_drivers_mutex;
TestDrivers g_test_drivers;

// Hands out a copy, so the caller runs the test functions without holding the mutex and a later
// replacement cannot change them during the call.
TestDrivers test_drivers() {
  std::lock_guard lock(g_test_drivers_mutex);
  return g_test_drivers;
}

class TestClock final : public UnixClock {
 public:
  explicit TestClock(std::function<std::int64_t()> now) : now_(std::move(now)) {}
  std::int64_t now_unix_secs() override { return now_(); }

 private:
  std::function<std::int64_t()> now_;
};
#endif

std::unique_ptr<SubscriptionDriver> subscription_driver_for(api::ApiState& api_state, const SmartConnectArgs& args) {
#ifdef ORLA_TEST_HOOKS
  // An empty std::function tests false, so an unset member falls through to the real driver.
  if (auto make = test_drivers().subscription) return make(args);
#endif
  return std::make_unique<SubscriptionFetchDriver>(api_state, args.api_base, args.user_uuid, args.sub_url);
}

std::unique_ptr<UnixClock> clock_for() {
#ifdef ORLA_TEST_HOOKS
  if (auto now = test_drivers().clock) return std::make_unique<TestClock>(std::move(now));
#endif
  return std::make_unique<SystemClock>();
}

std::string slot_debug(const std::optional<lkgc::LkgcSlot>& slot) {
  if (!slot) return "None";
  switch (*slot) {
    case lkgc::LkgcSlot::Current:
      return "Some(Current)";
    case lkgc::LkgcSlot::Previous:
      return "Some(Previous)";
    case lkgc::LkgcSlot::Pending:
      break;
  }
  return "Some(Pending)";
}

// The drivers are built anew for each call and destroyed on return, so the decision must not keep
// hold of them.
telemetry::ConnectOutcome run_decision(singbox::Core& core, api::ApiState& api_state, const SmartConnectArgs& args,
                                       const lkgc::LkgcStore& store, const telemetry::SmartConnectRequest& request) {
  LkgcStoreDriver store_driver(store);
  auto subscription = subscription_driver_for(api_state, args);
  CoreDriver core_driver(core, api_state, args.tun_mode);
  auto clock = clock_for();
  ConnectDrivers drivers{store_driver, *subscription, core_driver, *clock};
  // Only the exact text "reconnect" takes this path; any other mode, an empty one included, runs
  // the full decision. The active configuration is passed as a copy and is none until a connect
  // has set it.
  if (args.mode == "reconnect") return lkgc_reconnect(drivers, request, lkgc::active_config().get());
  return decide_connect(drivers, request);
}

}  // namespace

std::int64_t grace_secs_for(const std::optional<std::int64_t>& grace_hours) {
  // The limit is compared in hours before multiplying, so a huge value cannot overflow. The bound
  // is 1209600 / 3600 = 336: 336 hours are accepted, while 337 falls back to the default of 72
  // hours and is not cut down to the maximum.
  if (!grace_hours || *grace_hours <= 0 || *grace_hours > kMaxOfflineSecs / 3600) return kDefaultGraceSecs;
  return *grace_hours * 3600;
}

telemetry::SmartConnectRequest make_connect_request(const SmartConnectArgs& args, std::string client_version) {
  telemetry::SmartConnectRequest r;
  // The store is searched by this hash, both by the decision and by the read-back after a connect,
  // so both must use the same request.
  r.account_hash = lkgc::compute_account_hash(args.user_uuid);
  r.client_version = std::move(client_version);
  r.preferred_tag = args.preferred_tag;
  r.fetch_time_limit = std::chrono::seconds(20);
  r.grace_secs = grace_secs_for(args.grace_hours);
  r.max_offline_secs = kMaxOfflineSecs;
  r.preferred_probe_attempts = 2;
  return r;
}

std::string connect_outcome_text(const telemetry::ConnectOutcome& outcome) {
  if (const auto* failed = outcome.failed())
    return fmt::format("failed stage={} reason={}", telemetry::failure_kind_name(failed->kind), failed->message);
  // Relies on an outcome that has not failed being a connected one; the pointer is not checked.
  const auto& c = *outcome.connected();
  return fmt::format("connected source={} tag={} rescued={} promoted={} slot={} in_grace={}",
                     lkgc::connection_source_debug_name(c.source), c.tag, c.rescued, c.promoted, slot_debug(c.slot),
                     c.in_grace);
}

// Fills either stage and reason or the connection fields, so the optional members of the other
// group stay empty. The telemetry is copied in both cases.
SmartConnectResult to_smart_connect_result(const telemetry::ConnectOutcome& outcome) {
  SmartConnectResult r;
  r.telemetry = outcome.telemetry;
  if (const auto* failed = outcome.failed()) {
    r.stage = std::string(telemetry::failure_kind_name(failed->kind));
    r.reason = failed->message;
    return r;
  }
  const auto& c = *outcome.connected();
  r.connected = true;
  r.source = c.source;
  r.tag = c.tag;
  r.rescued_to_auto = c.rescued;
  r.promoted = c.promoted;
  r.in_grace = c.in_grace;
  r.offline_until = c.offline_until;
  if (c.slot) r.lkgc_slot = std::string(lkgc::slot_name(*c.slot));
  return r;
}

Result<SmartConnectResult> cmd_connect_smart(singbox::Core& core, api::ApiState& api_state,
                                             const SmartConnectArgs& args) {
  // Held until the function returns, so the active configuration and the telemetry of one connect
  // are settled before the next one starts its decision.
  std::lock_guard serial(connect_lock());
  auto store = lkgc::open_lkgc_store();
  if (!store) return tl::unexpected(store.error());
  const auto request = make_connect_request(args, ORLA_SETTING(ORLA_VERSION));

  // This task is the decision's worker: the drivers block it, never a job queued behind it on the pool.
  const auto start = std::chrono::steady_clock::now();
  // Filled inside the try block. Both handlers return, so the dereference after them always finds
  // a value.
  std::optional<telemetry::ConnectOutcome> decided;
  try {
    decided = run_decision(core, api_state, args, *store, request);
  } catch (const std::exception& e) {
    return fail(fmt::format("connect flow panicked: {}", e.what()));
  } catch (...) {
    return fail("connect flow panicked: unknown exception");
  }
  const telemetry::ConnectOutcome& outcome = *decided;
  // Covers the decision alone, not the wait for the lock or the opening of the store. The steady
  // clock keeps a change of the system time out of the result.
  const auto elapsed_ms = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

  // The configuration of this connect, as the store now holds it: what a reconnect reuses.
  std::optional<std::string> config_json;
  // If the store does not reopen or the record does not load, the connect still counts as
  // successful: config_json stays none and the active configuration keeps its earlier content.
  if (const auto* connected = outcome.connected()) {
    if (auto reopened = lkgc::open_lkgc_store()) {
      if (auto stored = lkgc::load_lkgc_current_or_previous(*reopened, request.account_hash)) {
        config_json = stored->first.config_json;
        lkgc::active_config().set({*config_json, connected->source});
      }
    }
  }

  const auto logger = log::get("orlanet_lib::connectflow");
  // The level is tested first so that the text is not built and masked when info lines are off.
  if (logger->should_log(spdlog::level::info))
    logger->info("connect flow: {}", util::redact_secrets(connect_outcome_text(outcome)));
  telemetry::record_connect_outcome(api_state, outcome, elapsed_ms, config_json);
  if (outcome.connected())
    postconnect::start_post_connect_refresh(api_state, {args.api_base, args.user_uuid, args.sub_url});
  return to_smart_connect_result(outcome);
}

#ifdef ORLA_TEST_HOOKS
void set_drivers_for_test(TestDrivers drivers) {
  std::lock_guard lock(g_test_drivers_mutex);
  g_test_drivers = std::move(drivers);
}
#endif

}  // namespace orla::connectflow
