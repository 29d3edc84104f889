// The program's start when the application cannot be built: no display to open; and what it makes of
// "--automation" before it gets there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

#include "support/programs.h"
#include "support/test_server.h"

namespace {

orla::test::ProgramEnv headless_env(const orla::test::TempDir& home) {
  return orla::test::ProgramEnv{{{"HOME", home.path().string()},
                                 {"XDG_DATA_HOME", (home.path() / "data").string()},
                                 {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                 {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                 {"PROGRAMDATA", (home.path() / "machine").string()},
                                 {"NO_COLOR", "1"}},
                                {"DISPLAY", "WAYLAND_DISPLAY", "LOCALAPPDATA", "APPDATA", "ORLA_TEST_SETTINGS"}};
}

TEST(StartupFailure, WithoutADisplayTheProgramSaysSoAndEnds) {
  orla::test::TempDir home;
  auto run = orla::test::run_with_input(orla::test::bin_dir() / "orlanet", {}, "", headless_env(home));
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->status.code, 101) << run->out << run->err;
  EXPECT_THAT(run->out, ::testing::HasSubstr("启动 orlaNet 失败: cannot open display"));
}

// "--automation" hands the window to WebDriver only where the build allows it: a build with the setting off
// (as every product build) says it ignores the flag; this test build honours it.
TEST(StartupFailure, AutomationIsIgnoredWhereTheBuildDoesNotAllowIt) {
  constexpr const char* kIgnored = "--automation ignored: this build does not allow WebDriver control of the window";
  for (const char* allowed : {"off", "on"}) {
    orla::test::TempDir home;
    const auto settings = home.path() / "settings.json";
    std::ofstream(settings) << R"({"ORLA_AUTOMATION":")" << allowed << R"("})";
    auto env = headless_env(home);
    env.unset.pop_back();  // ORLA_TEST_SETTINGS: set here instead
    env.set.emplace_back("ORLA_TEST_SETTINGS", settings.string());
    auto run = orla::test::run_with_input(orla::test::bin_dir() / "orlanet", {"--automation"}, "", env);
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_EQ(run->status.code, 101) << run->out << run->err;
    const std::string said = run->out + run->err;
    if (std::string_view(allowed) == "off")
      EXPECT_THAT(said, ::testing::HasSubstr(kIgnored));
    else
      EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr(kIgnored)));
  }
}

}  // namespace
