#pragma once
// The recipe of every control-plane client: product headers, timeouts and the built-in roots; the device
// id it sends; and the client that reaches the control plane through the running core's local proxy.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http.h"

namespace orla::api {

struct ApiState;

inline constexpr std::string_view kCapabilities =
    "local_inbound_v1,config_revision_v1,path_observation_v1,line_roles_v1";
inline constexpr std::chrono::seconds kWholeRequestTimeout{15};

// Settings shared by every request a client makes.
struct ApiClient {
  http::Headers default_headers;
  std::chrono::milliseconds connect_timeout{5000};
  std::optional<std::chrono::milliseconds> total_timeout;
  std::vector<std::shared_ptr<const http::TrustedRoots>> extra_roots;
  std::optional<std::string> proxy;  // none: a direct connection, no system or environment proxy
  bool follow_redirects = true;

  // A request carrying this client's settings and default headers.
  [[nodiscard]] http::Request request(std::string method, std::string url) const;
};

// A direct client with the product headers, the 15 s whole-request timeout, the connect timeout from the
// client configuration and the built-in roots beside the system's.
[[nodiscard]] ApiClient api_client_builder(ApiState& state);

// The client for "tunnel+" entries: everything through "http://127.0.0.1:<mixed port>" of the running core;
// none when no core runs or its port is not known.
[[nodiscard]] std::optional<ApiClient> tunnel_client(ApiState& state);

// Core control tells the control-plane client where the running core's mixed inbound listens: the source
// answers the port while a core runs (a child or the TUN task), 0 otherwise. Without a source no core runs.
void set_core_proxy_port_source(ApiState& state, std::function<std::uint16_t()> source);
[[nodiscard]] std::uint16_t core_proxy_port(ApiState& state);

// "linux/0.5.26": the platform word and the program version.
[[nodiscard]] std::string client_ident();
// A header value is refused when a byte is below 0x20 (tab excepted) or is 0x7F.
[[nodiscard]] bool header_value_ok(std::string_view value);

// DEVICE_ID: the canonical lower-case UUID this installation sends, set once per state (the program has one).
[[nodiscard]] std::string device_id(ApiState& state);
// The id kept in `dir`/"install_id", replaced through "install_id.tmp" when missing or invalid.
[[nodiscard]] std::string load_install_id(const std::filesystem::path& dir);
// The canonical form of a hyphenated UUID (either case, blanks around it trimmed), none when invalid or nil.
[[nodiscard]] std::optional<std::string> canonical_uuid(std::string_view text);
[[nodiscard]] std::string random_uuid_v4();

// PINNED_CA: the usable built-in roots, parsed once per state.
[[nodiscard]] std::vector<std::shared_ptr<const http::TrustedRoots>> pinned_ca(ApiState& state);
// The roots among `pems` that parse, in order (the body of the one-time initialiser).
[[nodiscard]] std::vector<std::shared_ptr<const http::TrustedRoots>> init_pinned_ca(
    const std::vector<std::string_view>& pems);

}  // namespace orla::api
