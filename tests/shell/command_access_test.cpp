/*
 * Checks which plugin commands a page may call. granted_to_main_window looks at the command text
 * alone; plugin_access_refusal also weighs the window's label and whether the page is the
 * program's own, and answers nullopt for allowed or the refusal text. Sample lists of granted and
 * refused commands run through both, so the two must agree.
 */
#include "shell/command_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "support/case_names.h"

namespace orla::shell {
namespace {

// Pins the size of the whole grant list, since the cases below are only samples of it: a command
// added or dropped unnoticed would change the count.
TEST(CommandAccess, GrantsExactlyTheListedCommands) { EXPECT_EQ(granted_command_count(), 112u); }

class GrantedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GrantedTest, MainWindowMayCall) {
  EXPECT_TRUE(granted_to_main_window(GetParam()));
  EXPECT_EQ(plugin_access_refusal(GetParam(), "main", /*own_page=*/true), std::nullopt);
}

// Window label and page are judged separately: either one wrong is enough for a refusal, and
// "Main" shows that the label is compared with its letter case.
TEST_P(GrantedTest, RefusedToOtherWindowsAndOtherPages) {
  const std::string expected = std::string("Command ") + GetParam() + " not allowed by ACL";
  EXPECT_EQ(plugin_access_refusal(GetParam(), "other", true), expected);
  EXPECT_EQ(plugin_access_refusal(GetParam(), "main", /*own_page=*/false), expected);
  EXPECT_EQ(plugin_access_refusal(GetParam(), "Main", true), expected);
}

// "plugin:event|listen" gives "event_listen".
std::string command_case_name(const ::testing::TestParamInfo<const char*>& info) {
  std::string name(std::string_view(info.param).substr(std::string_view("plugin:").size()));
  // GoogleTest allows only letters, digits and underscores in the name of a parameterized case, so
  // the '|' has to be replaced.
  std::replace(name.begin(), name.end(), '|', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Commands, GrantedTest,
                         ::testing::Values("plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit_to",
                                           "plugin:process|restart", "plugin:process|exit", "plugin:shell|open",
                                           "plugin:updater|check", "plugin:updater|download_and_install",
                                           "plugin:window|title", "plugin:window|is_visible", "plugin:app|version",
                                           "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:store|get_store",
                                           "plugin:dialog|message", "plugin:resources|close",
                                           "plugin:webview|webview_size", "plugin:tray|set_temp_dir_path",
                                           "plugin:path|resolve_directory", "plugin:image|rgba"),
                         command_case_name);

// Each case brings a name of its own, because the rule used for the granted commands would keep
// the second colon of "plugin:core:event|listen" or a trailing blank, and neither may stand in a
// test name.
class RefusedTest : public ::testing::TestWithParam<orla::test::Named<const char*>> {};

TEST_P(RefusedTest, RefusedWithTheAclText) {
  const char* command = GetParam().second;
  EXPECT_FALSE(granted_to_main_window(command));
  EXPECT_EQ(plugin_access_refusal(command, "main", true), std::string("Command ") + command + " not allowed by ACL");
}

using Refused = orla::test::Named<const char*>;
// Several are commands of plugins that have others granted, such as window|close beside
// window|title: a grant covers one command, not its plugin. Capitals, a trailing blank and a
// nested plugin name are near misses of the granted event|listen and show that the text must match
// exactly.
INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedTest,
    ::testing::Values(Refused{"window_set_title", "plugin:window|set_title"},
                      Refused{"window_close", "plugin:window|close"}, Refused{"window_hide", "plugin:window|hide"},
                      Refused{"window_set_min_size", "plugin:window|set_min_size"},
                      Refused{"shell_execute", "plugin:shell|execute"}, Refused{"shell_spawn", "plugin:shell|spawn"},
                      Refused{"shell_kill", "plugin:shell|kill"},
                      Refused{"shell_stdin_write", "plugin:shell|stdin_write"},
                      Refused{"webview_create_webview_window", "plugin:webview|create_webview_window"},
                      Refused{"webview_print", "plugin:webview|print"}, Refused{"app_app_hide", "plugin:app|app_hide"},
                      Refused{"app_default_window_icon", "plugin:app|default_window_icon"},
                      Refused{"APluginWithoutACommand", "plugin:event"}, Refused{"AnEmptyCommand", "plugin:event|"},
                      Refused{"AnEmptyPlugin", "plugin:|listen"}, Refused{"APluginInCapitals", "plugin:EVENT|listen"},
                      Refused{"ATrailingBlank", "plugin:event|listen "}, Refused{"fs_read_file", "plugin:fs|read_file"},
                      Refused{"ANestedPluginName", "plugin:core:event|listen"}),
    orla::test::CaseName());

TEST(CommandAccess, ApplicationCommandsAreNotPluginCommands) {
  EXPECT_FALSE(is_plugin_command("cmd_platform"));
  EXPECT_FALSE(granted_to_main_window("cmd_platform"));
  // The prefix is enough here: the text has no '|' and no command after it, yet it counts as a
  // plugin command.
  EXPECT_TRUE(is_plugin_command("plugin:nothing"));
}

}  // namespace
}  // namespace orla::shell
