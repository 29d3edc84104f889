// The core log ring and the texts of the monitor.
#include <gtest/gtest.h>

#include <string>

#include "singbox/core.h"
#include "singbox/log_ring.h"

namespace orla::singbox {
namespace {

TEST(LogRing, DropsTheOldestBeyondTwoHundred) {
  clear_core_log();
  EXPECT_TRUE(core_log_snapshot().empty());
  for (int i = 1; i <= 201; ++i) push_core_log("line " + std::to_string(i));
  const auto lines = core_log_snapshot();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 201");
  clear_core_log();
  EXPECT_TRUE(core_log_snapshot().empty());
}

TEST(TerminationLine, WritesSomeAndNone) {
  EXPECT_EQ(termination_line({1, std::nullopt}), "[terminated] code=Some(1) signal=None");
  EXPECT_EQ(termination_line({std::nullopt, 9}), "[terminated] code=None signal=Some(9)");
  EXPECT_EQ(termination_line({}), "[terminated] code=None signal=None");
}

TEST(PortConflictHint, EmptyWithoutAddressInUse) {
  EXPECT_EQ(port_conflict_hint("FATAL[0000] decode config: unknown field"), "");
  EXPECT_EQ(port_conflict_hint("Address Already In Use"), "");  // case-sensitive
}

}  // namespace
}  // namespace orla::singbox
