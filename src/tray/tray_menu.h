#pragma once
// The tray menu as plain data, drawn from a TrayState; the tooltip; and the mapping of a menu choice back to
// the "tray-command" the interface acts on. Everything here is pure; the shell renders the model natively.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tray/tray_state.h"

namespace orla::tray {

// The line submenu lists every scene but at most this many nodes.
inline constexpr std::size_t kMaxMenuNodes = 25;

// One entry of the menu model. Texts are shown as they are: the renderer must not read "&" (or "_") as the
// mark of a keyboard mnemonic.
struct TrayMenuEntry {
  enum class Kind { Item, CheckItem, Submenu, Separator };
  Kind kind = Kind::Separator;
  std::string id;    // Item, CheckItem
  std::string text;  // Item, CheckItem, Submenu
  bool enabled = true;
  bool checked = false;                // CheckItem
  bool radio = false;                  // CheckItem: one of a group of exclusive choices (drawn as a radio)
  std::vector<TrayMenuEntry> entries;  // Submenu

  static TrayMenuEntry item(std::string id, std::string text, bool enabled = true);
  static TrayMenuEntry check(std::string id, std::string text, bool checked, bool enabled = true);
  static TrayMenuEntry submenu(std::string text, std::vector<TrayMenuEntry> entries);
  static TrayMenuEntry separator();

  friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

using TrayMenu = std::vector<TrayMenuEntry>;

// The whole menu for a state; reads nothing else.
[[nodiscard]] TrayMenu tray_menu_model(const TrayState& state);

// The tooltip for a state: its tooltip without surrounding Unicode white space, or the display name when
// that leaves nothing.
[[nodiscard]] std::string tooltip_for(const TrayState& state);

// The payload of "tray-command". `value` is left out of the JSON form when absent (never null).
struct TrayCommand {
  std::string action;
  std::optional<std::string> value;
  [[nodiscard]] nlohmann::json to_json() const;
  friend bool operator==(const TrayCommand&, const TrayCommand&) = default;
};

// The command a menu id stands for in `state`, or none ("show", "quit", "noop" and unknown ids give none).
[[nodiscard]] std::optional<TrayCommand> tray_command_for(const TrayState& state, std::string_view id);

// The line index of a "node:" id: one or more ASCII digits, optionally after a single "+", fitting 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_node_index(std::string_view rest);

}  // namespace orla::tray
