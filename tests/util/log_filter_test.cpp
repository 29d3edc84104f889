/*
 * Checks how a filter text is turned into a log level for a target, and which filter applies when
 * the text comes from the environment. parse_filter gives a filter to be asked through level_for,
 * or a false result for a text it cannot read; filter_from_env then falls back to a default, as it
 * does when RUST_LOG is not set.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "util/log.h"

#include "support/case_names.h"

namespace {
using orla::log::parse_filter;
using spdlog::level::level_enum;

struct Case {
  const char* name;
  const char* filter;
  const char* target;
  level_enum expected;
};

class LogFilterCases : public ::testing::TestWithParam<Case> {};

TEST_P(LogFilterCases, LevelForTarget) {
  const auto& c = GetParam();
  auto f = parse_filter(c.filter);
  ASSERT_TRUE(f) << c.filter;
  EXPECT_EQ(f->level_for(c.target), c.expected) << c.filter << " / " << c.target;
}

// A word without = is a level if it names one, in capitals too, and otherwise a target opened down
// to trace. A target also covers the modules below it, and the order of entries does not decide
// between two that match.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilterCases,
    ::testing::Values(
        Case{"TheDefaultForTheLibrary", "info,orlanet_lib=debug", "orlanet_lib", level_enum::debug},
        Case{"TheDefaultForAModuleOfTheLibrary", "info,orlanet_lib=debug", "orlanet_lib::api", level_enum::debug},
        Case{"TheDefaultForAnotherTarget", "info,orlanet_lib=debug", "other", level_enum::info},
        Case{"AModuleAtTrace", "warn,orlanet_lib::api=trace", "orlanet_lib::api", level_enum::trace},
        Case{"AnotherModuleAtTheDefault", "warn,orlanet_lib::api=trace", "orlanet_lib::singbox", level_enum::warn},
        Case{"TheLongestTargetWins", "orlanet_lib=error,orlanet_lib::tray=info", "orlanet_lib::tray", level_enum::info},
        Case{"ABareTargetLetsEverythingThrough", "orlanet_lib", "orlanet_lib::n3", level_enum::trace},
        Case{"NoDefaultMeansErrorsOnly", "orlanet_lib=debug", "other", level_enum::err},
        Case{"ALevelInCapitals", "DEBUG", "x", level_enum::debug}, Case{"Off", "off", "x", level_enum::off}),
    orla::test::CaseName());

TEST(LogFilter, UnparsableTextsAreRefused) {
  for (const char* bad : {"", "orlanet_lib=loud", "a=b", "=info", "orla net=info", ","}) {
    EXPECT_FALSE(parse_filter(bad)) << bad;
  }
}

TEST(LogFilter, EnvironmentVariableOrDefault) {
  ::setenv("RUST_LOG", "not a=filter", 1);
  // The text is set but cannot be parsed, so the default applies. The variable is read on each
  // call, which is why the later changes take effect.
  EXPECT_EQ(orla::log::filter_from_env().level_for("orlanet_lib::api"), level_enum::debug);
  EXPECT_EQ(orla::log::filter_from_env().level_for("other"), level_enum::info);
  ::setenv("RUST_LOG", "error", 1);
  EXPECT_EQ(orla::log::filter_from_env().level_for("orlanet_lib::api"), level_enum::err);
  ::unsetenv("RUST_LOG");
  EXPECT_EQ(orla::log::filter_from_env().level_for("orlanet_lib"), level_enum::debug);
}

}  // namespace
