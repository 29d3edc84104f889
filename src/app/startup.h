#pragma once
// The start-up steps every entry point shares (the window's and orlactl's), in their order.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/log.h"

namespace orla::app {

// Step 1 and 2 of start-up: logging (filter from RUST_LOG, else "info,orlanet_lib=debug"), then the one-time
// move of legacy data files into the per-user data folder; then switches off a desktop proxy that a killed
// earlier run left pointing at its dead core; also connects the modules that meet only here (the
// control-plane client's route through the running core). Returns false when logging was installed already.
bool init_process(log::Sink sink);

// The plug-in configuration of this build: {"updater": {"endpoints": [...mirrors + "/download/latest.json"],
// "pubkey": ...}}.
[[nodiscard]] nlohmann::json plugin_config();

// Rewrites plugins["updater"]["endpoints"]: a valid https download base from the cached client configuration
// first, then the configured endpoints without repeats. Logs the new list when it differs from the old.
void adjust_updater_endpoints(nlohmann::json& plugins, const std::optional<nlohmann::json>& client_config);

// The updater's endpoints: those start-up handed over with set_updater_endpoints() (the adjusted plug-in
// configuration), else the configured ones adjusted now.
void set_updater_endpoints(const nlohmann::json& plugins);
[[nodiscard]] std::vector<std::string> updater_endpoints();

}  // namespace orla::app
