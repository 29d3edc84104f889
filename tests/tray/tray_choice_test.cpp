// "cmd_update_tray" and menu choices against a tray of the test's own, with a recording view and sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "tray/tray.h"
#include "util/log.h"

namespace orla::tray {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the native tray. The setters lock because a menu choice re-applies the state
// through a future, possibly on another thread. Tests read the fields without the lock, after
// store() has returned or choose() has waited.
class RecordingView : public TrayView {
 public:
  bool icon = true;
  std::optional<MenuError> menu_failure;

  bool has_icon() override { return icon; }
  tl::expected<void, MenuError> set_menu(const TrayMenu& menu) override {
    std::lock_guard lock(mutex);
    // Counts attempts, not successes: a failing call raises the count but leaves last_menu as it
    // was.
    ++menu_sets;
    if (menu_failure) return tl::unexpected(*menu_failure);
    last_menu = menu;
    return {};
  }
  Result<void> set_tooltip(const std::string& text) override {
    std::lock_guard lock(mutex);
    tooltips.push_back(text);
    return {};
  }

  std::mutex mutex;
  int menu_sets = 0;
  TrayMenu last_menu;
  std::vector<std::string> tooltips;
};

// Stands in for the rest of the application, recording what a menu choice asks of it.
class RecordingSink : public TrayChoiceSink {
 public:
  void show_main_window() override { ++shows; }
  void request_exit(int code) override { exits.push_back(code); }
  Result<void> emit_tray_command(const nlohmann::json& payload) override {
    // Recorded before the failure is returned, so a test can see what a failed emit tried to send.
    emitted.push_back(payload.dump());
    if (emit_fails) return fail("no web view");
    return {};
  }
  int shows = 0;
  std::vector<int> exits;
  std::vector<std::string> emitted;
  bool emit_fails = false;
};

class TrayChoice : public ::testing::Test {
 protected:
  // Installing the view draws nothing by itself. The counts rely on that: the first stored state
  // is menu set number 1.
  void SetUp() override {
    view = std::make_shared<RecordingView>();
    tray.install_view(view);
  }

  // Decodes the text as the command's argument and stores it. The ASSERT only leaves this helper,
  // so a bad text fails the test without stopping it.
  void store(const char* json) {
    auto s = tray_state_reader().read_text(json);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(tray.cmd_update_tray(std::move(*s)).is_null());
  }
  // Waits for the re-apply that follows the choice, so menu_sets and the log are settled when it
  // returns. The limit turns a lost re-apply into a failure instead of a hang.
  void choose(std::string_view id) {
    auto reapply = tray.on_menu_command(sink, id);
    ASSERT_EQ(reapply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  Tray tray;
  std::shared_ptr<RecordingView> view;
  RecordingSink sink;
};

// Line numbers in "node:N" count the scenes first and then the nodes: 0 and 1 are the scenes, 2 to
// 6 are n0 to n4, and 7 is the first number past the end.
constexpr const char* kTwoScenesFiveNodes =
    R"({"logged_in":true,"scenes":[["auto","Auto"],["fast","Fast"]],
        "nodes":[["n0","N0"],["n1","N1"],["n2","N2"],["n3","N3"],["n4","N4"]],"tooltip":" Orla "})";

// A tray that was never given a state still has something to draw, including a tooltip.
TEST_F(TrayChoice, BeforeTheFirstStateTheDefaultIsShown) {
  EXPECT_EQ(tray.snapshot(), default_tray_state());
  tray.apply();
  EXPECT_EQ(view->last_menu, tray_menu_model(default_tray_state()));
  EXPECT_THAT(view->tooltips, ElementsAre("OrlaNet"));
}

TEST_F(TrayChoice, NodeChoiceEmitsTheTagOfThatLineAndReapplies) {
  store(kTwoScenesFiveNodes);
  ASSERT_EQ(view->menu_sets, 1);
  choose("node:4");
  EXPECT_THAT(sink.emitted, ElementsAre(R"({"action":"select-node","value":"n2"})"));
  EXPECT_EQ(view->menu_sets, 2);
  choose("node:+1");
  EXPECT_EQ(sink.emitted.back(), R"({"action":"select-node","value":"fast"})");
  // The stored tooltip " Orla " is trimmed before it reaches the view.
  EXPECT_EQ(view->tooltips.back(), "Orla");
}

TEST_F(TrayChoice, ChoicesMappingToNothingEmitNothingButReapply) {
  store(kTwoScenesFiveNodes);
  // In turn: a negative number, trailing characters, no number, one past the last line, and an id
  // of no known form.
  for (const char* id : {"node:-1", "node:1a", "node:", "node:7", "bogus"}) choose(id);
  EXPECT_TRUE(sink.emitted.empty());
  // One set from store() and one for each of the five choices.
  EXPECT_EQ(view->menu_sets, 1 + 5);
  EXPECT_EQ(view->last_menu, tray_menu_model(tray.snapshot()));
}

// The emit fails, yet the menu is set again: one set from store() and one after the choice.
TEST_F(TrayChoice, RefreshNodesHasNoValueKeyAndAFailedEmitStillReapplies) {
  store(kTwoScenesFiveNodes);
  sink.emit_fails = true;
  choose("refresh-nodes");
  EXPECT_THAT(sink.emitted, ElementsAre(R"({"action":"refresh-nodes"})"));
  EXPECT_EQ(view->menu_sets, 2);
}

TEST_F(TrayChoice, ShowQuitAndNoopAreHandledHereWithoutReapply) {
  store(kTwoScenesFiveNodes);
  tray.on_menu_event(sink, "show");
  tray.on_menu_event(sink, "quit");
  tray.on_menu_event(sink, "noop");
  EXPECT_EQ(sink.shows, 1);
  // Quit asks for an exit with code 0.
  EXPECT_THAT(sink.exits, ElementsAre(0));
  EXPECT_TRUE(sink.emitted.empty());
  EXPECT_EQ(view->menu_sets, 1);
}

TEST_F(TrayChoice, EqualStateChangesNothingAndUndecodableStateLeavesTheStoredOne) {
  store(kTwoScenesFiveNodes);
  const auto stored = tray.snapshot();
  store(kTwoScenesFiveNodes);  // equal: no native work
  EXPECT_EQ(view->menu_sets, 1);
  EXPECT_EQ(view->tooltips.size(), 1u);

  // A null for "busy" makes the reader refuse the whole text, so the new "logged_in" value is not
  // taken either.
  auto bad = tray_state_reader().read_text(R"({"logged_in":false,"busy":null})");
  EXPECT_FALSE(bad);  // the command answers the argument error and never reaches cmd_update_tray
  EXPECT_EQ(tray.snapshot(), stored);

  // A state that differs is applied: the second menu set, with the three entries of the logged-out
  // menu.
  store(R"({"logged_in":false})");
  EXPECT_EQ(view->menu_sets, 2);
  EXPECT_EQ(view->last_menu.size(), 3u);
}

TEST_F(TrayChoice, NoIconStoresButDrawsNothingAndMenuFailureStillSetsTheTooltip) {
  view->icon = false;
  // The state is kept even when there is no icon to show it on.
  store(R"({"logged_in":true})");
  EXPECT_TRUE(tray.snapshot().logged_in);
  EXPECT_EQ(view->menu_sets, 0);
  EXPECT_TRUE(view->tooltips.empty());

  view->icon = true;
  view->menu_failure = TrayView::MenuError(MenuErrorKind::Building, "no menu");
  // The tooltip makes this state differ from the stored one; an equal state would be skipped and
  // the failing menu never tried. The failure leaves last_menu empty but does not keep the tooltip
  // from being set.
  store(R"({"logged_in":true,"tooltip":"T"})");
  EXPECT_EQ(view->menu_sets, 1);
  EXPECT_TRUE(view->last_menu.empty());
  EXPECT_THAT(view->tooltips, ElementsAre("T"));
}

// What the tray logs when the view or the sink fails, read from a sink of the test's own.
class TrayFailureLog : public TrayChoice {
 protected:
  // The base set-up must run first to install the view. The sink then writes into the stream that
  // the tests search.
  void SetUp() override {
    TrayChoice::SetUp();
    log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    log::add_sink(log_sink);
  }
  // The logger is shared and the sink holds a reference to the stream, so it must be removed
  // before the fixture and its stream go away.
  void TearDown() override { log::remove_sink(log_sink); }

  std::ostringstream logged;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink;
};

TEST_F(TrayFailureLog, AMenuFailureIsLoggedByItsKind) {
  view->menu_failure = TrayView::MenuError(MenuErrorKind::Building, "no items");
  store(R"({"logged_in":true})");
  EXPECT_THAT(logged.str(), HasSubstr("托盘菜单构建失败: no items"));
  EXPECT_THAT(logged.str(), Not(HasSubstr("托盘菜单更新失败")));

  // Clears the first message so that the second check cannot match it. The next state flips
  // "logged_in", because an equal one would not reach the view.
  logged.str("");
  view->menu_failure = TrayView::MenuError(MenuErrorKind::Setting, "the main loop did not answer");
  store(R"({"logged_in":false})");
  EXPECT_THAT(logged.str(), HasSubstr("托盘菜单更新失败: the main loop did not answer"));
  EXPECT_THAT(logged.str(), Not(HasSubstr("托盘菜单构建失败")));
}

TEST_F(TrayFailureLog, AFailedEmitIsLoggedWithItsText) {
  store(kTwoScenesFiveNodes);
  sink.emit_fails = true;
  choose("refresh-nodes");
  EXPECT_THAT(logged.str(), HasSubstr("托盘命令发送失败: no web view"));
}

// A click carries only the id "toggle". The value comes from the state stored last, so connected
// true gives "disconnect".
TEST_F(TrayChoice, ToggleReadsTheStoredStateAtClickTime) {
  store(R"({"logged_in":true,"connected":false})");
  store(R"({"logged_in":true,"connected":true})");
  choose("toggle");
  EXPECT_THAT(sink.emitted, ElementsAre(R"({"action":"toggle","value":"disconnect"})"));
}

}  // namespace
}  // namespace orla::tray
