/*
 * Decides whether a plug-in command may run by looking its full name up in constant tables.
 * plugin_access_refusal is the complete check: it joins the window label and the page's origin
 * with granted_to_main_window, which splits the name and searches the list of its module. Whatever
 * is not listed is refused, so a mistyped entry closes a command rather than opening one. The
 * tables never change at run time, so the functions share no mutable state and need no order of
 * calls.
 */
#include "shell/command_access.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

namespace orla::shell {
namespace {

// One row of the grant. Both members are views, so they must refer to data that lives as long as
// the table, as the constant arrays below do.
struct ModuleGrant {
  std::string_view module;  // as written in the full name, between "plugin:" and "|"
  std::span<const std::string_view> commands;
};

// The grant of the window "main". Commands of these modules that are missing here (window and webview
// changes, "app_hide", "shell|execute", "shell|spawn", ...) stay refused.
constexpr std::string_view kApp[] = {"bundle_type",     "identifier", "name",         "register_listener",
                                     "remove_listener", "version",    "shell_version"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
// A grant belongs to the pair of module and command: "new" is listed here and for "menu" and
// "tray", yet "plugin:window|new" stays refused.
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {"append",
                                      "create_default",
                                      "get",
                                      "insert",
                                      "is_checked",
                                      "is_enabled",
                                      "items",
                                      "new",
                                      "popup",
                                      "prepend",
                                      "remove",
                                      "remove_at",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_help_menu_for_nsapp",
                                      "set_as_window_menu",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_checked",
                                      "set_enabled",
                                      "set_icon",
                                      "set_text",
                                      "text"};
constexpr std::string_view kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"get_by_id",
                                      "new",
                                      "remove_by_id",
                                      "set_icon",
                                      "set_icon_as_template",
                                      "set_menu",
                                      "set_show_menu_on_left_click",
                                      "set_temp_dir_path",
                                      "set_title",
                                      "set_tooltip",
                                      "set_visible"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                         "webview_size"};
// "set_title" is granted to "tray" but is absent here, so "plugin:window|set_title" is refused.
constexpr std::string_view kWindow[] = {"available_monitors",
                                        "current_monitor",
                                        "cursor_position",
                                        "get_all_windows",
                                        "inner_position",
                                        "inner_size",
                                        "internal_toggle_maximize",
                                        "is_always_on_top",
                                        "is_closable",
                                        "is_decorated",
                                        "is_enabled",
                                        "is_focused",
                                        "is_fullscreen",
                                        "is_maximizable",
                                        "is_maximized",
                                        "is_minimizable",
                                        "is_minimized",
                                        "is_resizable",
                                        "is_visible",
                                        "monitor_from_point",
                                        "outer_position",
                                        "outer_size",
                                        "primary_monitor",
                                        "scale_factor",
                                        "theme",
                                        "title"};
constexpr std::string_view kDialog[] = {"message", "open", "save"};
constexpr std::string_view kProcess[] = {"exit", "restart"};
constexpr std::string_view kShell[] = {"open"};
constexpr std::string_view kStore[] = {"clear",  "delete", "entries", "get",   "get_store", "has", "keys",
                                       "length", "load",   "reload",  "reset", "save",      "set", "values"};
// Entries match whole, never by prefix: "download" alone would not admit "download_and_install".
constexpr std::string_view kUpdater[] = {"check", "download", "download_and_install", "install"};

// A command list takes effect only through its row here. Each module needs a single row, since the
// search stops at the first one that matches. The array's size must be changed together with the
// rows: too many do not compile, while too few leave empty rows at the end.
constexpr std::array<ModuleGrant, 14> kMainWindowGrant = {{
    {"app", kApp},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"path", kPath},
    {"resources", kResources},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
    {"dialog", kDialog},
    {"process", kProcess},
    {"shell", kShell},
    {"store", kStore},
    {"updater", kUpdater},
}};

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// Looks at the prefix only and is case-sensitive; a name that passes may still lack the "|" or a
// known module.
bool is_plugin_command(std::string_view name) { return name.starts_with(kPluginPrefix); }

// For "plugin:window|title" the prefix is cut off, the bar is found at 6, and "title" is searched
// in the list of "window". A name without the prefix or the bar is refused before any search.
bool granted_to_main_window(std::string_view name) {
  if (!is_plugin_command(name)) return false;
  name.remove_prefix(kPluginPrefix.size());
  // The first bar splits the name, so a further one stays in the command: "plugin:store|get|x"
  // looks for "get|x" and finds nothing.
  const std::size_t bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view module = name.substr(0, bar);
  const std::string_view command = name.substr(bar + 1);
  for (const auto& grant : kMainWindowGrant) {
    if (grant.module == module) {
      // The matching module settles the answer either way; no later row is consulted.
      return std::find(grant.commands.begin(), grant.commands.end(), command) != grant.commands.end();
    }
  }
  return false;
}

// All three conditions must hold, and the refusal text is the same whichever fails, so the caller
// cannot tell a wrong window from an unlisted command. A name without the "plugin:" prefix is
// refused too, so commands that need no grant must not be passed through here.
std::optional<std::string> plugin_access_refusal(std::string_view name, std::string_view window_label, bool own_page) {
  if (window_label == kMainWindowLabel && own_page && granted_to_main_window(name)) return std::nullopt;
  return not_allowed_text(name);
}

// The name is an argument and not part of the format string, so braces in it are printed as they
// are.
std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

std::size_t granted_command_count() {
  std::size_t n = 0;
  // Adds list lengths, 7 for "app" and then 4 for "event" giving 11 after two rows; an entry
  // written twice in a list would count twice.
  for (const auto& grant : kMainWindowGrant) n += grant.commands.size();
  return n;
}

}  // namespace orla::shell
