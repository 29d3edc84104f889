#pragma once
// What passes between the smart-connect command, the connect decision and connect telemetry: the request the
// command hands to the decision, the outcome it gets back with its failure kinds, and the telemetry facts
// gathered on the way.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lkgc/active_config.h"
#include "lkgc/store.h"
#include "telemetry/connect_facts.h"

namespace orla::telemetry {

struct SmartConnectRequest {
  std::string account_hash;
  std::string client_version;
  std::optional<std::string> preferred_tag;
  std::chrono::nanoseconds fetch_time_limit{std::chrono::seconds(20)};
  std::int64_t grace_secs = 0;        // after the subscription's expiry
  std::int64_t max_offline_secs = 0;  // after the last verification by the control plane
  std::uint32_t preferred_probe_attempts = 1;
};

// In this order (the byte value is the telemetry's and the interface's).
enum class FailureKind : std::uint8_t {
  ControlPlaneRejected,
  NoLkgc,
  LkgcUnusable,
  EntitlementDenied,
  CoreStart,
  NoNodeReachable,
};

// The variant name ("ControlPlaneRejected", ...): the "stage" the interface and telemetry show.
[[nodiscard]] std::string_view failure_kind_name(FailureKind kind);

// The connect facts and the source that served the connection (none: nothing did).
struct ConnectTelemetry : ConnectFacts {
  std::optional<lkgc::ConnectionSource> connection_source;
  friend bool operator==(const ConnectTelemetry&, const ConnectTelemetry&) = default;
};

struct Connected {
  std::optional<std::int64_t> offline_until;  // a connect from the store only
  std::string tag;
  lkgc::ConnectionSource source = lkgc::ConnectionSource::LiveConfig;
  bool rescued = false;
  bool promoted = false;
  bool in_grace = false;
  std::optional<lkgc::LkgcSlot> slot;  // none: not from the store
  friend bool operator==(const Connected&, const Connected&) = default;
};

struct Failed {
  FailureKind kind = FailureKind::NoLkgc;
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};

struct ConnectOutcome {
  ConnectTelemetry telemetry;
  std::variant<Connected, Failed> result;

  [[nodiscard]] const Connected* connected() const { return std::get_if<Connected>(&result); }
  [[nodiscard]] const Failed* failed() const { return std::get_if<Failed>(&result); }
};

}  // namespace orla::telemetry
