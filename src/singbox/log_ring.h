#pragma once
// The core log ring: the last 200 lines of the core's output and of the start's progress, oldest first.
// The interface shows it ("cmd_get_singbox_logs"); a start that fails at once quotes its last lines.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace orla::singbox {

inline constexpr std::size_t kLogRingCapacity = 200;

// Appends a line; a full ring drops its oldest line first.
void push_core_log(std::string line);
void clear_core_log();
// A copy of every line, oldest first.
[[nodiscard]] std::vector<std::string> core_log_snapshot();

// The level a line of the core's output carries, for relaying it into the program log: sing-box writes
// "INFO[0003] text" (its level possibly in colour) or, with time stamps, "+0800 2026-01-02 15:04:05 INFO text".
// TRACE, DEBUG, INFO, WARN and ERROR map to their own levels, FATAL and PANIC to critical; a line that
// carries no level is info.
[[nodiscard]] spdlog::level::level_enum core_line_level(std::string_view line);

}  // namespace orla::singbox
