/*
 * Builds log lines and writes them to standard error and, once configured, to a file, all from one
 * process-wide state guarded by a mutex. configure, write and fatal each take the lock and then
 * use format_line or emit or the state directly, so those two helpers must not lock again.
 */
#include "log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace standin::log {
namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::mutex mutex;
  LogOptions options;
  std::FILE* file = nullptr;
  Clock::time_point start = Clock::now();
};

// Built on first use, so logging works with default options before configure has run; the
// elapsed-seconds count starts at that moment too.
State& state() {
  static State s;
  return s;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "TRACE";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::fatal:
      return "FATAL";
  }
  return "INFO";
}

std::string format_line(const State& s, LogLevel level, std::string_view message) {
  char prefix[64];
  if (s.options.timestamp) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[48];
    std::strftime(stamp, sizeof stamp, "%z %Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(prefix, sizeof prefix, "%s %s ", stamp, level_name(level));
  } else {
    // The steady clock keeps this count from jumping when the system time is changed. Three
    // seconds in, an info line starts with "INFO[0003] ".
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s.start).count();
    std::snprintf(prefix, sizeof prefix, "%s[%04lld] ", level_name(level), static_cast<long long>(seconds));
  }
  std::string line = prefix;
  line.append(message);
  line.push_back('\n');
  return line;
}

void emit(State& s, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
}

}  // namespace

bool configure(const LogOptions& options, std::string& error) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.options = options;
  if (!options.output.empty() && !options.disabled) {
    // The new options are already stored, so a fatal line reporting a failed open follows the new
    // timestamp setting and goes to standard error only, as the file is null.
    s.file = std::fopen(options.output.c_str(), "ae");
    if (!s.file) {
      error = "open log output " + options.output + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

void write(LogLevel level, std::string_view message) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.options.disabled || level < s.options.level) return;
  emit(s, format_line(s, level, message));
}

void fatal(std::string_view message) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  emit(s, format_line(s, LogLevel::fatal, message));
}

}  // namespace standin::log
