// The program's start when the application cannot be built: no display to open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/programs.h"
#include "support/test_server.h"

namespace {

TEST(StartupFailure, WithoutADisplayTheProgramSaysSoAndEnds) {
  orla::test::TempDir home;
  orla::test::ProgramEnv env{{{"HOME", home.path().string()},
                              {"XDG_DATA_HOME", (home.path() / "data").string()},
                              {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                              {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                              {"PROGRAMDATA", (home.path() / "machine").string()},
                              {"NO_COLOR", "1"}},
                             {"DISPLAY", "WAYLAND_DISPLAY", "LOCALAPPDATA", "APPDATA"}};
  auto run = orla::test::run_with_input(orla::test::bin_dir() / "orlanet", {}, "", env);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->status.code, 101) << run->out << run->err;
  EXPECT_THAT(run->out, ::testing::HasSubstr("启动 orlaNet 失败: cannot open display"));
}

}  // namespace
