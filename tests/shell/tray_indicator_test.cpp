// The indicator on a real session bus: a minimal tray host (a StatusNotifierWatcher) sees it register with
// the stored menu and title, and a click sent over the menu protocol reaches the interface as "tray-command".
// Runs under `xvfb-run -a dbus-run-session`.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shell/tray_indicator.h"
#include "support/status_notifier_host.h"
#include "tray/tray.h"
#include "util/runtime.h"

namespace orla::shell {
namespace {

using namespace std::chrono_literals;

class RecordingHost : public app::ShellHost {
 public:
  void show_main_window() override { ++shows; }
  tl::expected<void, std::string> hide_window(const std::string&) override { return {}; }
  void request_exit(int code) override { exits.push_back(code); }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    events.push_back(std::string(event) + " " + payload.dump());
  }
  void post_to_main(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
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
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
  return done();
}

TEST(TrayIndicator, RegistersWithTheHostAndAClickReachesThePage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << (error ? error->message : "") << " (run under dbus-run-session)";
  // The watcher owns its name before it returns: the indicator installed next finds it.
  test::StatusNotifierWatcher watcher(bus, [](const std::string& failure) { ADD_FAILURE() << failure; });

  RecordingHost host;
  // The process's tray: a re-apply the click schedules may still be queued when the test ends.
  tray::Tray& tray = tray::process_tray();
  auto indicator = install_tray_indicator(tray, host, app::Icon{});
  ASSERT_TRUE(spin_until([&] { return watcher.item().has_value(); })) << "the indicator never registered";

  // The interface's state arrives from a runtime task, as "cmd_update_tray" does.
  auto state = tray::tray_state_reader().read_text(
      R"({"logged_in":true,"scenes":[["auto","Auto"]],"nodes":[["n1","Tokyo & Osaka"],["n2","Paris"]],
          "selected_tag":"auto","tooltip":" OrlaNet · 已连接 "})");
  ASSERT_TRUE(state) << state.error();
  auto stored = runtime::spawn([&tray, s = *state] { return tray.cmd_update_tray(s); });
  ASSERT_TRUE(spin_until([&] { return stored.wait_for(0s) == std::future_status::ready; }));

  // The tooltip text is the indicator's title.
  GVariant* title = watcher.item_property("Title");
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "OrlaNet · 已连接");
  g_variant_unref(title);

  const std::string menu_path = watcher.menu_path();
  ASSERT_FALSE(menu_path.empty());

  gint32 paris = 0, ampersand = 0;
  ASSERT_TRUE(spin_until([&] {
    GVariant* layout = watcher.menu_layout(menu_path);
    if (layout == nullptr) return false;
    paris = test::find_menu_item(layout, "Paris");
    ampersand = test::find_menu_item(layout, "Tokyo & Osaka");
    g_variant_unref(layout);
    return paris != 0;
  })) << "the line submenu never showed the node";
  EXPECT_NE(ampersand, 0) << "an ampersand is shown as itself";

  watcher.click(menu_path, paris);
  ASSERT_TRUE(spin_until([&] { return !host.events.empty(); })) << "the click never reached the page";
  EXPECT_EQ(host.events.front(), R"(tray-command {"action":"select-node","value":"n2"})");
  // The choice re-applies the stored menu from a runtime task; let it and one more apply finish.
  auto reapplied = runtime::spawn([&tray] { tray.apply(); });
  ASSERT_TRUE(spin_until([&] { return reapplied.wait_for(0s) == std::future_status::ready; }));
  spin_until([] { return false; }, 300ms);

  tray.install_view(nullptr);
  indicator.reset();
  g_object_unref(bus);
}

}  // namespace
}  // namespace orla::shell
