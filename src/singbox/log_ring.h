#pragma once
// The core log ring: the last 200 lines of the core's output and of the start's progress, oldest first.
// The interface shows it ("cmd_get_singbox_logs"); a start that fails at once quotes its last lines.
#include <cstddef>
#include <string>
#include <vector>

namespace orla::singbox {

inline constexpr std::size_t kLogRingCapacity = 200;

// Appends a line; a full ring drops its oldest line first.
void push_core_log(std::string line);
void clear_core_log();
// A copy of every line, oldest first.
[[nodiscard]] std::vector<std::string> core_log_snapshot();

}  // namespace orla::singbox
