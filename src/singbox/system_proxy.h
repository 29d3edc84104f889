#pragma once
// The current user's proxy settings pointed at the core's mixed inbound, and the elevated relaunch.
#include <cstdint>

#include "util/error.h"

namespace orla::singbox {

// The hosts sent direct while the proxy is on.
inline constexpr const char* kProxyBypass[] = {"<local>", "localhost", "127.0.0.1"};

// On: the desktop proxy (HTTP, HTTPS, SOCKS) at 127.0.0.1 and MIXED_PORT (2080 while it is 0). Off: mode
// "none", but only while the setting still points at that address: a proxy the user set up is left alone.
[[nodiscard]] Result<void> set_system_proxy(bool on);

// The switch-off of set_system_proxy(false) for a given port, without its log line; answers whether the
// proxy pointed at 127.0.0.1:port and was switched off.
[[nodiscard]] Result<bool> switch_system_proxy_off(std::uint16_t port);

// Starts a new instance of this program with administrator rights; the running one goes on.
[[nodiscard]] Result<void> relaunch_as_admin();

}  // namespace orla::singbox
