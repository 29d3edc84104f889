#pragma once
// "cmd_connect_smart", the interface's connect and reconnect button: opens the store, runs the connect
// decision with the real drivers, then does the bookkeeping later connects rely on (the active configuration
// for reconnects, a masked log line, the connect telemetry event, the post-connect refresh).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "connectflow/drivers.h"
#include "telemetry/connect_outcome.h"

namespace orla::api {
struct ApiState;
}

namespace orla::singbox {
class Core;
}

namespace orla::connectflow {

struct SmartConnectArgs {
  std::string api_base;
  std::string user_uuid;
  bool tun_mode = false;
  std::optional<std::string> preferred_tag;  // none: automatic
  std::string mode;                          // "connect" or "reconnect"
  std::optional<std::int64_t> grace_hours;
  std::optional<std::string> sub_url;
};

// The answer of "cmd_connect_smart".
struct SmartConnectResult {
  bool connected = false;
  std::optional<lkgc::ConnectionSource> source;
  std::optional<std::string> tag;
  bool rescued_to_auto = false;
  bool promoted = false;
  bool in_grace = false;
  std::optional<std::int64_t> offline_until;
  std::optional<std::string> lkgc_slot;
  std::optional<std::string> stage;
  std::optional<std::string> reason;
  telemetry::ConnectTelemetry telemetry;
};

inline constexpr std::int64_t kDefaultGraceSecs = 72 * 3600;
inline constexpr std::int64_t kMaxOfflineSecs = 14 * 24 * 3600;

// grace_hours × 3600 when that is above 0 and at most 14 days, else 72 hours.
[[nodiscard]] std::int64_t grace_secs_for(const std::optional<std::int64_t>& grace_hours);

[[nodiscard]] telemetry::SmartConnectRequest make_connect_request(const SmartConnectArgs& args,
                                                                  std::string client_version);

// "connected source=LiveConfig tag=auto rescued=false promoted=true slot=None in_grace=false" or
// "failed stage=NoLkgc reason=...".
[[nodiscard]] std::string connect_outcome_text(const telemetry::ConnectOutcome& outcome);

[[nodiscard]] SmartConnectResult to_smart_connect_result(const telemetry::ConnectOutcome& outcome);

// The body of "cmd_connect_smart". A failed connect is an ordinary result; the error texts are the store
// opener's ("no data dir", "mkdir: ...", "lkgc key: ...") and "connect flow panicked: ...". Smart connects
// run one at a time: a second call waits for the first to finish.
// `core`: the core the connect starts; `api_state`: the control-plane client the configuration is fetched through.
[[nodiscard]] Result<SmartConnectResult> cmd_connect_smart(singbox::Core& core, api::ApiState& api_state,
                                                           const SmartConnectArgs& args);

#ifdef ORLA_TEST_HOOKS
// The command builds its drivers per call from its arguments; a test swaps the ones it cannot reach by them.
// Replaces drivers of the next connects; an empty member keeps the real one.
struct TestDrivers {
  std::function<std::unique_ptr<SubscriptionDriver>(const SmartConnectArgs&)> subscription;
  std::function<std::int64_t()> clock;
};
void set_drivers_for_test(TestDrivers drivers);
#endif

}  // namespace orla::connectflow
