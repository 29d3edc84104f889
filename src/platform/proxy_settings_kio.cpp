// KDE's proxy store: the "Proxy Settings" group of "kioslaverc", the key file KIO reads. The file is edited
// line by line, as a text: every other group, key, comment and blank line stays byte for byte, which a key
// file library that parses and prints the whole file would not promise (KConfig's markers like "[$i]").
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/proxy_settings.h"
#include "util/files.h"
#include "util/log.h"

namespace orla::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGroup = "Proxy Settings";

// KIO's ProxyType values.
constexpr std::string_view kNoProxy = "0";
constexpr std::string_view kManualProxy = "1";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// The file as lines without their line feeds; `ends_with_newline` keeps the last one's as it was.
struct KeyFileText {
  std::vector<std::string> lines;
  bool ends_with_newline = true;

  static KeyFileText parse(std::string_view text) {
    KeyFileText out;
    out.ends_with_newline = text.empty() || text.back() == '\n';
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      if (end == std::string_view::npos) {
        out.lines.emplace_back(text.substr(start));
        break;
      }
      out.lines.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  [[nodiscard]] std::string print() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += lines[i];
      if (i + 1 < lines.size() || ends_with_newline) out += '\n';
    }
    return out;
  }

  static bool is_group_header(std::string_view line) { return trim(line).starts_with('['); }

  // The key of an entry line ("Key=Value", blanks around either side), or none for anything else.
  static std::optional<std::string_view> key_of(std::string_view line) {
    const auto t = trim(line);
    if (t.empty() || t.front() == '#' || t.front() == '[') return std::nullopt;
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim(t.substr(0, eq));
  }

  // [first, last) of the group's entries, or none when the group has no header.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> group_span(std::string_view group) const {
    const std::string header = fmt::format("[{}]", group);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (trim(lines[i]) != header) continue;
      std::size_t end = i + 1;
      while (end < lines.size() && !is_group_header(lines[end])) ++end;
      return std::pair{i + 1, end};
    }
    return std::nullopt;
  }

  [[nodiscard]] std::optional<std::string> get(std::string_view group, std::string_view key) const {
    const auto span = group_span(group);
    if (!span) return std::nullopt;
    for (std::size_t i = span->first; i < span->second; ++i) {
      if (key_of(lines[i]) != key) continue;
      const auto t = trim(lines[i]);
      return std::string(trim(t.substr(t.find('=') + 1)));
    }
    return std::nullopt;
  }

  void set(std::string_view group, std::string_view key, std::string_view value) {
    const std::string entry = fmt::format("{}={}", key, value);
    auto span = group_span(group);
    if (!span) {
      if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back(fmt::format("[{}]", group));
      lines.push_back(entry);
      ends_with_newline = true;
      return;
    }
    for (std::size_t i = span->first; i < span->second; ++i) {
      if (key_of(lines[i]) != key) continue;
      lines[i] = entry;
      return;
    }
    // After the group's last entry, before the blank lines that part it from the next group.
    std::size_t at = span->second;
    while (at > span->first && trim(lines[at - 1]).empty()) --at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
  }
};

// "http://127.0.0.1 2080" as KDE writes it, or "http://127.0.0.1:2080".
ProxyEndpoint parse_proxy_url(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto split = url.rfind(' ');
  if (split == std::string_view::npos && std::count(url.begin(), url.end(), ':') == 1) split = url.find(':');
  if (split == std::string_view::npos) return {std::string(trim(url)), 0};
  const auto port_text = trim(url.substr(split + 1));
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) port = 0;
  return {std::string(trim(url.substr(0, split))), static_cast<std::uint16_t>(port)};
}

std::string mode_of(const std::optional<std::string>& proxy_type) {
  if (!proxy_type || *proxy_type == kNoProxy) return "none";
  if (*proxy_type == kManualProxy) return "manual";
  if (*proxy_type == "4") return "environment";
  return "auto";  // 2: a script, 3: discovery
}

// The session bus, only when this session has one: GIO's own lookup would start a bus through dbus-launch
// when a display is set and no bus runs.
GDBusConnection* existing_session_bus() {
  std::string address;
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    address = env;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const fs::path socket = fs::path(runtime) / "bus";
    std::error_code ec;
    if (!fs::is_socket(socket, ec)) return nullptr;
    address = "unix:path=" + socket.string();
  } else {
    return nullptr;
  }
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Running KIO programs re-read their configuration on this signal (an empty name: every protocol).
void tell_kio_to_reread() {
  auto logger = log::get("orlanet_lib::singbox");
  GDBusConnection* bus = existing_session_bus();
  if (bus == nullptr) {
    logger->debug("no session bus: running KDE programs read the new proxy setting when they next start");
    return;
  }
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                     "reparseSlaveConfiguration", g_variant_new("(s)", ""), &error) ||
      !g_dbus_connection_flush_sync(bus, nullptr, &error)) {
    logger->debug("telling KIO to re-read its configuration failed: {}", error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
  g_object_unref(bus);
}

class KioProxy final : public ProxySettings {
 public:
  explicit KioProxy(const fs::path& config_dir) : path_(config_dir / "kioslaverc") {}

  Result<void> enable(const std::string& host, std::uint16_t port, const std::vector<std::string>& bypass) override {
    std::lock_guard lock(mutex_);
    auto file = load();
    if (!file) return tl::unexpected(file.error());
    const std::string address = fmt::format("{} {}", host, port);
    std::string no_proxy;
    for (const auto& h : bypass) no_proxy += (no_proxy.empty() ? "" : ",") + h;
    file->set(kGroup, "httpProxy", "http://" + address);
    file->set(kGroup, "httpsProxy", "http://" + address);
    file->set(kGroup, "socksProxy", "socks://" + address);
    file->set(kGroup, "NoProxyFor", no_proxy);
    // NoProxyFor lists the hosts sent direct, not the only ones proxied.
    file->set(kGroup, "ReversedException", "false");
    // The type goes last, as in the file: a reader never sees manual mode with the old endpoints.
    file->set(kGroup, "ProxyType", kManualProxy);
    return save(*file);
  }

  Result<bool> disable_if_pointing_at(const std::string& host, std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    auto file = load();
    if (!file) return tl::unexpected(file.error());
    if (file->get(kGroup, "ProxyType") != kManualProxy ||
        parse_proxy_url(file->get(kGroup, "httpProxy").value_or("")) != ProxyEndpoint{host, port})
      return false;
    file->set(kGroup, "ProxyType", kNoProxy);
    if (auto saved = save(*file); !saved) return tl::unexpected(saved.error());
    return true;
  }

  Result<DesktopProxy> read() override {
    std::lock_guard lock(mutex_);
    auto file = load();
    if (!file) return tl::unexpected(file.error());
    DesktopProxy p;
    p.mode = mode_of(file->get(kGroup, "ProxyType"));
    p.http = parse_proxy_url(file->get(kGroup, "httpProxy").value_or(""));
    p.https = parse_proxy_url(file->get(kGroup, "httpsProxy").value_or(""));
    p.socks = parse_proxy_url(file->get(kGroup, "socksProxy").value_or(""));
    const std::string hosts = file->get(kGroup, "NoProxyFor").value_or("");
    for (std::size_t start = 0; start < hosts.size();) {
      auto end = hosts.find(',', start);
      if (end == std::string::npos) end = hosts.size();
      if (auto h = trim(std::string_view(hosts).substr(start, end - start)); !h.empty()) p.ignore_hosts.emplace_back(h);
      start = end + 1;
    }
    return p;
  }

  std::vector<std::string> stores() const override { return {"kio"}; }

 private:
  // The file a link points at is the one KDE reads and writes.
  [[nodiscard]] fs::path target() const {
    std::error_code ec;
    if (fs::is_symlink(path_, ec)) {
      auto resolved = fs::canonical(path_, ec);
      if (!ec) return resolved;
    }
    return path_;
  }

  // A missing file is an empty one.
  [[nodiscard]] Result<KeyFileText> load() const {
    const auto file = target();
    std::error_code ec;
    if (!fs::exists(file, ec)) return KeyFileText::parse("");
    auto text = files::read(file);
    if (!text) return fail(fmt::format("读取 KDE 代理设置 {} 失败", file.string()));
    return KeyFileText::parse(*text);
  }

  [[nodiscard]] Result<void> save(const KeyFileText& file) const {
    const auto where = target();
    files::WriteOptions options = files::kPrivateFile;
    struct stat st {};
    if (::stat(where.c_str(), &st) == 0) options.mode = static_cast<fs::perms>(st.st_mode & 07777);
    if (auto written = files::write_atomic(where, file.print(), options); !written)
      return tl::unexpected(written.error().context(fmt::format("写入 KDE 代理设置 {} 失败", where.string())));
    tell_kio_to_reread();
    return {};
  }

  fs::path path_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<ProxySettings> kio_proxy_settings(const fs::path& config_dir) {
  return std::make_shared<KioProxy>(config_dir);
}

}  // namespace orla::platform
