#include "shell/command_access.h"

#include <gtest/gtest.h>

namespace orla::shell {
namespace {

TEST(CommandAccess, GrantsExactlyTheListedCommands) { EXPECT_EQ(granted_command_count(), 112u); }

class GrantedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GrantedTest, MainWindowMayCall) {
  EXPECT_TRUE(granted_to_main_window(GetParam()));
  EXPECT_EQ(plugin_access_refusal(GetParam(), "main", /*own_page=*/true), std::nullopt);
}

TEST_P(GrantedTest, RefusedToOtherWindowsAndOtherPages) {
  const std::string expected = std::string("Command ") + GetParam() + " not allowed by ACL";
  EXPECT_EQ(plugin_access_refusal(GetParam(), "other", true), expected);
  EXPECT_EQ(plugin_access_refusal(GetParam(), "main", /*own_page=*/false), expected);
  EXPECT_EQ(plugin_access_refusal(GetParam(), "Main", true), expected);
}

INSTANTIATE_TEST_SUITE_P(Commands, GrantedTest,
                         ::testing::Values("plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit_to",
                                           "plugin:process|restart", "plugin:process|exit", "plugin:shell|open",
                                           "plugin:updater|check", "plugin:updater|download_and_install",
                                           "plugin:window|title", "plugin:window|is_visible", "plugin:app|version",
                                           "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:store|get_store",
                                           "plugin:dialog|message", "plugin:resources|close",
                                           "plugin:webview|webview_size", "plugin:tray|set_temp_dir_path",
                                           "plugin:path|resolve_directory", "plugin:image|rgba"));

class RefusedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedTest, RefusedWithTheAclText) {
  EXPECT_FALSE(granted_to_main_window(GetParam()));
  EXPECT_EQ(plugin_access_refusal(GetParam(), "main", true),
            std::string("Command ") + GetParam() + " not allowed by ACL");
}

INSTANTIATE_TEST_SUITE_P(Commands, RefusedTest,
                         ::testing::Values("plugin:window|set_title", "plugin:window|close", "plugin:window|hide",
                                           "plugin:window|set_min_size", "plugin:shell|execute", "plugin:shell|spawn",
                                           "plugin:shell|kill", "plugin:shell|stdin_write",
                                           "plugin:webview|create_webview_window", "plugin:webview|print",
                                           "plugin:app|app_hide", "plugin:app|default_window_icon", "plugin:event",
                                           "plugin:event|", "plugin:|listen", "plugin:EVENT|listen",
                                           "plugin:event|listen ", "plugin:fs|read_file", "plugin:core:event|listen"));

TEST(CommandAccess, ApplicationCommandsAreNotPluginCommands) {
  EXPECT_FALSE(is_plugin_command("cmd_platform"));
  EXPECT_FALSE(granted_to_main_window("cmd_platform"));
  EXPECT_TRUE(is_plugin_command("plugin:nothing"));
}

}  // namespace
}  // namespace orla::shell
