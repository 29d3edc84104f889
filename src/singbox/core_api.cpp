/*
 * Decides whether the core's control API may be called and builds the requests that carry its
 * secret. The builders check neither the core's state nor the port's owner, so the availability
 * check has to come first.
 */
#include "singbox/core_api.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "lkgc/crypto.h"
#include "platform/port_owner.h"
#include "singbox/core.h"

namespace orla::singbox {

const std::string& core_api_secret() {
  static const std::string secret = [] {
    unsigned char bytes[32];
    lkgc::crypto::random_bytes(bytes, sizeof bytes);
    std::string hex;
    hex.reserve(2 * sizeof bytes);
    // Zero padding keeps two digits per byte: 10 becomes "0a".
    for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
  }();
  return secret;
}

bool control_port_is_ours(std::uint16_t port) { return platform::port_held_only_by(port, ::geteuid()); }

std::optional<std::string> core_api_unavailable(const Core& core) {
  // Tested first because the port number outlives a stop.
  if (!core.is_connected()) return std::string(kNotConnected);
  const std::uint16_t port = core.clash_port();
  const auto uids = platform::listener_uids(port);
  // Must precede all_of, which is true for an empty list and would report the port as usable.
  if (uids.empty()) return std::string("clash-api not up yet");
  if (std::all_of(uids.begin(), uids.end(), [](uid_t u) { return u == ::geteuid(); })) return std::nullopt;
  return fmt::format("clash-api 端口 {} 被其他用户的程序占用", port);
}

http::Request core_api_request(const Core& core, std::string method, std::string_view path) {
  return core_api_request(core.clash_port(), std::move(method), path);
}

http::Request core_api_request(std::uint16_t port, std::string method, std::string_view path) {
  http::Request request;
  request.method = std::move(method);
  // The path is appended as given, so it must bring its leading slash.
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  request.headers = {{"authorization", "Bearer " + core_api_secret()}};
  return request;
}

}  // namespace orla::singbox
