#pragma once
// The client configuration the control plane hands out: the bootstrap store, the cached configuration
// ("clientcfg.json") and the readers of the keys the program uses, each with its default and limits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orla::api {

struct ApiState;

// A base the program may use: "https://", at least one character after it, no Unicode white space.
[[nodiscard]] bool is_valid_base(std::string_view text);

// Each item trimmed (Unicode white space) and stripped of every trailing "/", kept when it is a valid base;
// order kept, repeats kept.
[[nodiscard]] std::vector<std::string> collect_valid_bases(const std::vector<std::string>& items);

// The bootstrap list (BOOTSTRAP_ENDPOINTS), read from "bootstrap.json" once per state.
[[nodiscard]] std::vector<std::string> load_bootstrap_endpoints(ApiState& state);

// Replaces (or, with the scope "public", extends) the bootstrap list and writes "bootstrap.json".
void save_bootstrap_endpoints(ApiState& state, const std::vector<std::string>& bases,
                              const std::optional<std::string>& scope);

// A deep copy of the cached client configuration (CLIENT_CONFIG), read from "clientcfg.json" on demand.
[[nodiscard]] std::optional<nlohmann::json> cached_client_config(ApiState& state);

// Applies a configuration object from the control plane: bootstrap endpoints, cache and "clientcfg.json".
void apply_server_config(ApiState& state, const nlohmann::json& config);

// ---- key readers (a missing configuration is passed as null) ----

// A JSON integer of 0 or more under `key` of an object; other types (floats included) count as absent.
[[nodiscard]] std::optional<std::uint64_t> config_non_negative_int(const nlohmann::json& config, std::string_view key);
// `entry_sticky_hours`: absent or 0 gives 24 h, at most 168 h.
[[nodiscard]] std::chrono::seconds sticky_lifetime(const nlohmann::json& config);
// `entry_reprobe_minutes`: absent or 0 gives 10 min, at most 120 min.
[[nodiscard]] std::chrono::seconds reprobe_interval(const nlohmann::json& config);
// `disabled_seeds`: the text items, trimmed, trailing "/" removed.
[[nodiscard]] std::vector<std::string> disabled_seeds(const nlohmann::json& config);
// `api_connect_timeout_ms`: absent, of another type or 0 gives 5000 ms; else clamped to 1000..6000 ms.
[[nodiscard]] std::chrono::milliseconds api_connect_timeout(const nlohmann::json& config);
// `download_base` when it is a text.
[[nodiscard]] std::optional<std::string> download_base(const nlohmann::json& config);
// A boolean at a path of nested keys (for example {"n3", "upload", "desktop"}): only JSON true is true.
[[nodiscard]] bool config_flag(const nlohmann::json& config, std::initializer_list<std::string_view> path);

// `egress_probe_urls` of the cached configuration (trimmed http/https items), or the one built-in URL.
[[nodiscard]] std::vector<std::string> load_egress_probe_urls(ApiState& state);
[[nodiscard]] std::vector<std::string> egress_probe_urls(const nlohmann::json& config);

}  // namespace orla::api
