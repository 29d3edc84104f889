#pragma once
// Which shell commands ("plugin:<module>|<command>") the interface may call. The list is fixed at build time:
// only the page of the window "main", served from the program's own origin, may call the commands below;
// the application's own "cmd_" commands need no grant.
#include <optional>
#include <string>
#include <string_view>

namespace orla::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

[[nodiscard]] bool is_plugin_command(std::string_view name);

// Whether the list grants `name` (a full "plugin:" name) to the main window's own page.
[[nodiscard]] bool granted_to_main_window(std::string_view name);

// The refusal text for a plug-in command call, or none when the call may run. `own_page` says whether the
// calling page was served from the program's own origin.
[[nodiscard]] std::optional<std::string> plugin_access_refusal(std::string_view name, std::string_view window_label,
                                                               bool own_page);

[[nodiscard]] std::string not_allowed_text(std::string_view name);

// The number of granted commands (for tests of the list's shape).
[[nodiscard]] std::size_t granted_command_count();

}  // namespace orla::shell
