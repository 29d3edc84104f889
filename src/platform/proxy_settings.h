#pragma once
// The current user's desktop proxy settings (on this platform: GSettings "org.gnome.system.proxy", read by
// GNOME applications, browsers and everything that follows the desktop's proxy).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace orla::platform {

struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

struct DesktopProxy {
  std::string mode;  // "none", "manual" or "auto"
  ProxyEndpoint http;
  ProxyEndpoint https;
  ProxyEndpoint socks;
  std::vector<std::string> ignore_hosts;
};

class ProxySettings {
 public:
  virtual ~ProxySettings() = default;

  // Manual mode: HTTP, HTTPS and SOCKS all at host:port, with `bypass` sent direct.
  [[nodiscard]] virtual Result<void> enable(const std::string& host, std::uint16_t port,
                                            const std::vector<std::string>& bypass) = 0;

  // Turns the proxy off, but only when the current manual setting points its HTTP proxy at host:port: a
  // setting the user made is left alone. Answers whether it switched the proxy off.
  [[nodiscard]] virtual Result<bool> disable_if_pointing_at(const std::string& host, std::uint16_t port) = 0;

  [[nodiscard]] virtual Result<DesktopProxy> read() = 0;
};

// This platform's backend.
[[nodiscard]] std::shared_ptr<ProxySettings> desktop_proxy_settings();

}  // namespace orla::platform
