/*
 * Plays the watcher of a system tray on a bus, then acts as a client of the item that registered
 * with it. The object callbacks store the item's sender and path; call() sends to that sender, and
 * the helpers for properties, menu and clicks are built on call(). The callbacks are dispatched by
 * the main context that was the thread's default at construction, so that context has to be turned
 * before an item can register. Variants returned to the caller are the caller's to release.
 */
#include "support/status_notifier_host.h"

#include <utility>

namespace orla::test {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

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
constexpr guint32 kDoNotQueue = 0x4;  // DBUS_NAME_FLAG_DO_NOT_QUEUE
constexpr guint32 kPrimaryOwner = 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER

// A call to the bus itself; the bus answers without this thread's main loop.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* params, GError** error) {
  // The expected type "(u)" fits both methods used here: RequestName and ReleaseName each answer
  // with a single number.
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher(GDBusConnection* bus, std::function<void(const std::string&)> report)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), report_(std::move(report)) {
  info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // There is no setter because the interface declares its properties read-only.
  static const GDBusInterfaceVTable vtable{&on_call, &on_get, nullptr, {}};
  // The object is served before the name is requested, so a client that sees the name appear finds
  // the object behind it. GDBus keeps the plain `this` pointer for the callbacks; the watcher must
  // stay at its address until the object is unregistered.
  object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
  // Owned synchronously, so that the caller knows the outcome before it starts an indicator.
  GError* error = nullptr;
  GVariant* owned = call_bus(bus_, "RequestName", g_variant_new("(su)", kWatcherName, kDoNotQueue), &error);
  if (owned == nullptr) {
    report_(std::string("RequestName: ") + error->message);
    g_error_free(error);
    return;
  }
  guint32 result = 0;
  g_variant_get(owned, "(u)", &result);
  g_variant_unref(owned);
  // A name that somebody else holds is no failed call: the bus answers with another number than 1,
  // nothing is reported, and owns_name_ stays false.
  owns_name_ = result == kPrimaryOwner;
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (owns_name_) {
    GVariant* released = call_bus(bus_, "ReleaseName", g_variant_new("(s)", kWatcherName), nullptr);
    if (released != nullptr) g_variant_unref(released);
  }
  g_dbus_connection_unregister_object(bus_, object_);
  g_dbus_node_info_unref(info_);
  g_object_unref(bus_);
}

void StatusNotifierWatcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                    const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                                    gpointer self) {
  auto* watcher = static_cast<StatusNotifierWatcher*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item = nullptr;
    // The string is borrowed from params and copied into the item. A later registration replaces
    // the earlier one.
    g_variant_get(params, "(&s)", &item);
    // The item names its object path, or (other libraries) its bus name with the well-known path.
    watcher->item_ = Item{sender, item[0] == '/' ? item : "/StatusNotifierItem"};
  }
  // RegisterStatusNotifierHost ends up here too and is merely acknowledged. A null value sends an
  // empty reply, without which the caller would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* property, GError**, gpointer self) {
  const auto* watcher = static_cast<const StatusNotifierWatcher*>(self);
  // An item that asks is told that a host is present, although none has to register first.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  // Sender and path are joined without a separator: ":1.42" and "/StatusNotifierItem" become
  // ":1.42/StatusNotifierItem". Before a registration the list is empty.
  if (watcher->item_) g_variant_builder_add(&items, "s", (watcher->item_->sender + watcher->item_->path).c_str());
  return g_variant_builder_end(&items);
}

GVariant* StatusNotifierWatcher::call(const std::string& path, const char* iface, const char* method,
                                      GVariant* params) {
  // Not g_dbus_connection_call_sync: the item may live in this very process and answer from this thread's
  // main loop, which must keep turning while we wait.
  struct Pending {
    // The callback writes into this object on the stack. That holds because the loop below does
    // not end before the callback has set `finished`.
    GVariant* reply = nullptr;
    GError* error = nullptr;
    bool finished = false;
  } pending;
  // The call takes over a floating `params`, so callers can pass a fresh g_variant_new() without
  // releasing it.
  g_dbus_connection_call(
      bus_, item_->sender.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
        p->finished = true;
      },
      &pending);
  // The call's own timeout bounds the wait.
  GMainContext* context = g_main_context_ref_thread_default();
  while (!pending.finished) g_main_context_iteration(context, TRUE);
  g_main_context_unref(context);
  if (pending.error != nullptr) {
    report_(std::string(method) + ": " + pending.error->message);
    g_error_free(pending.error);
  }
  return pending.reply;
}

GVariant* StatusNotifierWatcher::item_property(const char* name) {
  GVariant* reply = call(item_->path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Get wraps the value in a variant. Unpacking it yields a reference of its own, which stays
  // valid after the reply is released.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string StatusNotifierWatcher::menu_path() {
  GVariant* value = item_property("Menu");
  if (value == nullptr) return {};
  // A value of another type, even a plain string, counts as no menu and gives an empty path.
  std::string path =
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  return path;
}

GVariant* StatusNotifierWatcher::menu_layout(const std::string& menu) {
  // From the root (0), every level deep (-1), with all properties (none named).
  GVariant* reply = call(menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return nullptr;
  // The child is a new reference, so the layout outlives the reply released next.
  GVariant* root = g_variant_get_child_value(reply, 1);  // after the layout's revision
  g_variant_unref(reply);
  return root;
}

// True means that the item's owner answered the event, not that the action behind the menu entry
// has finished.
bool StatusNotifierWatcher::click(const std::string& menu, gint32 id) {
  GVariant* done =
      call(menu, "com.canonical.dbusmenu", "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (done == nullptr) return false;
  g_variant_unref(done);
  return true;
}

// Searches depth first: the node itself, then its children in order, and the first match ends the
// search. Since 0 stands for "not found", a match on a node with id 0, the root, looks like a
// miss.
gint32 find_menu_item(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  gint32 found = 0;
  const gchar* text = nullptr;
  // The comparison is exact, so an underscore that marks an access key belongs in `label` too.
  // `text` points into `props`, which therefore must not be released before this line.
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; found == 0 && i < g_variant_n_children(children); ++i) {
    // The children are an array of variants: each layout sits in a box that has to be opened
    // before the recursion can unpack it.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = find_menu_item(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

}  // namespace orla::test
