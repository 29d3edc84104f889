#pragma once
// Records that cross the command bridge and belong to no other module: the two connect argument records and
// the client identity. Readers follow the strict record rules; writers keep the field order.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "lkgc/src/active_config.h"

namespace orla::app {

struct ConnectArgs {
  std::string config_json;
  bool tun_mode = false;
};

struct SmartConnectArgs {
  std::string api_base;
  std::string user_uuid;
  bool tun_mode = false;
  std::optional<std::string> preferred_tag;
  std::string mode;
  std::optional<std::int64_t> grace_hours;
  std::optional<std::string> sub_url;
};

// What a connect attempt reports to telemetry; written as the last member of SmartConnectResult.
struct ConnectTelemetry {
  std::optional<lkgc::ConnectionSource> connection_source;
  std::optional<std::string> controlplane_failure_reason;
  std::uint32_t endpoint_attempt_count = 0;
  std::optional<std::int64_t> lkgc_age_secs;
  bool offline_connection_success = false;
  bool offline_connection_failure = false;
  std::optional<std::string> candidate_rejected;
  bool pending_rejected = false;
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
  ConnectTelemetry telemetry;
};

[[nodiscard]] nlohmann::ordered_json write_connect_telemetry(const ConnectTelemetry& t);
[[nodiscard]] nlohmann::ordered_json write_smart_connect_result(const SmartConnectResult& r);

// Read from the value under the key `args` (an object or an array); the error is the reader's text.
[[nodiscard]] tl::expected<ConnectArgs, std::string> read_connect_args(const nlohmann::json& value);
[[nodiscard]] tl::expected<SmartConnectArgs, std::string> read_smart_connect_args(const nlohmann::json& value);

// The constant answer of "cmd_client_ident": ident, platform, version, header, update_check_timeout_ms.
[[nodiscard]] nlohmann::ordered_json client_ident();
[[nodiscard]] std::string client_ident_text();  // "<platform>/<version>", as the x-orla-client header sends it

}  // namespace orla::app
