/*
 * Holds recent core output in one process-wide deque behind a mutex, and works out which severity
 * a line states about itself. Push, clear and snapshot reach the deque through ring() and keep its
 * mutex for their whole work, so a reader gets a consistent copy. The level parsing shares no
 * state: it strips colour from a bounded head of the line, tries the bracket form, then the
 * time-stamped one.
 */
#include "singbox/log_ring.h"

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace orla::singbox {
namespace {

// LOG_RING
struct LogRing {
  std::mutex mutex;
  std::deque<std::string> lines;
};

LogRing& ring() {
  // Built on first use, and the language makes that first construction thread-safe, so pushing
  // needs no set-up call.
  static LogRing r;
  return r;
}

std::optional<spdlog::level::level_enum> level_named(std::string_view word) {
  using spdlog::level::level_enum;
  static constexpr std::array<std::pair<std::string_view, level_enum>, 7> kLevels = {{
      {"TRACE", level_enum::trace},
      {"DEBUG", level_enum::debug},
      {"INFO", level_enum::info},
      {"WARN", level_enum::warn},
      {"ERROR", level_enum::err},
      {"FATAL", level_enum::critical},
      {"PANIC", level_enum::critical},
  }};
  for (const auto& [name, level] : kLevels) {
    if (word == name) return level;
  }
  return std::nullopt;
}

// The line's head without terminal colour sequences (ESC '[' ... 'm').
std::string plain_head(std::string_view line) {
  constexpr std::size_t kHead = 96;  // a time stamp, a zone and a level fit with room to spare
  std::string out;
  for (std::size_t i = 0; i < line.size() && out.size() < kHead; ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      const auto end = line.find('m', i + 2);
      // An unterminated colour sequence ends the head; what was collected before it is still
      // examined.
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

}  // namespace

spdlog::level::level_enum core_line_level(std::string_view line) {
  const std::string head = plain_head(line);
  const std::string_view view = head;
  // "INFO[0003] text"
  if (const auto bracket = view.find('['); bracket != std::string_view::npos) {
    if (auto level = level_named(view.substr(0, bracket))) return *level;
  }
  // "+0800 2026-01-02 15:04:05 INFO text": the fourth word.
  if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
    std::size_t at = 0;
    // Skips three words: for "+0800 2026-01-02 15:04:05 INFO text" the offset goes 0, 6, 17, 26,
    // where INFO starts. With fewer than three spaces it ends as npos and the line counts as info.
    for (int word = 0; word < 3 && at != std::string_view::npos; ++word) {
      at = view.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at != std::string_view::npos) {
      // Without a further space find gives npos, and substr clamps the oversized length to the end
      // of the head.
      if (auto level = level_named(view.substr(at, view.find(' ', at) - at))) return *level;
    }
  }
  return spdlog::level::info;
}

void push_core_log(std::string line) {
  auto& r = ring();
  std::lock_guard lock(r.mutex);
  if (r.lines.size() >= kLogRingCapacity) r.lines.pop_front();
  r.lines.push_back(std::move(line));
}

void clear_core_log() {
  auto& r = ring();
  std::lock_guard lock(r.mutex);
  r.lines.clear();
}

std::vector<std::string> core_log_snapshot() {
  auto& r = ring();
  std::lock_guard lock(r.mutex);
  return {r.lines.begin(), r.lines.end()};
}

}  // namespace orla::singbox
