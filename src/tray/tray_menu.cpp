/*
 * Turns a TrayState into a tree of menu entries and turns the id of a chosen entry back into a
 * command. tray_menu_model lays out the tree and leaves the line and method submenus to two
 * helpers. tray_command_for reads an id against the state it is handed, so a "node:" id has a
 * meaning only relative to the scenes and nodes the menu was drawn from. Nothing is kept between
 * calls.
 */
#include "tray/tray_menu.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "util/settings.h"
#include "util/text.h"

namespace orla::tray {

TrayMenuEntry TrayMenuEntry::item(std::string id, std::string text, bool enabled) {
  TrayMenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.text = std::move(text);
  e.enabled = enabled;
  return e;
}

TrayMenuEntry TrayMenuEntry::check(std::string id, std::string text, bool checked, bool enabled) {
  TrayMenuEntry e;
  e.kind = Kind::CheckItem;
  e.id = std::move(id);
  e.text = std::move(text);
  e.enabled = enabled;
  e.checked = checked;
  e.radio = true;  // every check entry of this menu is one of a group of exclusive choices
  return e;
}

TrayMenuEntry TrayMenuEntry::submenu(std::string text, std::vector<TrayMenuEntry> entries) {
  TrayMenuEntry e;
  e.kind = Kind::Submenu;
  e.text = std::move(text);
  e.entries = std::move(entries);
  return e;
}

// A default-built entry already has the kind Separator.
TrayMenuEntry TrayMenuEntry::separator() { return TrayMenuEntry{}; }

namespace {

using E = TrayMenuEntry;

std::string node_id(std::size_t index) { return fmt::format("node:{}", index); }

E line_submenu(const TrayState& s) {
  std::vector<E> entries;
  for (std::size_t i = 0; i < s.scenes.size(); ++i)
    entries.push_back(E::check(node_id(i), s.scenes[i].label, s.scenes[i].tag == s.selected_tag));
  // The separator divides scenes from nodes, so it is added only when both groups have entries.
  if (!s.scenes.empty() && !s.nodes.empty()) entries.push_back(E::separator());
  const std::size_t shown = std::min(s.nodes.size(), kMaxMenuNodes);
  // Node ids continue the numbering of the scenes: with 3 scenes the first node is "node:3".
  // tray_command_for undoes the same offset, so the two must change together.
  for (std::size_t j = 0; j < shown; ++j)
    entries.push_back(E::check(node_id(s.scenes.size() + j), s.nodes[j].label, s.nodes[j].tag == s.selected_tag));
  // With 30 nodes, 25 are listed and this entry follows; with exactly 25 it is left out. It shares
  // the id "show" with the top entry of the menu.
  if (s.nodes.size() > kMaxMenuNodes) entries.push_back(E::item("show", s.labels.more_nodes));
  entries.push_back(E::separator());
  entries.push_back(E::item("refresh-nodes", s.labels.refresh_nodes));
  return E::submenu(s.labels.line, std::move(entries));
}

E method_submenu(const TrayState& s) {
  // The method can be switched only while disconnected and idle; otherwise both choices stay
  // visible with their check mark but are disabled.
  const bool changeable = !s.busy && !s.connected;
  std::vector<E> entries{E::check("method:sysproxy", s.labels.method_sysproxy, !s.tun_mode, changeable),
                         E::check("method:tun", s.labels.method_tun, s.tun_mode, changeable)};
  // The disabled "noop" line tells the user why the choices are locked. It appears when connected,
  // not when merely busy.
  if (s.connected) {
    entries.push_back(E::separator());
    entries.push_back(E::item("noop", s.labels.method_locked, false));
  }
  return E::submenu(s.labels.method, std::move(entries));
}

}  // namespace

TrayMenu tray_menu_model(const TrayState& s) {
  const auto& l = s.labels;
  if (!s.logged_in) return {E::item("show", l.show), E::separator(), E::item("quit", l.quit)};

  TrayMenu menu;
  menu.push_back(E::item("show", l.show));
  menu.push_back(E::separator());
  // Busy wins over connected: during a change the entry shows the busy text and is disabled.
  menu.push_back(E::item("toggle", s.busy ? l.busy : s.connected ? l.disconnect : l.connect, !s.busy));
  // Without scenes and nodes the whole submenu is dropped, its refresh entry included.
  if (!s.scenes.empty() || !s.nodes.empty()) menu.push_back(line_submenu(s));
  menu.push_back(E::submenu(l.mode, {E::check("mode:rule", l.mode_rule, !s.global_mode),
                                     E::check("mode:global", l.mode_global, s.global_mode)}));
  if (s.tun_supported) menu.push_back(method_submenu(s));
  menu.push_back(E::separator());
  // Exactly one of the three choices ends up checked: an empty or unknown close_action counts as
  // "ask".
  const bool exit = s.close_action == "exit";
  const bool minimize = s.close_action == "minimize";
  menu.push_back(E::submenu(l.close_behavior, {E::check("close:ask", l.close_ask, !exit && !minimize),
                                               E::check("close:minimize", l.close_minimize, minimize),
                                               E::check("close:exit", l.close_exit, exit)}));
  menu.push_back(E::separator());
  menu.push_back(E::item("quit", l.quit));
  return menu;
}

std::string tooltip_for(const TrayState& state) {
  const auto trimmed = text::trim(state.tooltip);
  if (trimmed.empty()) return ORLA_PRODUCT_NAME;
  return std::string(trimmed);
}

nlohmann::json TrayCommand::to_json() const {
  auto j = nlohmann::json::object();
  j["action"] = action;
  if (value) j["value"] = *value;
  return j;
}

std::optional<std::uint64_t> parse_node_index(std::string_view rest) {
  // One leading plus is dropped here because std::from_chars does not accept it. "+7" gives 7, "+"
  // alone is empty and gives none, and "++7" fails the digit check below.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // Digits alone can still overflow: 18446744073709551616, one above the 64-bit maximum, gives
  // none.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

std::optional<TrayCommand> tray_command_for(const TrayState& s, std::string_view id) {
  struct Fixed {
    std::string_view id, action, value;
  };
  // Ids that need nothing from the state. An id here must match the one tray_menu_model gives its
  // entry, or the choice yields no command.
  static constexpr Fixed kFixed[] = {
      {"mode:rule", "set-mode", "rule"},
      {"mode:global", "set-mode", "global"},
      {"method:sysproxy", "set-method", "sysproxy"},
      {"method:tun", "set-method", "tun"},
      {"close:ask", "set-close", "ask"},
      {"close:minimize", "set-close", "minimize"},
      {"close:exit", "set-close", "exit"},
  };
  if (id == "toggle") return TrayCommand{"toggle", s.connected ? "disconnect" : "connect"};
  if (id == "refresh-nodes") return TrayCommand{"refresh-nodes", std::nullopt};
  for (const auto& f : kFixed)
    if (id == f.id) return TrayCommand{std::string(f.action), std::string(f.value)};

  constexpr std::string_view kNode = "node:";
  if (!id.starts_with(kNode)) return std::nullopt;
  const auto n = parse_node_index(id.substr(kNode.size()));
  if (!n) return std::nullopt;
  // Scenes take the low indices. Past this line the index is at least scenes.size(), so the
  // subtraction below cannot wrap. With 3 scenes and 40 nodes, "node:30" selects nodes[27] and
  // "node:43" gives none.
  if (*n < s.scenes.size()) return TrayCommand{"select-node", s.scenes[*n].tag};
  // The lookup reaches every node, not only the ones the menu lists.
  if (*n - s.scenes.size() < s.nodes.size()) return TrayCommand{"select-node", s.nodes[*n - s.scenes.size()].tag};
  return std::nullopt;
}

}  // namespace orla::tray
