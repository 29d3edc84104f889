#pragma once
// The state of the control-plane client: what it has learnt of the control plane (the client configuration,
// the bootstrap list, the sticky base, the last reprobe), what it is once per process (the device id, the
// pinned roots) and where the running core can be reached. Every call that reads or changes it takes the
// state it works on; the program keeps one per process (process_api_state()), a test makes its own.
// Each member has its own lock, held only for a short read or replace, never while another is held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/request.h"
#include "util/http.h"

namespace orla::api {

// The fetches hand each configuration they accept, with its "x-orla-path-map" and "x-orla-line-roles" values,
// to the path-measurement store.
using ConfigRevisionRecorder = std::function<void(std::string_view body, const std::optional<std::string>& path_map,
                                                  const std::optional<std::string>& line_roles)>;

struct ApiState {
  ApiState() = default;
  ApiState(const ApiState&) = delete;
  ApiState& operator=(const ApiState&) = delete;
  // Waits for the reprobes still running on the pool: they work on this state.
  ~ApiState();

  // CLIENT_CONFIG
  std::mutex config_mutex;
  std::optional<nlohmann::json> client_config;
#ifdef ORLA_TEST_HOOKS
  // Called by a read of the cached configuration between reading "clientcfg.json" (outside the lock) and
  // keeping what it read: a test applies a configuration at that very moment.
  std::function<void()> after_config_file_read;
#endif

  // BOOTSTRAP_ENDPOINTS
  std::mutex bootstrap_mutex;
  std::optional<std::vector<std::string>> bootstrap;

  // STICKY_BASE, STICKY_LOADED, LAST_REPROBE
  std::mutex sticky_mutex;
  std::optional<std::string> sticky_base;
  std::atomic<bool> sticky_loaded{false};
  std::mutex reprobe_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_reprobe;
  std::vector<std::shared_future<void>> reprobes;  // started and not yet seen to end, under reprobe_mutex

  // How a request paces its entries: its method's own policy, unless a test that must not hang on the machine's
  // speed paces them otherwise. Set before the first request and never while one runs.
  std::function<RequestPolicy(std::string_view method)> policy = policy_for;

  // Where the accepted configurations go: path measurement's revision store, which the program's start-up
  // hands over; none records nothing. Set before the first fetch and never while one runs.
  ConfigRevisionRecorder config_revision_recorder;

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

// The process's state, made on first use and never destroyed. One per process: the sticky base, the bootstrap
// list and the cached configuration are what every request of the program has learnt, and a reprobe still
// running on the pool when the program exits must not find it gone. The start-up wiring and the command table
// take it from here and hand it on to every module that talks to the control plane; tests build their own.
[[nodiscard]] ApiState& process_api_state();

}  // namespace orla::api
