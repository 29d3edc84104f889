// A minimal tray host for the window tests: it owns org.kde.StatusNotifierWatcher on the session bus,
// remembers the item that registers, and answers requests read line by line from stdin, one line each:
//   item            -> "item <bus name> <object path>" or "item -" while nothing registered
//   label <text>    -> "label <id>" for the menu item labelled <text>, "label 0" when the menu has none
//   click <text>    -> "click <id>" after sending "clicked" to that item over dbusmenu, "click 0" when the item
//                      is absent or the event was refused (the failed call is reported on stderr)
// It prints "ready" once it owns the watcher name. An unknown request is answered "error <request>".
#include <gio/gio.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr gint kCallTimeoutMs = 5000;

struct Host {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  std::optional<std::string> sender, path;
};

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item = nullptr;
    g_variant_get(params, "(&s)", &item);
    host->sender = sender;
    // The item names its object path, or (other libraries) its bus name with the well-known path.
    host->path = item[0] == '/' ? item : "/StatusNotifierItem";
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (host->sender) g_variant_builder_add(&items, "s", (*host->sender + *host->path).c_str());
  return g_variant_builder_end(&items);
}

// A synchronous call on the item's owner; nullptr when it fails (reported on stderr).
GVariant* call(Host& host, const std::string& path, const char* iface, const char* method, GVariant* params) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(host.bus, host.sender->c_str(), path.c_str(), iface, method, params,
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (r == nullptr) {
    std::fprintf(stderr, "sni_host: %s: %s\n", method, error->message);
    g_error_free(error);
  }
  return r;
}

// The item's menu object path; empty when it cannot be read.
std::string menu_path(Host& host) {
  GVariant* r = call(host, *host.path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  if (r == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(r, "(v)", &value);
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  g_variant_unref(r);
  return out;
}

// The id of the dbusmenu item labelled `label` in a (ia{sv}av) layout; 0 when there is none.
gint32 find_item(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  gint32 found = 0;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; found == 0 && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = find_item(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

gint32 find_in_menu(Host& host, const std::string& menu, const std::string& label) {
  GVariant* r = call(host, menu, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (r == nullptr) return 0;
  GVariant* root = g_variant_get_child_value(r, 1);
  const gint32 id = find_item(root, label);
  g_variant_unref(root);
  g_variant_unref(r);
  return id;
}

void handle(Host& host, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "item") {
    reply(host.sender ? "item " + *host.sender + " " + *host.path : "item -");
    return;
  }
  if (verb != "label" && verb != "click") {
    reply("error unknown request: " + line);
    return;
  }
  if (!host.sender) {
    reply(verb + " 0");
    return;
  }
  const std::string menu = menu_path(host);
  gint32 id = menu.empty() ? 0 : find_in_menu(host, menu, arg);
  if (id != 0 && verb == "click") {
    // The menu may have been rebuilt since it was read: a refused event was not delivered.
    GVariant* done = call(host, menu, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (done == nullptr) id = 0;
    else g_variant_unref(done);
  }
  reply(verb + " " + std::to_string(id));
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* host = static_cast<Host*>(data);
  gchar* text = nullptr;
  gsize terminator = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, nullptr, &terminator, nullptr);
  if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  if (status != G_IO_STATUS_NORMAL) {  // the test closed its end: done
    g_main_loop_quit(host->loop);
    return G_SOURCE_REMOVE;
  }
  handle(*host, std::string(text, terminator));
  g_free(text);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  Host host;
  GError* error = nullptr;
  host.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (host.bus == nullptr) {
    std::fprintf(stderr, "sni_host: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{&on_call, &on_get, nullptr, {}};
  const guint object = g_dbus_connection_register_object(host.bus, "/StatusNotifierWatcher", info->interfaces[0],
                                                         &vtable, &host, nullptr, nullptr);
  // Owned synchronously: once "ready" is printed, an indicator starting now finds the watcher.
  GVariant* owned = g_dbus_connection_call_sync(host.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0x4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 result = 0;
  if (owned != nullptr) {
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
  }
  if (result != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    std::fprintf(stderr, "sni_host: could not own the watcher name\n");
    return 1;
  }

  host.loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_stdin, &host);
  reply("ready");
  g_main_loop_run(host.loop);

  g_io_channel_unref(in);
  g_main_loop_unref(host.loop);
  g_dbus_connection_unregister_object(host.bus, object);
  g_dbus_node_info_unref(info);
  g_object_unref(host.bus);
  return 0;
}
