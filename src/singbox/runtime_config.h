#pragma once
// The configuration the local core would run, assembled from the control plane's fragment: its inbounds
// replaced by the client's own local inbounds and, when a control-API port is given, the control API pointed
// at the loopback address.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace orla::singbox {

struct RuntimeOptions {
  RuntimeOptions(std::uint16_t mixed_port, std::uint16_t control_api_port)
      : mixed_port(mixed_port), control_api_port(control_api_port) {}

  std::string listen_address = "127.0.0.1";
  std::string interface_name;
  std::uint16_t mixed_port;
  std::uint16_t control_api_port;  // 0: leave the control API alone
  bool tun = false;
};

// The TUN inbound first when the TUN flag is on, then the mixed inbound "mixed-in".
[[nodiscard]] std::vector<nlohmann::json> build_inbounds(const RuntimeOptions& options);

// The whole configuration as one compact JSON text with sorted keys. Fails on a fragment that is no JSON
// ("服务端片段不是合法 JSON: <the parser's text>") or has no outbounds.
[[nodiscard]] Result<std::string> build_runtime_config(std::string_view fragment, const RuntimeOptions& options);

}  // namespace orla::singbox
