#pragma once
// The connect decision. A normal connect prefers a fresh configuration from the control plane: fetched,
// started, proved by an egress probe and promoted to the store's current record. When it cannot be had or
// does not work, and the service did not refuse the account, the stored configuration carries the connect
// after its offline entitlement passed (pending record first, then current or previous). A refusal ends the
// connect and marks every stored record of the account revoked, so an offline connect cannot work around it.
// A reconnect reuses the configuration of the last connect, or the stored one, without the control plane.
//
// All of it runs on one worker thread, one driver call after another; no failure escapes as an exception of
// its own, every outcome is a ConnectOutcome.
#include <optional>
#include <string>
#include <string_view>

#include "connectflow/drivers.h"
#include "lkgc/active_config.h"
#include "telemetry/connect_outcome.h"

namespace orla::connectflow {

[[nodiscard]] telemetry::ConnectOutcome decide_connect(ConnectDrivers& drivers,
                                                       const telemetry::SmartConnectRequest& request);

// The stored path of a normal connect, carrying the telemetry gathered so far.
[[nodiscard]] telemetry::ConnectOutcome lkgc_fallback_connect(ConnectDrivers& drivers,
                                                              const telemetry::SmartConnectRequest& request,
                                                              telemetry::ConnectTelemetry telemetry);

[[nodiscard]] telemetry::ConnectOutcome lkgc_reconnect(ConnectDrivers& drivers,
                                                       const telemetry::SmartConnectRequest& request,
                                                       const std::optional<lkgc::ActiveConfig>& active);

// Sets revoked_at on the account's current, previous and pending records that lack it.
void mark_lkgc_revoked(ConnectDrivers& drivers, std::string_view account_hash);

// The last working line of the account's current (else previous) record.
[[nodiscard]] std::optional<std::string> load_last_working_tag(StoreDriver& store, std::string_view account_hash);

}  // namespace orla::connectflow
