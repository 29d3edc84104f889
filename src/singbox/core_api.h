#pragma once
// The core's local control API (Clash-compatible, on 127.0.0.1 and CLASH_PORT, which also serves the
// observation endpoints) as the back end calls it. Any program on the machine can reach that port, so the API
// takes a secret made anew for every launch of the program: the configuration builder writes it into the
// core's configuration, every caller sends it as "Authorization: Bearer <secret>", and the shell hands it to
// the interface, which calls the API itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/http.h"

namespace orla::singbox {

class Core;

// This launch's secret: 32 bytes of the secure random source as 64 lowercase hexadecimal digits, made on first
// use and the same for the rest of the process.
[[nodiscard]] const std::string& core_api_secret();

inline constexpr std::string_view kNotConnected = "未连接";

// The secret goes only to a core of this program: the reason no request may be sent now, or none when a core
// of this program runs (a child, or the TUN core) and its control port is held by this user's programs alone.
// "未连接" while no core runs; "clash-api not up yet" while nothing listens on the port; a text naming the
// port while another user's program holds it.
[[nodiscard]] std::optional<std::string> core_api_unavailable(const Core& core);

// The control port is held by this user's programs alone (`port`: the port to look at).
[[nodiscard]] bool control_port_is_ours(std::uint16_t port);

// A request to the control API: `method` on "http://127.0.0.1:<CLASH_PORT><path>", direct (never through a
// proxy), with the secret. Time limits are the caller's; the caller checks core_api_unavailable() first.
[[nodiscard]] http::Request core_api_request(const Core& core, std::string method, std::string_view path);
// The same for the control API on `port` (a start checks the port it chose before it is the core's).
[[nodiscard]] http::Request core_api_request(std::uint16_t port, std::string method, std::string_view path);

}  // namespace orla::singbox
