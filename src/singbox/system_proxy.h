#pragma once
// The current user's proxy settings pointed at the core's mixed inbound, and the elevated relaunch.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace orla::singbox {

// The hosts sent direct while the proxy is on.
inline constexpr const char* kProxyBypass[] = {"<local>", "localhost", "127.0.0.1"};

// On: the desktop proxy (HTTP, HTTPS, SOCKS) at 127.0.0.1 and `mixed_port`, the core's MIXED_PORT (2080 while
// it is 0). Off: mode "none", but only while the setting still points at that address: a proxy the user set up
// is left alone.
[[nodiscard]] Result<void> set_system_proxy(bool on, std::uint16_t mixed_port);

// The switch-off of set_system_proxy(false) for a given port, without its log line; answers whether the
// proxy pointed at 127.0.0.1:port and was switched off.
[[nodiscard]] Result<bool> switch_system_proxy_off(std::uint16_t port);

// What the last switch-on did for the running core, for the page ("cmd_system_proxy_status"): a desktop
// without a proxy store, or one that dropped the write, leaves the core running and reachable only at its
// local port.
struct SystemProxyStatus {
  bool switched_on = false;  // a switch-on ran since the last switch-off
  bool applied = false;      // and the desktop's stores took it
  std::uint16_t port = 0;
  std::vector<std::string> stores;  // the stores this desktop reads: "gsettings", "kio"; none: no proxy store
  std::string error;                // why it did not take
};
[[nodiscard]] SystemProxyStatus system_proxy_status();

// Starts a new instance of this program with administrator rights; the running one goes on.
[[nodiscard]] Result<void> relaunch_as_admin();

}  // namespace orla::singbox
