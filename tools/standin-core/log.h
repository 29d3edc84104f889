#pragma once
// The core's log lines, in sing-box's console form: "INFO[0003] message", or with timestamps
// "+0000 2026-01-02 15:04:05 INFO message". Lines go to standard error and, when configured, to a file.
// The log's options live here, not beside the configuration (whose types name the network code): a piece that
// only logs compiles without Asio.
#include <string>
#include <string_view>

namespace standin {

enum class LogLevel { trace, debug, info, warn, error, fatal };

struct LogOptions {
  bool disabled = false;
  LogLevel level = LogLevel::info;
  bool timestamp = false;
  std::string output;  // a file the lines are appended to; empty: standard error only
};

}  // namespace standin

namespace standin::log {

// Applies the configuration's "log" options; fails when the output file cannot be opened.
[[nodiscard]] bool configure(const LogOptions& options, std::string& error);

void write(LogLevel level, std::string_view message);

inline void debug(std::string_view m) { write(LogLevel::debug, m); }
inline void info(std::string_view m) { write(LogLevel::info, m); }
inline void warn(std::string_view m) { write(LogLevel::warn, m); }
inline void error(std::string_view m) { write(LogLevel::error, m); }
// Always printed, whatever the options: the reason a command ends with a failure.
void fatal(std::string_view m);

}  // namespace standin::log
