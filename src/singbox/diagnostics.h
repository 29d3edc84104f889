#pragma once
// Connectivity diagnostics: three probes through the running core's mixed inbound used as an HTTP proxy
// ("cmd_test_proxy", "cmd_probe_site", "cmd_exit_ip"), a plain TCP connect to a node ("cmd_ping_node") and a
// request to the control plane ("cmd_ping_api"). None checks beforehand whether the core runs, none logs,
// writes or keeps anything between calls; every outcome but ping_node's errors is a record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace orla::api {
struct ApiState;
}

namespace orla::singbox {

struct TestProxyResult {
  std::uint16_t code = 0;        // status of the last answer of the last attempt; 0 without one
  std::uint64_t latency_ms = 0;  // from the start of the last attempt
  bool ok = false;
  std::optional<std::string> reason;
  bool singbox_alive = false;
  // {"code","latency_ms","ok","reason"?,"singbox_alive"}: no reason key when there is none.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct ProbeSiteResult {
  bool ok = false;
  std::uint16_t status = 0;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> reason;
  // {"ok","status","latency_ms","reason"?}, in this order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The egress probe: does traffic sent into a local proxy come out through the line the core has selected?
struct ProbeResult {
  std::uint64_t elapsed_ms = 0;        // from the start of the whole probe to the reported answer or failure
  std::uint16_t status = 0;            // of the reported answer; 0 without one
  std::optional<std::string> message;  // a failure text for a person; none when an answer came
};

// GETs the first three egress probe URLs in turn through `proxy_url` ("http://127.0.0.1:<port>"), each a
// fresh transfer with a limit for its head (the build setting ORLA_EGRESS_PROBE_TIMEOUT_MS, 5 s in the product;
// the body is never read), and stops at the first 2xx answer; otherwise the outcome of the last URL tried.
// Never fails as such. The URLs are those of the client configuration `api_state` holds.
[[nodiscard]] ProbeResult proxy_connectivity_test(api::ApiState& api_state, std::string_view proxy_url);

[[nodiscard]] TestProxyResult cmd_test_proxy(api::ApiState& api_state);
[[nodiscard]] ProbeSiteResult cmd_probe_site(std::string_view url);
// null, or [address, location] (the location the empty text when the page names none).
[[nodiscard]] nlohmann::json cmd_exit_ip();
// The address and location lines of a trace page: null when no "ip=" line holds a value.
[[nodiscard]] nlohmann::json parse_trace(std::string_view text);

// A TCP connect to host:port (first resolved address, 3 s limit), closed at once; the milliseconds it took.
[[nodiscard]] Result<std::uint32_t> ping_node_probe(const std::string& host, std::uint16_t port);
// ping_node_probe on the runtime's blocking pool.
[[nodiscard]] Result<std::uint32_t> cmd_ping_node(const std::string& host, std::uint16_t port);
// Through the control-plane client `api_state`.
[[nodiscard]] ProbeSiteResult cmd_ping_api(api::ApiState& api_state, const std::string& api_base);

#ifdef ORLA_TEST_HOOKS
// The probes are free commands without an owner object; the pause is their only timing a test replaces.
// Takes the place of the pause between attempts of cmd_test_proxy, which it is handed (2 s); an empty
// function restores the sleep.
void set_test_proxy_pause_for_test(std::function<void(std::chrono::milliseconds)> pause);
#endif

}  // namespace orla::singbox
