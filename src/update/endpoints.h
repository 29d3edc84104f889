#pragma once
// Where the updater looks for updates: the plug-in configuration of this build, adjusted by the download base
// of the client configuration, and the process-wide list start-up hands to the updater.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orla::update {

// The plug-in configuration of this build: {"updater": {"endpoints": [...mirrors + "/download/latest.json"],
// "pubkey": ...}}.
[[nodiscard]] nlohmann::json plugin_config();

// Rewrites plugins["updater"]["endpoints"]: a valid https download base from the cached client configuration
// first, then the configured endpoints without repeats. Logs the new list when it differs from the old.
void adjust_updater_endpoints(nlohmann::json& plugins, const std::optional<nlohmann::json>& client_config);

// The updater's endpoints: those start-up handed over with set_updater_endpoints() (the adjusted plug-in
// configuration), else the configured ones adjusted now by the client configuration of the source start-up
// handed over with set_client_config_source() (without one, the configured ones as they are).
void set_updater_endpoints(const nlohmann::json& plugins);
void set_client_config_source(std::function<std::optional<nlohmann::json>()> source);
[[nodiscard]] std::vector<std::string> updater_endpoints();

}  // namespace orla::update
