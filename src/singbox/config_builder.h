#pragma once
// The core's configuration as it runs here: the server's sing-box configuration with the sections the client
// owns replaced (inbounds on loopback, the client's DNS, the control API, the cache file, the log) and its
// rules trimmed to the installed rule sets. Pure functions: no file is written, nothing is started.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace orla::singbox {

// The core's own folder (its working folder), its log and its cache file.
struct CoreFiles {
  std::filesystem::path folder;
  std::filesystem::path log_output;
  std::filesystem::path cache;
};

// The core's files in the user's folder for the core (platform::core_data_dir; none when that folder is unknown).
[[nodiscard]] std::optional<CoreFiles> core_files();

struct BuildInput {
  std::string_view text;
  std::uint16_t mixed_port = 0;
  std::uint16_t control_api_port = 0;
  std::optional<std::filesystem::path> rulesets_dir;
  CoreFiles files;
  // The control API's secret ("Authorization: Bearer <secret>"), in place of any the server's text sets.
  std::string_view control_api_secret;
};

// The configuration text for system-proxy mode (mixed inbound only) and for TUN mode (TUN inbound, fake-IP
// DNS). Fails with the parser's message when the text is not one JSON object (or null).
[[nodiscard]] Result<std::string> build_sysproxy_config(const BuildInput& input);
[[nodiscard]] Result<std::string> build_tun_config(const BuildInput& input);

// Steps of the build, exposed for their tests.
void set_clash_api(nlohmann::json& document, std::uint16_t control_api_port, std::string_view secret);
[[nodiscard]] nlohmann::json build_route_rules(const nlohmann::json& document,
                                               const std::set<std::string, std::less<>>& available);

// JSON value equality as the rule insertion needs it: 1 and 1.0 differ.
[[nodiscard]] bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// Pretty JSON, two-space indentation, keys in byte order, no line break after the last brace.
[[nodiscard]] std::string print_config(const nlohmann::json& document);

// One JSON document, nesting at most 127 levels, nothing but white space after it.
[[nodiscard]] Result<nlohmann::json> parse_config(std::string_view text);

}  // namespace orla::singbox
