#pragma once
// The current user's desktop proxy settings. Which store a desktop reads depends on the desktop: GNOME and
// its relatives read GSettings ("org.gnome.system.proxy"), KDE Plasma and the programs it starts read KIO's
// configuration ("kioslaverc" in the user's configuration folder). The backend of this process writes the
// stores its desktop reads; a session with neither gets a backend that says so instead of succeeding.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace orla::platform {

struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

struct DesktopProxy {
  std::string mode;  // "none", "manual", "auto" (a script or discovery) or "environment" (KIO only)
  ProxyEndpoint http;
  ProxyEndpoint https;
  ProxyEndpoint socks;
  std::vector<std::string> ignore_hosts;
};

class ProxySettings {
 public:
  virtual ~ProxySettings() = default;

  // Manual mode: HTTP, HTTPS and SOCKS all at host:port, with `bypass` sent direct. Succeeds only once the
  // setting has taken: a store that silently dropped the write is a failure.
  [[nodiscard]] virtual Result<void> enable(const std::string& host, std::uint16_t port,
                                            const std::vector<std::string>& bypass) = 0;

  // Turns the proxy off, but only when the current manual setting points its HTTP proxy at host:port: a
  // setting the user made is left alone. Answers whether it switched the proxy off.
  [[nodiscard]] virtual Result<bool> disable_if_pointing_at(const std::string& host, std::uint16_t port) = 0;

  [[nodiscard]] virtual Result<DesktopProxy> read() = 0;

  // The stores written, "gsettings" and/or "kio"; empty when this desktop has no proxy store.
  [[nodiscard]] virtual std::vector<std::string> stores() const = 0;
};

// The proxy stores a desktop reads.
enum class ProxyStore { GSettings, Kio };

struct DesktopSession {
  std::string
      desktop_names;  // XDG_CURRENT_DESKTOP (else XDG_SESSION_DESKTOP, else DESKTOP_SESSION): "KDE", "ubuntu:GNOME"
  bool gsettings_installed = false;  // the "org.gnome.system.proxy" schema is installed
  bool kio_config_exists = false;    // the user's configuration folder holds a "kioslaverc"
};

// KDE reads KIO's configuration; GNOME, Unity, Cinnamon, MATE, Budgie and Pantheon read GSettings; any other
// desktop (or none named) gets every store that exists on the machine. A GSettings desktop without the
// schema installed, like an unknown one with neither store, gets none.
[[nodiscard]] std::vector<ProxyStore> choose_proxy_stores(const DesktopSession& session);

// The session of this process, read from its environment and its machine.
[[nodiscard]] DesktopSession current_desktop_session();

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
[[nodiscard]] std::filesystem::path user_config_dir();

// The backends, each on its own; desktop_proxy_settings() combines the ones the desktop reads.
[[nodiscard]] std::shared_ptr<ProxySettings> gsettings_proxy_settings();
// KIO's "kioslaverc" in `config_dir`; after each change, running KIO programs are told to re-read it over
// the session bus (a session without one is no error).
[[nodiscard]] std::shared_ptr<ProxySettings> kio_proxy_settings(const std::filesystem::path& config_dir);
[[nodiscard]] std::shared_ptr<ProxySettings> proxy_settings_for(const std::vector<ProxyStore>& stores,
                                                                const std::filesystem::path& config_dir);

// The backend of this process, chosen once from current_desktop_session().
[[nodiscard]] std::shared_ptr<ProxySettings> desktop_proxy_settings();

}  // namespace orla::platform
