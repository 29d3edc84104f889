#include <gio/gio.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/proxy_settings.h"
#include "platform/proxy_settings_backends.h"

namespace orla::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// Owns one GObject reference.
template <class T>
struct GRef {
  T* ptr = nullptr;
  explicit GRef(T* p) : ptr(p) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
};

class GSettingsProxy final : public ProxySettings {
 public:
  Result<void> enable(const std::string& host, std::uint16_t port, const std::vector<std::string>& bypass) override {
    std::lock_guard lock(mutex_);
    if (auto ok = check_schema(); !ok) return ok;
    GRef<GSettings> root(g_settings_new(kSchema));
    for (const char* child : {"http", "https", "socks"}) {
      GRef<GSettings> s(g_settings_get_child(root.ptr, child));
      if (!g_settings_set_string(s.ptr, "host", host.c_str()) || !g_settings_set_int(s.ptr, "port", port))
        return fail(fmt::format("GSettings {}.{} 不可写", kSchema, child));
    }
    std::vector<const char*> hosts;
    for (const auto& h : bypass) hosts.push_back(h.c_str());
    hosts.push_back(nullptr);
    // The mode goes last, so that the proxy is never switched on with stale endpoints.
    if (!g_settings_set_strv(root.ptr, "ignore-hosts", hosts.data()) ||
        !g_settings_set_string(root.ptr, "mode", "manual"))
      return fail(fmt::format("GSettings {} 不可写", kSchema));
    return check_taken(ProxyEndpoint{host, port});
  }

  Result<bool> disable_if_pointing_at(const std::string& host, std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    if (auto ok = check_schema(); !ok) return tl::unexpected(ok.error());
    GRef<GSettings> root(g_settings_new(kSchema));
    const DesktopProxy current = read_from(root.ptr);
    if (current.mode != "manual" || current.http != ProxyEndpoint{host, port}) return false;
    if (!g_settings_set_string(root.ptr, "mode", "none")) return fail(fmt::format("GSettings {} 不可写", kSchema));
    if (auto taken = check_taken(std::nullopt); !taken) return tl::unexpected(taken.error());
    return true;
  }

  Result<DesktopProxy> read() override {
    std::lock_guard lock(mutex_);
    if (auto ok = check_schema(); !ok) return tl::unexpected(ok.error());
    GRef<GSettings> root(g_settings_new(kSchema));
    return read_from(root.ptr);
  }

  std::vector<std::string> stores() const override { return {"gsettings"}; }

 private:
  // A write is accepted at once and committed later: dconf drops it when its service cannot be reached (no
  // session bus), and only logs that. Once the pending writes are flushed, a fresh read shows what the store
  // really holds. `manual_at`: the manual endpoint expected, or none for the proxy switched off.
  static Result<void> check_taken(const std::optional<ProxyEndpoint>& manual_at) {
    g_settings_sync();
    GRef<GSettings> fresh(g_settings_new(kSchema));
    const DesktopProxy now = read_from(fresh.ptr);
    const bool taken = manual_at ? now.mode == "manual" && now.http == *manual_at : now.mode == "none";
    if (!taken) return fail(fmt::format("GSettings {} 的修改没有生效 (dconf 无法写入)", kSchema));
    return {};
  }

  // g_settings_new() aborts the process on a schema that is not installed: look it up first.
  static Result<void> check_schema() {
    if (!gsettings_proxy_schema_installed())
      return fail(fmt::format("GSettings schema {} 未安装 (gsettings-desktop-schemas)", kSchema));
    return {};
  }

  static std::string take_string(gchar* s) {
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
  }

  static ProxyEndpoint endpoint(GSettings* root, const char* child) {
    GRef<GSettings> s(g_settings_get_child(root, child));
    const int port = g_settings_get_int(s.ptr, "port");
    return {take_string(g_settings_get_string(s.ptr, "host")),
            static_cast<std::uint16_t>(port >= 0 && port <= 65535 ? port : 0)};
  }

  static DesktopProxy read_from(GSettings* root) {
    DesktopProxy p;
    p.mode = take_string(g_settings_get_string(root, "mode"));
    p.http = endpoint(root, "http");
    p.https = endpoint(root, "https");
    p.socks = endpoint(root, "socks");
    gchar** hosts = g_settings_get_strv(root, "ignore-hosts");
    for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) p.ignore_hosts.emplace_back(*h);
    g_strfreev(hosts);
    return p;
  }

  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<ProxySettings> gsettings_proxy_settings() {
  // One instance: its lock serialises every writer of the process.
  static const auto settings = std::make_shared<GSettingsProxy>();
  return settings;
}

bool gsettings_proxy_schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source != nullptr ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

}  // namespace orla::platform
