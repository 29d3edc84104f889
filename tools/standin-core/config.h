#pragma once
// The subset of a sing-box configuration that the stand-in core understands, read and checked once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "log.h"
#include "upstream.h"

namespace standin {

// An inbound the stand-in serves: only "mixed" (HTTP proxy and SOCKS5 on one port).
struct MixedInbound {
  std::string tag;
  std::string listen;  // an IP address; 127.0.0.1 when the configuration names none
  std::uint16_t port = 0;
};

enum class OutboundKind { direct, block, dns, selector, urltest, proxy };

struct Outbound {
  std::string tag;
  std::string type;  // as written: "vless", "selector", ...
  OutboundKind kind = OutboundKind::direct;
  std::string server;  // proxy kinds
  std::uint16_t server_port = 0;
  std::optional<Upstream> upstream;  // "socks" and "http": how the line is spoken to; other proxy kinds: none
  std::vector<std::string> members;  // groups, in order
  std::string default_member;        // selector: "default", else the first member
};

enum class Mode { rule, global, direct };

struct ClashApiOptions {
  std::string host;  // listen address; 127.0.0.1 when the controller names no host
  std::uint16_t port = 0;
  std::string secret;
  std::vector<std::string> allowed_origins;  // "access_control_allow_origin"
  bool allow_private_network = false;
  Mode default_mode = Mode::rule;
};

struct Config {
  LogOptions log;
  std::vector<MixedInbound> inbounds;
  std::vector<std::string> unsupported_inbounds;  // known sing-box types the stand-in does not serve ("tun", ...)
  std::vector<Outbound> outbounds;
  std::string final_tag;  // route.final, else the first outbound; empty: no outbound, traffic goes direct
  std::optional<ClashApiOptions> clash_api;

  [[nodiscard]] const Outbound* find(std::string_view tag) const;
};

// Reads a configuration text; the error is a one-line reason in the core's own wording.
[[nodiscard]] tl::expected<Config, std::string> parse_config(std::string_view text);
[[nodiscard]] tl::expected<Config, std::string> load_config(const std::filesystem::path& path);

[[nodiscard]] std::optional<Mode> parse_mode(std::string_view text);  // case-insensitive
[[nodiscard]] std::string_view mode_name(Mode mode);                  // "rule", "global", "direct"

}  // namespace standin
