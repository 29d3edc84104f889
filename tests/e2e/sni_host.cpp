// A minimal tray host for the window tests: it owns org.kde.StatusNotifierWatcher on the session bus,
// remembers the item that registers, and answers requests read line by line from stdin, one line each:
//   item            -> "item <bus name> <object path>" or "item -" while nothing registered
//   label <text>    -> "label <id>" for the menu item labelled <text>, "label 0" when the menu has none
//   click <text>    -> "click <id>" after sending "clicked" to that item over dbusmenu, "click 0" when the item
//                      is absent or the event was refused (the failed call is reported on stderr)
// It prints "ready" once it owns the watcher name. An unknown request is answered "error <request>".
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "support/status_notifier_host.h"

namespace {

using orla::test::StatusNotifierWatcher;

struct Host {
  StatusNotifierWatcher* watcher = nullptr;
  GMainLoop* loop = nullptr;
};

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

gint32 find_in_menu(StatusNotifierWatcher& watcher, const std::string& menu, const std::string& label) {
  GVariant* layout = watcher.menu_layout(menu);
  if (layout == nullptr) return 0;
  const gint32 id = orla::test::find_menu_item(layout, label);
  g_variant_unref(layout);
  return id;
}

void handle(StatusNotifierWatcher& watcher, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  const auto& item = watcher.item();
  if (verb == "item") {
    reply(item ? "item " + item->sender + " " + item->path : "item -");
    return;
  }
  if (verb != "label" && verb != "click") {
    reply("error unknown request: " + line);
    return;
  }
  if (!item) {
    reply(verb + " 0");
    return;
  }
  const std::string menu = watcher.menu_path();
  gint32 id = menu.empty() ? 0 : find_in_menu(watcher, menu, arg);
  // The menu may have been rebuilt since it was read: a refused event was not delivered.
  if (id != 0 && verb == "click" && !watcher.click(menu, id)) id = 0;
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
  handle(*host->watcher, std::string(text, terminator));
  g_free(text);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "sni_host: no session bus: %s\n", error->message);
    return 1;
  }
  int status = 0;
  {
    StatusNotifierWatcher watcher(
        bus, [](const std::string& failure) { std::fprintf(stderr, "sni_host: %s\n", failure.c_str()); });
    if (!watcher.owns_name()) {
      std::fprintf(stderr, "sni_host: could not own the watcher name\n");
      status = 1;
    } else {
      Host host{&watcher, g_main_loop_new(nullptr, FALSE)};
      GIOChannel* in = g_io_channel_unix_new(0);
      g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_stdin, &host);
      reply("ready");
      g_main_loop_run(host.loop);
      g_io_channel_unref(in);
      g_main_loop_unref(host.loop);
    }
  }
  g_object_unref(bus);
  return status;
}
