// The menu model, the tooltip and the id -> command mapping, all pure functions of a state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tray/tray_menu.h"

namespace orla::tray {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One line per entry: "item id text", "check id text" with " [x]" when ticked, " (off)" when disabled;
// "sep"; "sub text" followed by its entries indented by two blanks.
void render(const TrayMenu& menu, std::vector<std::string>& out, const std::string& indent = "") {
  // Walks the model depth first and appends one line per entry, so the order and nesting of the
  // menu become a flat list that a test can compare as a whole. The caller's vector is extended,
  // not cleared, which is what lets the recursive call add to the same list.
  for (const auto& e : menu) {
    // The tick comes before the disabled mark, so an entry with both reads "[x] (off)". The
    // expected strings below depend on that order. Separators and submenu titles don't print these
    // flags, so a disabled submenu would look the same as an enabled one here.
    const std::string flags = std::string(e.checked ? " [x]" : "") + (e.enabled ? "" : " (off)");
    switch (e.kind) {
      case TrayMenuEntry::Kind::Item:
        out.push_back(fmt::format("{}item {} {}{}", indent, e.id, e.text, flags));
        break;
      case TrayMenuEntry::Kind::CheckItem:
        out.push_back(fmt::format("{}check {} {}{}", indent, e.id, e.text, flags));
        break;
      case TrayMenuEntry::Kind::Separator:
        out.push_back(indent + "sep");
        break;
      case TrayMenuEntry::Kind::Submenu:
        out.push_back(fmt::format("{}sub {}", indent, e.text));
        // Two more blanks per level are what TrayMethodSubmenu relies on to tell the entries of a
        // submenu from the next top-level line.
        render(e.entries, out, indent + "  ");
        break;
    }
  }
}

// Builds the model afresh from the state on each call, so a test may change the state and call
// this again.
std::vector<std::string> lines(const TrayState& s) {
  std::vector<std::string> out;
  render(tray_menu_model(s), out);
  return out;
}

// Tag and label differ on purpose: make_nodes("n", 2) gives n0 with "n-label0" and n1 with
// "n-label1". A menu that showed the tag, or a command that carried the label, would therefore
// fail the comparisons.
std::vector<TrayNode> make_nodes(std::string_view prefix, std::size_t n) {
  std::vector<TrayNode> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({fmt::format("{}{}", prefix, i), fmt::format("{}-label{}", prefix, i)});
  return out;
}

// Only two labels are replaced, so expected texts mix "Show" and "Quit" with the default Chinese
// ones. Scenes and nodes stay empty and tun_supported stays false, which keeps both the line and
// the method submenu out until a test asks for them.
TrayState signed_in() {
  TrayState s;
  s.logged_in = true;
  s.labels.show = "Show";
  s.labels.quit = "Quit";
  return s;
}

// The connection flag and the nodes are set to show that they add neither a toggle nor a line
// submenu while signed out. The texts are the default labels, as none are set here.
TEST(TrayMenuModel, SignedOutIsShowSeparatorQuit) {
  TrayState s;
  s.connected = true;  // nothing but logged_in is consulted
  s.nodes = make_nodes("n", 3);
  EXPECT_THAT(lines(s), ElementsAre("item show 显示 OrlaNet", "sep", "item quit 退出"));
  EXPECT_EQ(tooltip_for(TrayState{}), "OrlaNet");
}

// The smallest signed-in menu. Without scenes and nodes there is no line submenu, and without TUN
// support no method submenu. The default close_action is an empty string, which matches none of
// the three choices, yet "ask" is ticked as the fallback.
TEST(TrayMenuModel, SignedInIdleWithoutLines) {
  EXPECT_THAT(
      lines(signed_in()),
      ElementsAre("item show Show", "sep", "item toggle 立即连接", "sub 代理模式", "  check mode:rule 智能分流 [x]",
                  "  check mode:global 全局模式", "sep", "sub 点关闭按钮时", "  check close:ask 每次询问 [x]",
                  "  check close:minimize 最小化到托盘", "  check close:exit 直接退出", "sep", "item quit Quit"));
}

// With both flags set, busy wins over connected: the toggle shows the busy text instead of the
// disconnect text and is disabled. The mode and close choices stay enabled, while the method
// choices are locked but keep their tick, so the user can still see which method is in use.
TEST(TrayMenuModel, BusyAndConnectedLocksToggleAndMethod) {
  auto s = signed_in();
  s.busy = s.connected = s.tun_supported = s.tun_mode = s.global_mode = true;
  s.close_action = "exit";
  EXPECT_THAT(
      lines(s),
      ElementsAre("item show Show", "sep", "item toggle 处理中… (off)", "sub 代理模式", "  check mode:rule 智能分流",
                  "  check mode:global 全局模式 [x]", "sub 连接方式", "  check method:sysproxy 系统代理 (off)",
                  "  check method:tun 增强模式 (TUN) [x] (off)", "  sep", "  item noop 已连接 — 请先断开才能切换 (off)",
                  "sep", "sub 点关闭按钮时", "  check close:ask 每次询问", "  check close:minimize 最小化到托盘",
                  "  check close:exit 直接退出 [x]", "sep", "item quit Quit"));
}

// One row of the method table: three flags go into the state, then the toggle line and the lines
// under the method title are compared.
struct MethodCase {
  const char* name;
  bool busy, connected, tun_supported;
  std::vector<std::string> method_lines;  // empty: no method submenu
  const char* toggle;
};

class TrayMethodSubmenu : public ::testing::TestWithParam<MethodCase> {};

TEST_P(TrayMethodSubmenu, OnlyWithTunSupportedAndLockedWhileConnected) {
  const auto& c = GetParam();
  auto s = signed_in();
  s.busy = c.busy;
  s.connected = c.connected;
  s.tun_supported = c.tun_supported;
  auto all = lines(s);
  // Index 2 is the toggle because a signed-in menu starts with the show entry and a separator.
  EXPECT_EQ(all[2], c.toggle);
  std::vector<std::string> method;
  // Finds the title by its exact text, then takes the lines that follow for as long as they are
  // indented. The separator inside the submenu is rendered as "  sep" and is kept, while the next
  // top-level line has no indent and ends the run.
  auto it = std::find(all.begin(), all.end(), "sub 连接方式");
  if (it != all.end())
    for (++it; it != all.end() && it->starts_with("  "); ++it) method.push_back(*it);
  // Comparing the lines alone could not tell a missing submenu from one with a title and no
  // entries. For the latter the iterator stops at the next top-level line, not at the end, so this
  // check fails.
  EXPECT_EQ(it == all.end() && method.empty(), c.method_lines.empty());
  EXPECT_EQ(method, c.method_lines);
}

// The rows separate two reasons for a lock. Busy alone disables both methods without an
// explanation, while connected also adds a separator and the disabled noop line that says to
// disconnect first. Being connected does not disable the toggle, since it is the way to
// disconnect.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrayMethodSubmenu,
    ::testing::Values(
        MethodCase{"unsupported_idle", false, false, false, {}, "item toggle 立即连接"},
        MethodCase{"unsupported_connected", false, true, false, {}, "item toggle 断开连接"},
        MethodCase{"supported_idle",
                   false,
                   false,
                   true,
                   {"  check method:sysproxy 系统代理 [x]", "  check method:tun 增强模式 (TUN)"},
                   "item toggle 立即连接"},
        MethodCase{"supported_busy_not_connected",
                   true,
                   false,
                   true,
                   {"  check method:sysproxy 系统代理 [x] (off)", "  check method:tun 增强模式 (TUN) (off)"},
                   "item toggle 处理中… (off)"},
        MethodCase{"supported_connected",
                   false,
                   true,
                   true,
                   {"  check method:sysproxy 系统代理 [x] (off)", "  check method:tun 增强模式 (TUN) (off)", "  sep",
                    "  item noop 已连接 — 请先断开才能切换 (off)"},
                   "item toggle 断开连接"}),
    [](const auto& info) { return std::string(info.param.name); });

// The line submenu as lines, without its title.
std::vector<std::string> line_submenu(const TrayState& s) {
  // The submenu is found by its title, taken from the same state's labels, so this works with
  // replaced labels too. Its entries are rendered without an indent.
  for (const auto& e : tray_menu_model(s))
    if (e.kind == TrayMenuEntry::Kind::Submenu && e.text == s.labels.line) {
      std::vector<std::string> out;
      render(e.entries, out);
      return out;
    }
  // An empty result stands for a menu without a line submenu, which callers compare with empty().
  return {};
}

// Ids are one running index over scenes and then nodes, so node j has id 3 + j: n4 is node:7 and
// the last one listed, n24, is node:27. The limit of 25 counts nodes alone, giving 28 lines with
// the three scenes. Nodes n25 to n29 are replaced by one entry that has the id of the show item.
TEST(TrayLineSubmenu, ThreeScenesAndThirtyNodesListTwentyFiveAndTheMoreEntry) {
  auto s = signed_in();
  s.scenes = make_nodes("s", 3);
  s.nodes = make_nodes("n", 30);
  s.selected_tag = "n4";
  std::vector<std::string> expected{"check node:0 s-label0", "check node:1 s-label1", "check node:2 s-label2", "sep"};
  for (int j = 0; j < 25; ++j)
    expected.push_back(fmt::format("check node:{} n-label{}{}", 3 + j, j, j == 4 ? " [x]" : ""));
  expected.insert(expected.end(), {"item show 更多线路请在主窗口选择…", "sep", "item refresh-nodes 刷新线路列表"});
  EXPECT_THAT(line_submenu(s), ElementsAreArray(expected));
}

// The boundary of the limit: 25 nodes still fit, so the separator follows the last node directly.
TEST(TrayLineSubmenu, ExactlyTwentyFiveNodesHaveNoMoreEntry) {
  auto s = signed_in();
  s.nodes = make_nodes("n", 25);
  auto sub = line_submenu(s);
  ASSERT_EQ(sub.size(), 27u);  // 25 nodes, separator, refresh; no scene separator without scenes
  EXPECT_EQ(sub[24], "check node:24 n-label24");
  EXPECT_EQ(sub[25], "sep");
  EXPECT_EQ(sub[26], "item refresh-nodes 刷新线路列表");
}

// No tag is selected here, so the default "auto" applies and ticks both scenes that carry it. Ids
// follow the position and not the tag, which keeps the two entries apart as node:0 and node:2.
// With the scenes gone, the refresh entry goes too, as it lives inside the submenu.
TEST(TrayLineSubmenu, ScenesOnlyNoSeparatorBetweenAndEveryEqualTagTicked) {
  auto s = signed_in();
  s.scenes = {{"auto", "Auto"}, {"fast", "Fast"}, {"auto", "Auto again"}};
  EXPECT_THAT(line_submenu(s), ElementsAre("check node:0 Auto [x]", "check node:1 Fast", "check node:2 Auto again [x]",
                                           "sep", "item refresh-nodes 刷新线路列表"));
  s.scenes.clear();
  EXPECT_TRUE(line_submenu(s).empty());  // no lines: no submenu at all
}

// An ampersand can mark a mnemonic in native menus, but the model leaves it as it is and does not
// double it. "Exit" is not the known value "exit", so it is treated like an unknown one and "ask"
// is ticked.
TEST(TrayMenuModel, TextsAreCarriedAsShownAndCloseActionIsCaseSensitive) {
  auto s = signed_in();
  s.labels.connect = "Connect & go";
  s.nodes = {{"a", "R&D"}};
  s.close_action = "Exit";
  auto all = lines(s);
  EXPECT_EQ(all[2], "item toggle Connect & go");
  EXPECT_EQ(all[4], "  check node:0 R&D");
  EXPECT_NE(std::find(all.begin(), all.end(), "  check close:ask 每次询问 [x]"), all.end());
  // Every check entry is one of a group of exclusive choices.
  for (const auto& e : tray_menu_model(s)) {
    // One level of children is enough, because check entries sit directly inside a top-level
    // submenu.
    for (const auto& child : e.entries) {
      if (child.kind == TrayMenuEntry::Kind::CheckItem) {
        EXPECT_TRUE(child.radio) << child.id;
      }
    }
  }
}

struct TooltipCase {
  const char* name;
  const char* tooltip;
  const char* shown;
};

class TrayTooltip : public ::testing::TestWithParam<TooltipCase> {};

TEST_P(TrayTooltip, StripsUnicodeSpaceAndFallsBackToTheName) {
  TrayState s;
  s.tooltip = GetParam().tooltip;
  EXPECT_EQ(tooltip_for(s), GetParam().shown);
}

// Only the ends are stripped. The ideographic space U+3000 and the no-break space U+00A0 count as
// blanks there, while the blanks around the middle dot stay. A tooltip with nothing left after
// stripping falls back to the name.
INSTANTIATE_TEST_SUITE_P(Cases, TrayTooltip,
                         ::testing::Values(TooltipCase{"EmptyGivesTheName", "", "OrlaNet"},
                                           TooltipCase{"BlanksAloneGiveTheName", " \t \t", "OrlaNet"},
                                           TooltipCase{"BlanksAroundAreStripped", " A ", "A"},
                                           TooltipCase{"UnicodeSpacesAroundAreStripped", "\u3000Orla · 已连接\u00a0",
                                                       "Orla · 已连接"},
                                           TooltipCase{"AnAmpersandStays", "a & b", "a & b"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Choices against a state with 2 scenes and 5 nodes.
TrayState two_scenes_five_nodes() {
  // Indexes 0 and 1 are the scenes and 2 to 6 are n0 to n4, so node:4 means n2 and node:7 is the
  // first index past the end.
  auto s = signed_in();
  s.scenes = {{"auto", "Auto"}, {"fast", "Fast"}};
  s.nodes = make_nodes("n", 5);
  return s;
}

// An empty command means that the id must map to nothing.
struct ChoiceCase {
  const char* id;
  std::optional<TrayCommand> command;
};

class TrayChoiceMapping : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(TrayChoiceMapping, MapsIdsToCommands) {
  EXPECT_EQ(tray_command_for(two_scenes_five_nodes(), GetParam().id), GetParam().command);
}

// The number after "node:" may have one plus sign and leading zeros, but no minus, blank or
// trailing letter. 18446744073709551616 is 2^64 and does not fit 64 bits, while one less fits but
// lies far past the end; both give no command instead of wrapping to a valid line. The ids show,
// quit and noop give none either, and the match is case-sensitive.
INSTANTIATE_TEST_SUITE_P(Cases, TrayChoiceMapping,
                         ::testing::Values(ChoiceCase{"node:4", TrayCommand{"select-node", "n2"}},
                                           ChoiceCase{"node:0", TrayCommand{"select-node", "auto"}},
                                           ChoiceCase{"node:+1", TrayCommand{"select-node", "fast"}},
                                           ChoiceCase{"node:6", TrayCommand{"select-node", "n4"}},
                                           ChoiceCase{"node:007", std::nullopt},  // line 7 is past the end
                                           ChoiceCase{"node:7", std::nullopt}, ChoiceCase{"node:-1", std::nullopt},
                                           ChoiceCase{"node:1a", std::nullopt}, ChoiceCase{"node:", std::nullopt},
                                           ChoiceCase{"node:+", std::nullopt}, ChoiceCase{"node:++1", std::nullopt},
                                           ChoiceCase{"node: 1", std::nullopt},
                                           ChoiceCase{"node:18446744073709551616", std::nullopt},
                                           ChoiceCase{"node:18446744073709551615", std::nullopt},
                                           ChoiceCase{"toggle", TrayCommand{"toggle", "connect"}},
                                           ChoiceCase{"mode:rule", TrayCommand{"set-mode", "rule"}},
                                           ChoiceCase{"mode:global", TrayCommand{"set-mode", "global"}},
                                           ChoiceCase{"method:sysproxy", TrayCommand{"set-method", "sysproxy"}},
                                           ChoiceCase{"method:tun", TrayCommand{"set-method", "tun"}},
                                           ChoiceCase{"close:ask", TrayCommand{"set-close", "ask"}},
                                           ChoiceCase{"close:minimize", TrayCommand{"set-close", "minimize"}},
                                           ChoiceCase{"close:exit", TrayCommand{"set-close", "exit"}},
                                           ChoiceCase{"refresh-nodes", TrayCommand{"refresh-nodes", std::nullopt}},
                                           ChoiceCase{"show", std::nullopt}, ChoiceCase{"quit", std::nullopt},
                                           ChoiceCase{"noop", std::nullopt}, ChoiceCase{"Mode:rule", std::nullopt}),
                         [](const auto& info) {
                           // Characters that are not letters or digits become underscores, as test
                           // names can't hold them. That makes "node:+1", "node:-1" and "node: 1"
                           // all "node__1", so the index is appended to keep the names unique. The
                           // cast matters because std::isalnum is undefined for negative values.
                           std::string name;
                           for (char c : std::string(info.param.id))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name + "_" + std::to_string(info.index);
                         });

// The direction of the toggle comes from the state at the time of the choice, not from the id.
// Lookup is not bound by the menu's limit: with 2 scenes, node:41 is node 41 - 2 = 39, although
// the menu lists nodes only up to node:26.
TEST(TrayChoiceMapping, ToggleFollowsTheStoredConnectedFlagAndNodesPastTheMenuAreReachable) {
  auto s = two_scenes_five_nodes();
  s.connected = true;
  EXPECT_EQ(tray_command_for(s, "toggle"), (TrayCommand{"toggle", "disconnect"}));
  s.nodes = make_nodes("n", 40);
  EXPECT_EQ(tray_command_for(s, "node:41"), (TrayCommand{"select-node", "n39"}));
}

// A command without a value must leave the key out and not write null, so the two forms stay
// distinct for whoever reads the JSON.
TEST(TrayCommandJson, ValueKeyLeftOutWhenAbsent) {
  EXPECT_EQ(TrayCommand({"refresh-nodes", std::nullopt}).to_json().dump(), R"({"action":"refresh-nodes"})");
  EXPECT_EQ(TrayCommand({"set-mode", "global"}).to_json().dump(), R"({"action":"set-mode","value":"global"})");
}

}  // namespace
}  // namespace orla::tray
