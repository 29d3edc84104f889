// Which proxy stores this desktop reads, and one backend over all of them.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/proxy_settings.h"
#include "platform/proxy_settings_backends.h"

namespace orla::platform {
namespace {

namespace fs = std::filesystem;

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can have.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A session with no store: switching on says so instead of succeeding for nothing.
class NoProxyStore final : public ProxySettings {
 public:
  Result<void> enable(const std::string&, std::uint16_t, const std::vector<std::string>&) override {
    return fail("这个桌面没有系统代理设置 (GNOME 的 GSettings 和 KDE 的 kioslaverc 都没有)");
  }
  // Having nothing to switch off is an answer, not an error, unlike enable().
  Result<bool> disable_if_pointing_at(const std::string&, std::uint16_t) override { return false; }
  Result<DesktopProxy> read() override {
    DesktopProxy none;
    none.mode = "none";
    return none;
  }
  std::vector<std::string> stores() const override { return {}; }
};

// Every store gets every change; the first store's setting is the one read back.
class EveryStore final : public ProxySettings {
 public:
  // The list must not be empty, since read() takes its front; proxy_settings_for() builds this
  // class only for two or more stores.
  explicit EveryStore(std::vector<std::shared_ptr<ProxySettings>> stores) : stores_(std::move(stores)) {}

  Result<void> enable(const std::string& host, std::uint16_t port, const std::vector<std::string>& bypass) override {
    std::optional<Error> first_failure;
    // A failing store does not stop the loop: the later ones are still written, and the first
    // error is returned afterwards. An error therefore does not mean that no store changed.
    for (const auto& s : stores_)
      if (auto ok = s->enable(host, port, bypass); !ok && !first_failure) first_failure = ok.error();
    if (first_failure) return tl::unexpected(*first_failure);
    return {};
  }

  Result<bool> disable_if_pointing_at(const std::string& host, std::uint16_t port) override {
    bool switched = false;
    std::optional<Error> first_failure;
    // Each store compares its own setting with host:port, so one may switch off while another is
    // left alone; a single switch makes the answer true. A failure outweighs it: if the first
    // store switched off and the second failed, the caller gets the error.
    for (const auto& s : stores_) {
      auto off = s->disable_if_pointing_at(host, port);
      if (!off && !first_failure) first_failure = off.error();
      switched = switched || (off && *off);
    }
    if (first_failure) return tl::unexpected(*first_failure);
    return switched;
  }

  Result<DesktopProxy> read() override { return stores_.front()->read(); }

  std::vector<std::string> stores() const override {
    std::vector<std::string> names;
    for (const auto& s : stores_)
      for (auto& n : s->stores()) names.push_back(std::move(n));
    return names;
  }

 private:
  std::vector<std::shared_ptr<ProxySettings>> stores_;
};

}  // namespace

std::vector<ProxyStore> choose_proxy_stores(const DesktopSession& session) {
  static constexpr std::string_view kGSettingsDesktops[] = {"gnome", "unity",  "cinnamon",       "x-cinnamon",
                                                            "mate",  "budgie", "budgie-desktop", "pantheon"};
  bool kde = false;
  bool gnome_like = false;
  const std::string names = lower(session.desktop_names);
  // "ubuntu:GNOME", lowered, has 12 characters: the first pass takes "ubuntu" (0 to 6), the second
  // "gnome" (7 to 12), and start = 13 ends the loop. An empty string gives one empty name, which
  // matches no desktop and so counts as unknown.
  for (std::size_t start = 0; start <= names.size();) {
    auto end = names.find(':', start);
    if (end == std::string::npos) end = names.size();
    const std::string_view name = std::string_view(names).substr(start, end - start);
    kde = kde || name == "kde" || name == "plasma";
    gnome_like = gnome_like || std::find(std::begin(kGSettingsDesktops), std::end(kGSettingsDesktops), name) !=
                                   std::end(kGSettingsDesktops);
    start = end + 1;
  }
  std::vector<ProxyStore> stores;
  // KDE wins when both kinds are named. The existence of "kioslaverc" is not asked for here,
  // because the KIO backend takes a missing file as an empty one and writes it.
  if (kde) {
    stores.push_back(ProxyStore::Kio);
  } else if (gnome_like) {
    if (session.gsettings_installed) stores.push_back(ProxyStore::GSettings);
  } else {
    // The order counts: with both stores present, GSettings comes first and is the one
    // EveryStore::read() reports.
    if (session.gsettings_installed) stores.push_back(ProxyStore::GSettings);
    if (session.kio_config_exists) stores.push_back(ProxyStore::Kio);
  }
  return stores;
}

fs::path user_config_dir() {
  // An empty or relative value is passed over as if unset; only an absolute path is taken.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".config";
}

DesktopSession current_desktop_session() {
  DesktopSession session;
  // The first variable that is set and not empty wins; the later ones are not merged in.
  for (const char* variable : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
      session.desktop_names = value;
      break;
    }
  }
  session.gsettings_installed = gsettings_proxy_schema_installed();
  std::error_code ec;
  // With the error code overload, a folder that cannot be examined counts as having no file
  // instead of throwing.
  session.kio_config_exists = fs::exists(user_config_dir() / "kioslaverc", ec);
  return session;
}

std::shared_ptr<ProxySettings> proxy_settings_for(const std::vector<ProxyStore>& stores, const fs::path& config_dir) {
  std::vector<std::shared_ptr<ProxySettings>> backends;
  for (const ProxyStore store : stores)
    backends.push_back(store == ProxyStore::Kio ? kio_proxy_settings(config_dir) : gsettings_proxy_settings());
  if (backends.empty()) return std::make_shared<NoProxyStore>();
  if (backends.size() == 1) return backends.front();
  return std::make_shared<EveryStore>(std::move(backends));
}

std::shared_ptr<ProxySettings> desktop_proxy_settings() {
  // Initialised once, even when threads race to the first call; a later change of the environment
  // or the installed stores is not noticed until the process restarts.
  static const auto settings = proxy_settings_for(choose_proxy_stores(current_desktop_session()), user_config_dir());
  return settings;
}

}  // namespace orla::platform
