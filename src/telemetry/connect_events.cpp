/*
 * Builds the telemetry events for connect attempts and configuration refreshes and pushes them
 * onto the queue. Both kinds start from the same basic fields. A connect event then takes over the
 * facts gathered in the outcome and, only while the n3 flag is on, gains an id, a coarse result, a
 * time bucket and a configuration hash. connect_outcome_event builds without queueing; the two
 * record functions queue.
 */
#include "telemetry/connect_events.h"

#include <array>

#include <openssl/rand.h>

#include "api/client_config.h"
#include "n3/revision.h"
#include "telemetry/queue.h"
#include "util/settings.h"
#include "util/unix_time.h"

namespace orla::telemetry {
namespace {

// Fields every event carries: when, which build, which platform.
Event event_of_kind(std::string kind) {
  Event e;
  e.kind = std::move(kind);
  e.at = static_cast<std::uint64_t>(unix_now_secs());
  e.client_version = ORLA_SETTING(ORLA_VERSION);
  e.platform = ORLA_SETTING(ORLA_PLATFORM);
  return e;
}

}  // namespace

ConnectStatus connect_status_code(const ConnectOutcome& outcome) {
  const auto* failed = outcome.failed();
  if (failed == nullptr) return {"CONNECTED", std::nullopt};
  // The result for NoNodeReachable, and also for a kind the switch does not name.
  std::string_view result = "EXIT_UNREACHABLE";
  switch (failed->kind) {
    case FailureKind::ControlPlaneRejected:
    case FailureKind::EntitlementDenied:
      result = "ENTITLEMENT_DENIED";
      break;
    case FailureKind::NoLkgc:
    case FailureKind::LkgcUnusable:
      result = "CONFIG_ERROR";
      break;
    case FailureKind::CoreStart:
      result = "CORE_START_ERROR";
      break;
    case FailureKind::NoNodeReachable:
      break;
  }
  // The detail keeps what the coarse code merges: NoLkgc and LkgcUnusable are both CONFIG_ERROR
  // but differ here.
  return {result, std::string(failure_kind_name(failed->kind))};
}

// Each limit belongs to the bucket above it: 999 gives "lt1s", 1000 gives "1_3s" and 30000 gives
// "gt30s".
std::string_view elapsed_bucket(unsigned __int128 elapsed_ms) {
  if (elapsed_ms < 1000) return "lt1s";
  if (elapsed_ms < 3000) return "1_3s";
  if (elapsed_ms < 10000) return "3_10s";
  if (elapsed_ms < 30000) return "10_30s";
  return "gt30s";
}

// Sixteen random bytes become 32 lowercase hex digits, high half first: 0x3f is written "3f".
std::string random_event_id() {
  std::array<unsigned char, 16> bytes{};
  (void)RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));  // fails only without any entropy source
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

bool n3_events_enabled(api::ApiState& api_state) {
  const auto config = api::cached_client_config(api_state);
  // Without a cached client configuration the answer is false, so the additional fields stay off
  // until one is there.
  return config && api::config_flag(*config, {"n3", "events", "desktop"});
}

Event connect_outcome_event(api::ApiState& api_state, const ConnectOutcome& outcome, unsigned __int128 elapsed_ms,
                            const std::optional<std::string>& config_json) {
  const auto& t = outcome.telemetry;
  Event e = event_of_kind("connect_outcome");
  // Assigns only the ConnectFacts part of the event, so members declared by Event itself keep
  // their values. It comes first so that it cannot overwrite what the lines below set.
  static_cast<ConnectFacts&>(e) = t;
  if (t.connection_source) e.connection_source = std::string(lkgc::connection_source_text(*t.connection_source));
  // Set for a failed attempt only; after a success the stage stays as the facts left it.
  if (const auto* failed = outcome.failed()) e.stage = std::string(failure_kind_name(failed->kind));

  // With the flag off these fields are not touched and no random id is drawn.
  if (n3_events_enabled(api_state)) {
    auto status = connect_status_code(outcome);
    e.event_id = random_event_id();
    e.result = std::string(status.result);
    e.platform_detail = std::move(status.detail);
    e.elapsed_bucket = std::string(elapsed_bucket(elapsed_ms));
    // The event gets a hash of the configuration, not its text; without a configuration the field
    // is left alone.
    if (config_json) e.config_revision = n3::config_revision_hash(*config_json);
  }
  return e;
}

void record_connect_outcome(api::ApiState& api_state, const ConnectOutcome& outcome, unsigned __int128 elapsed_ms,
                            const std::optional<std::string>& config_json) {
  push_telemetry_event(connect_outcome_event(api_state, outcome, elapsed_ms, config_json));
}

void record_config_refresh(std::string_view outcome, std::string_view reason) {
  Event e = event_of_kind("config_refresh");
  // The views are copied into the event, so the caller's text need not outlive the call.
  e.refresh_outcome = std::string(outcome);
  e.refresh_reason = std::string(reason);
  push_telemetry_event(std::move(e));
}

}  // namespace orla::telemetry
