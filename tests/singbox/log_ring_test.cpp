// The core log ring and the texts of the monitor.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "singbox/core.h"
#include "singbox/log_ring.h"

namespace orla::singbox {
namespace {

// The ring is shared state of the process, so the test empties it before and after; lines left by
// another test would shift the count.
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

TEST(CoreLineLevel, ReadsTheLevelTheCoreWrote) {
  using spdlog::level::level_enum;
  // The level may stand first, inside colour escapes, or after the zone, date and time. It must
  // match as a whole word: "WARNING[0000]" begins with WARN but still gives info. FATAL and PANIC
  // both map to critical, while a lower-case "panic:" from the Go runtime counts as no level.
  const std::vector<std::pair<std::string, level_enum>> cases = {
      {"INFO[0003] sing-box started (0.012s)", level_enum::info},
      {"WARN[0000] inbound/tun: not served", level_enum::warn},
      {"ERROR[0012] inbound/mixed[mixed-in]: open connection: refused", level_enum::err},
      {"DEBUG[0001] router: match", level_enum::debug},
      {"TRACE[0001] dns: exchange", level_enum::trace},
      {"FATAL[0000] start service: bind: address already in use", level_enum::critical},
      {"PANIC[0000] oops", level_enum::critical},
      {"\x1b[36mINFO\x1b[0m[0000] coloured", level_enum::info},
      {"\x1b[31mERROR\x1b[0m[0000] coloured", level_enum::err},
      {"+0800 2026-01-02 15:04:05 WARN with time stamps", level_enum::warn},
      {"-0500 2026-01-02 15:04:05 ERROR with time stamps", level_enum::err},
      {"+0000 2026-01-02 15:04:05 \x1b[36mINFO\x1b[0m coloured with time stamps", level_enum::info},
      // No level the core wrote: info.
      {"panic: runtime error: index out of range", level_enum::info},
      {"goroutine 1 [running]:", level_enum::info},
      {"WARNING[0000] not a level of the core", level_enum::info},
      {"+0800 2026-01-02", level_enum::info},
      {"", level_enum::info},
  };
  for (const auto& [line, level] : cases) EXPECT_EQ(core_line_level(line), level) << line;
}

TEST(TerminationLine, WritesSomeAndNone) {
  // The braces fill the exit code first and the signal second; a value that is absent is written
  // as None.
  EXPECT_EQ(termination_line({1, std::nullopt}), "[terminated] code=Some(1) signal=None");
  EXPECT_EQ(termination_line({std::nullopt, 9}), "[terminated] code=None signal=Some(9)");
  EXPECT_EQ(termination_line({}), "[terminated] code=None signal=None");
}

TEST(PortConflictHint, EmptyWithoutAddressInUse) {
  // The first text lacks the address-in-use phrase and the second differs from it only in case, so
  // neither gives a hint.
  EXPECT_EQ(Core().port_conflict_hint("FATAL[0000] decode config: unknown field"), "");
  EXPECT_EQ(Core().port_conflict_hint("Address Already In Use"), "");  // case-sensitive
}

}  // namespace
}  // namespace orla::singbox
