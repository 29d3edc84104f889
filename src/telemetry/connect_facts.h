#pragma once
// What one connect attempt found out on its way, for telemetry: the connect outcome carries these facts and
// the "connect_outcome" event records them, so a fact added here reaches both.
#include <cstdint>
#include <optional>
#include <string>

namespace orla::telemetry {

struct ConnectFacts {
  std::optional<std::string> controlplane_failure_reason;
  std::uint32_t endpoint_attempt_count = 0;
  std::optional<std::int64_t> lkgc_age_secs;
  bool offline_connection_success = false;
  bool offline_connection_failure = false;
  std::optional<std::string> candidate_rejected;
  bool pending_rejected = false;
  friend bool operator==(const ConnectFacts&, const ConnectFacts&) = default;
};

}  // namespace orla::telemetry
