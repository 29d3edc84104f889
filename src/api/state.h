#pragma once
// Process-wide state of the control-plane client, in one place so that a test can return to a fresh process.
// Each member has its own lock, held only for a short read or replace, never while another is held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/http.h"

namespace orla::api {

struct ApiState {
  // CLIENT_CONFIG
  std::mutex config_mutex;
  std::optional<nlohmann::json> client_config;

  // BOOTSTRAP_ENDPOINTS
  std::mutex bootstrap_mutex;
  std::optional<std::vector<std::string>> bootstrap;

  // STICKY_BASE, STICKY_LOADED, LAST_REPROBE
  std::mutex sticky_mutex;
  std::optional<std::string> sticky_base;
  std::atomic<bool> sticky_loaded{false};
  std::mutex reprobe_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_reprobe;

  // DEVICE_ID and PINNED_CA: set once on first use.
  std::mutex device_mutex;
  std::optional<std::string> device_id;
  std::mutex pinned_mutex;
  std::optional<std::vector<std::shared_ptr<const http::TrustedRoots>>> pinned_ca;

  // Sources owned by core control (set at start-up).
  std::mutex sources_mutex;
  std::function<std::uint16_t()> core_proxy_port;
  std::function<std::optional<std::filesystem::path>()> rulesets_dir;
};

ApiState& state();

#ifdef ORLA_TEST_HOOKS
// The client's state is one per process, read by every account command without an owner passed in: a test
// starts it over as a restart would.
// Forgets every process-wide value (as a restart would), the data folders' legacy move included; the hook
// sources stay.
void reset_state_for_test();
#endif

}  // namespace orla::api
