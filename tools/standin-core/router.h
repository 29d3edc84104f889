#pragma once
// Where a connection goes: the mode, the group selections, and dialing through an outbound.
//
// A "socks" (SOCKS5) or "http" (CONNECT, without TLS) outbound really carries the connection: the stand-in
// connects to the line's "server" and "server_port" and asks the line to connect to the destination, so the
// traffic flows through the line and ends with it. The stand-in speaks no other proxy protocol: an outbound of
// another proxy type (vless, vmess, trojan, shadowsocks, hysteria2, ...) counts as a working line when its
// server accepts a TCP connection; such a line then connects directly to the destination, a failing line
// fails the request. "direct" connects directly, "block" (and "dns") refuse, a "selector" delegates to its
// selected member and a "urltest" group to its first member that works. Route rules are not evaluated: in
// rule and global mode every connection takes the route's "final" outbound (else the first outbound), in
// direct mode every connection goes directly.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "config.h"
#include "net.h"
#include "observation.h"

namespace standin {

// Bytes the proxy moved since start: up is client to destination, down the way back.
struct Traffic {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

struct Dialed {
  std::optional<tcp::socket> socket;  // set on success
  std::string line;                   // the leaf outbound that carried or refused it; empty when direct by mode
  bool blocked = false;               // refused by a "block" outbound
  ProbeOutcome outcome = ProbeOutcome::unknown;
  std::string error;
  int delay_ms = 0;   // time to the connected destination
  std::string early;  // bytes of the destination that arrived with the line's answer, for the client
};

class Router {
 public:
  static constexpr Millis kConnectTimeout = 5s;

  Router(const Config& config, Mode mode) : config_(config), mode_(mode) {}

  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] Mode mode() const { return mode_; }
  void set_mode(Mode mode) { mode_ = mode; }

  // The current member of a group (its default until something changes it).
  [[nodiscard]] std::string now(const Outbound& group) const;
  // The leaf that `tag` leads to through the groups' current members, without touching the network.
  [[nodiscard]] std::string leaf_of(std::string_view tag) const;

  enum class SelectResult { ok, unknown_group, not_selector, unknown_member };
  SelectResult select(std::string_view group, std::string_view member);
  // A delay test found `member` to be the first working member of the urltest `group`.
  void set_urltest_now(std::string_view group, std::string_view member) { current_[std::string(group)] = member; }

  // Lines a test declared dead: they fail as a line whose server refuses, whatever their server does.
  void set_dead_lines(std::set<std::string, std::less<>> tags) { dead_ = std::move(tags); }

  // The outbound a proxied connection starts at; empty in direct mode or without outbounds.
  [[nodiscard]] std::string entry_tag() const { return mode_ == Mode::direct ? std::string() : config_.final_tag; }

  // Connects to host:port through the outbound `tag` (directly when `tag` is empty).
  asio::awaitable<Dialed> dial(std::string tag, std::string host, std::uint16_t port);

 private:
  asio::awaitable<const Outbound*> pick_line(const Outbound& outbound);
  asio::awaitable<bool> line_works(const Outbound& leaf);
  // Connects to the line `leaf`. A "socks" or "http" line is then asked to connect to host:port and the
  // answer holds the connection or the failure; for another line the answer is empty once its server accepted.
  asio::awaitable<Dialed> via_line(const Outbound& leaf, std::string host, std::uint16_t port,
                                   std::chrono::steady_clock::time_point start);
  asio::awaitable<Dialed> through_line(const Outbound& leaf, tcp::socket server, std::string host, std::uint16_t port,
                                       std::chrono::steady_clock::time_point start);

  const Config& config_;
  Mode mode_;
  std::map<std::string, std::string, std::less<>> current_;  // group tag -> member
  std::set<std::string, std::less<>> dead_;
};

// The test switch that marks lines dead: the environment variable ORLA_STANDIN_DEAD_OUTBOUNDS holding a JSON
// array of outbound tags, read when the core starts. Without it, or when it is not such an array, no line is
// marked (the error says why).
inline constexpr const char* kDeadOutboundsVariable = "ORLA_STANDIN_DEAD_OUTBOUNDS";
[[nodiscard]] tl::expected<std::set<std::string, std::less<>>, std::string> parse_dead_lines(std::string_view text);

}  // namespace standin
