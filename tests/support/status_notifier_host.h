#pragma once
// The smallest tray host the tray tests register the indicator with: a StatusNotifierWatcher on a session
// bus that remembers the item that registered, and reads that item's menu over the dbusmenu protocol.
// GIO only, so that a test program without GTK can use it too.
#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

namespace orla::test {

class StatusNotifierWatcher {
 public:
  struct Item {
    std::string sender;  // the unique bus name of the item's owner
    std::string path;    // the item's object path
  };

  // Serves the watcher on `bus` (held until the watcher goes) and requests its well-known name; a failed call
  // is passed to `report`.
  StatusNotifierWatcher(GDBusConnection* bus, std::function<void(const std::string&)> report);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // Whether the name is ours: only then does an indicator starting now find this watcher.
  [[nodiscard]] bool owns_name() const { return owns_name_; }
  [[nodiscard]] const std::optional<Item>& item() const { return item_; }

  // Calls `method` on the registered item's owner and waits for the answer; nullptr when the call fails.
  // Needs a registered item.
  [[nodiscard]] GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* params);
  // The value of the item's StatusNotifierItem property `name`; nullptr when it cannot be read.
  [[nodiscard]] GVariant* item_property(const char* name);
  // The item's menu object path; empty when it cannot be read.
  [[nodiscard]] std::string menu_path();
  // The whole menu at `menu` as one (ia{sv}av) layout; nullptr when it cannot be read.
  [[nodiscard]] GVariant* menu_layout(const std::string& menu);
  // Sends "clicked" to the menu item `id`; false when the event was refused.
  bool click(const std::string& menu, gint32 id);

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self);

  GDBusConnection* bus_;
  std::function<void(const std::string&)> report_;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  bool owns_name_ = false;
  std::optional<Item> item_;
};

// The id of the dbusmenu item labelled `label` in a (ia{sv}av) layout; 0 when there is none.
[[nodiscard]] gint32 find_menu_item(GVariant* layout, const std::string& label);

}  // namespace orla::test
