#pragma once
// The two moments recorded as telemetry events: the end of every smart connect ("connect_outcome") and the
// end of every post-connect refresh run that was not skipped ("config_refresh"). Recording never fails and
// never tells its caller anything; the events wait in the local queue for an upload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/connect_outcome.h"
#include "telemetry/event.h"

namespace orla::api {
struct ApiState;
}

namespace orla::telemetry {

struct ConnectStatus {
  std::string_view result;            // "CONNECTED", "ENTITLEMENT_DENIED", "CONFIG_ERROR", ...
  std::optional<std::string> detail;  // the failure kind's name; none after a connect
  friend bool operator==(const ConnectStatus&, const ConnectStatus&) = default;
};

[[nodiscard]] ConnectStatus connect_status_code(const ConnectOutcome& outcome);

// "lt1s", "1_3s", "3_10s", "10_30s" or "gt30s" for a duration in milliseconds.
[[nodiscard]] std::string_view elapsed_bucket(unsigned __int128 elapsed_ms);

// 32 lowercase hexadecimal digits from 16 bytes of the system's secure random source.
[[nodiscard]] std::string random_event_id();

// The client's cached configuration's "n3" → "events" → "desktop" is JSON true: the extra connect fields.
[[nodiscard]] bool n3_events_enabled(api::ApiState& api_state);

// The event a connect records; `config_json` is the configuration that carried the connection (none after a
// failure); `api_state`, the control-plane client whose configuration switches the extra fields on.
[[nodiscard]] Event connect_outcome_event(api::ApiState& api_state, const ConnectOutcome& outcome,
                                          unsigned __int128 elapsed_ms, const std::optional<std::string>& config_json);

// Builds the connect event and queues it.
void record_connect_outcome(api::ApiState& api_state, const ConnectOutcome& outcome, unsigned __int128 elapsed_ms,
                            const std::optional<std::string>& config_json);

// Queues a "config_refresh" event with the refresh's outcome and reason names.
void record_config_refresh(std::string_view outcome, std::string_view reason);

}  // namespace orla::telemetry
