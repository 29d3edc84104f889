// The indicator on a real session bus: a minimal tray host (a StatusNotifierWatcher) sees it register with
// the stored menu and title, and a click sent over the menu protocol reaches the interface as "tray-command".
// Runs under `xvfb-run -a dbus-run-session`.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/tray_indicator.h"
#include "tray/tray.h"
#include "util/runtime.h"

namespace orla::shell {
namespace {

using namespace std::chrono_literals;

// The interface the fake host exports. GDBus checks incoming calls against it, so the handlers
// below can rely on the argument types.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// The smallest tray host: it owns the watcher name and remembers who registered which item.
class Watcher {
 public:
  // The object is registered before the name is requested, so a client that sees the name also
  // finds the object. GDBus keeps the raw this pointer for the callbacks, so the watcher must stay
  // at one address until its destructor unregisters it.
  explicit Watcher(GDBusConnection* bus) : bus_(bus) {
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&Watcher::on_call, &Watcher::on_get, nullptr, {}};
    id_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                            nullptr, nullptr);
    // Only starts the request; the name is owned once the main loop has run for a while.
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                          nullptr, nullptr, nullptr);
  }
  ~Watcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, id_);
    g_dbus_node_info_unref(info_);
  }

  // Both stay empty until an item registers. The callback fills them while the main loop runs,
  // which is why the test waits for path by spinning the loop.
  std::optional<std::string> sender, path;

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* item = nullptr;
      // "&s" lends a pointer into params, so it must not be freed; the assignment to path below
      // makes the copy that outlives the call.
      g_variant_get(params, "(&s)", &item);
      // The caller's unique bus name, used later as the destination for calls to the item.
      w->sender = sender;
      // The item names its object path (or, with other libraries, its bus name).
      w->path = item[0] == '/' ? item : "/StatusNotifierItem";
    }
    // Neither declared method returns a value, so an empty reply suits both. Without a reply the
    // caller would wait until its call timed out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer) {
    // Tells items that a host is there to show them. Any property not named here is answered with
    // an empty string list, the type of the registered items.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  guint id_ = 0, owner_ = 0;
};

class RecordingHost : public app::ShellHost {
 public:
  void show_main_window() override { ++shows; }
  tl::expected<void, std::string> hide_window(const std::string&) override { return {}; }
  void request_exit(int code) override { exits.push_back(code); }
  // Name and payload are joined into one string, so a test can compare an event with a single
  // literal.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    events.push_back(std::string(event) + " " + payload.dump());
  }
  // May be called from any thread; fn runs on the thread that iterates the main loop. GLib takes
  // only a plain function and a pointer, so fn is moved to the heap and deleted by the destroy
  // callback, which also runs if the source is removed before it fires.
  void post_to_main(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          // Removes the source after one run; otherwise fn would be called again on every turn of
          // the loop.
          return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  int shows = 0;
  std::vector<int> exits;
  std::vector<std::string> events;
};

// Runs the main loop until `done` holds or the limit passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // The iteration does not block, so done is tested about every 2 ms even when no event arrives. A
  // condition that is always false turns this into a fixed wait that still serves the loop.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
  // Tested once more, so a condition met just at the limit still counts.
  return done();
}

// Makes a D-Bus call and spins the main loop until the reply is in. The indicator answers from
// this same process and loop, so a blocking call would stop the very code that has to reply. The
// caller owns the result, which is null after an error; the error is also recorded as a test
// failure.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
               const char* method, GVariant* params) {
  GError* error = nullptr;
  GVariant* r = nullptr;
  bool finished = false;
  // Lives on this stack frame, so the callback has to run before the function returns. The call
  // gives up after 5000 ms, well inside the 10 s for which spin_until keeps the loop going.
  struct Ctx {
    GVariant** r;
    GError** e;
    bool* finished;
  } ctx{&r, &error, &finished};
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        auto* c = static_cast<Ctx*>(p);
        *c->r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, c->e);
        *c->finished = true;
      },
      &ctx);
  spin_until([&] { return finished; });
  if (error != nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return r;
}

// Finds the dbusmenu item whose label is `label`; 0 when there is none.
gint32 find_item(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // A layout node is its id, its properties and its children. The "@" forms hand out new
  // references, which is why both are released at the end.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  gint32 found = 0;
  const gchar* text = nullptr;
  // The text is borrowed from props, so props must be kept until the comparison is done.
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  // Searches depth first and stops at the first match. Id 0 belongs to the menu's root, so it is
  // free to mean "not found yet".
  for (gsize i = 0; found == 0 && i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant, so both the wrapper and its content have to be released.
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

TEST(TrayIndicator, RegistersWithTheHostAndAClickReachesThePage) {
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the test can
  // fail with a hint.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << (error ? error->message : "") << " (run under dbus-run-session)";
  Watcher watcher(bus);

  spin_until([] { return false; }, 200ms);  // let the name be owned

  RecordingHost host;
  // Installed only after the watcher has had time to own its name, so the item finds a host to
  // register with. The icon is left empty because the test looks only at menu, title and clicks.
  auto indicator = install_tray_indicator(host, app::Icon{});
  ASSERT_TRUE(spin_until([&] { return watcher.path.has_value(); })) << "the indicator never registered";

  // The interface's state arrives from a runtime task, as "cmd_update_tray" does.
  auto state = tray::tray_state_reader().read_text(
      R"({"logged_in":true,"scenes":[["auto","Auto"]],"nodes":[["n1","Tokyo & Osaka"],["n2","Paris"]],
          "selected_tag":"auto","tooltip":" OrlaNet · 已连接 "})");
  ASSERT_TRUE(state) << state.error();
  // The task gets its own copy of the state. The test must not block on the future: applying the
  // state needs the main loop, which only this thread turns.
  auto stored = runtime::spawn([s = *state] { return tray::cmd_update_tray(s); });
  ASSERT_TRUE(spin_until([&] { return stored.wait_for(0s) == std::future_status::ready; }));

  // The tooltip text is the indicator's title.
  GVariant* title = call(bus, *watcher.sender, *watcher.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
  ASSERT_NE(title, nullptr);
  GVariant* title_value = nullptr;
  // A property arrives wrapped in a variant inside a tuple, so it takes two steps to reach the
  // string.
  g_variant_get(title, "(v)", &title_value);
  // The blanks around the stored tooltip are gone.
  EXPECT_STREQ(g_variant_get_string(title_value, nullptr), "OrlaNet · 已连接");
  g_variant_unref(title_value);
  g_variant_unref(title);

  GVariant* menu_prop = call(bus, *watcher.sender, *watcher.path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(menu_prop, nullptr);
  GVariant* menu_path_v = nullptr;
  g_variant_get(menu_prop, "(v)", &menu_path_v);
  // Copied into a string before the variant that owns the text is released. This is the object
  // path at which the menu calls below are made.
  const std::string menu_path = g_variant_get_string(menu_path_v, nullptr);
  g_variant_unref(menu_path_v);
  g_variant_unref(menu_prop);

  gint32 paris = 0, ampersand = 0;
  // The menu may reach the bus later than the stored state, so the layout is fetched again until
  // "Paris" appears. Parent 0 with depth -1 asks for the whole tree, and the empty list for all
  // properties.
  ASSERT_TRUE(spin_until([&] {
    GVariant* layout = call(bus, *watcher.sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (layout == nullptr) return false;
    // The reply is a revision number followed by the root node, so the tree is child 1.
    GVariant* root = g_variant_get_child_value(layout, 1);
    paris = find_item(root, "Paris");
    ampersand = find_item(root, "Tokyo & Osaka");
    g_variant_unref(root);
    g_variant_unref(layout);
    return paris != 0;
  })) << "the line submenu never showed the node";
  EXPECT_NE(ampersand, 0) << "an ampersand is shown as itself";

  // Sends what a real host sends on a click. The reply does not prove that the choice was handled,
  // so the test waits for the event separately.
  GVariant* done = call(bus, *watcher.sender, menu_path, "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", paris, "clicked", g_variant_new_int32(0), 0u));
  if (done != nullptr) g_variant_unref(done);
  ASSERT_TRUE(spin_until([&] { return !host.events.empty(); })) << "the click never reached the page";
  // "Paris" is the label of node "n2"; the page gets the tag, not the label.
  EXPECT_EQ(host.events.front(), R"(tray-command {"action":"select-node","value":"n2"})");
  // The choice re-applies the stored menu from a runtime task; let it and one more apply finish.
  auto reapplied = runtime::spawn([] { tray::apply_tray_state(); });
  ASSERT_TRUE(spin_until([&] { return reapplied.wait_for(0s) == std::future_status::ready; }));
  // Gives work already posted to the main loop time to run while the indicator still exists.
  spin_until([] { return false; }, 300ms);

  // The tray is shared by the process, so the view is taken out first; a later apply then has no
  // view of a destroyed indicator to call.
  tray::install_tray_view(nullptr);
  indicator.reset();
  g_object_unref(bus);
}

}  // namespace
}  // namespace orla::shell
