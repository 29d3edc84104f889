#pragma once
// Records that cross the command bridge and belong to no other module: the two connect argument records and
// the client identity. Readers follow the strict record rules; writers keep the field order.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "connectflow/smart_connect.h"
#include "telemetry/connect_outcome.h"

namespace orla::app {

struct ConnectArgs {
  std::string config_json;
  bool tun_mode = false;
};

// The smart-connect records belong to the smart connect; the bridge reads and writes them here.
using connectflow::SmartConnectArgs;
using connectflow::SmartConnectResult;
using telemetry::ConnectTelemetry;

[[nodiscard]] nlohmann::ordered_json write_connect_telemetry(const ConnectTelemetry& t);
[[nodiscard]] nlohmann::ordered_json write_smart_connect_result(const SmartConnectResult& r);

// Read from the value under the key `args` (an object or an array); the error is the reader's text, kept as a
// text because the argument refusal quotes it whole.
[[nodiscard]] tl::expected<ConnectArgs, std::string> read_connect_args(const nlohmann::json& value);
[[nodiscard]] tl::expected<SmartConnectArgs, std::string> read_smart_connect_args(const nlohmann::json& value);

// The constant answer of "cmd_client_ident": ident, platform, version, header, update_check_timeout_ms.
[[nodiscard]] nlohmann::ordered_json client_ident();
[[nodiscard]] std::string client_ident_text();  // "<platform>/<version>", as the x-orla-client header sends it

}  // namespace orla::app
