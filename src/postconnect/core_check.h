#pragma once
// The core's own check of a configuration: "sing-box check -c <file>" with the shipped core. The file is
// created exclusively, readable by this user only, under an unpredictable name in the per-user data folder,
// and removed after every run; a check that does not end within its time limit is killed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace orla::postconnect {

inline constexpr std::chrono::seconds kCoreCheckLimit{60};
inline constexpr std::size_t kCheckLineMaxBytes = 200;

// The shipped core: "sing-box" beside the program, never looked up in PATH (a relative setting is taken
// beside the program too). None when there is no such file.
[[nodiscard]] std::optional<std::filesystem::path> resolve_core_for_check();

// The text the check's failure shows of the core's error output: its last line, trimmed of white space and
// cut to at most 200 bytes at a character boundary; empty without error output.
[[nodiscard]] std::string check_failure_line(std::string_view error_output);

// Runs the check on `config_text`. The errors are the user texts: "写临时校验配置失败",
// "找不到 sing-box sidecar", "sing-box check 起不来", "sing-box check 未通过: <line>" and, past the time
// limit, "sing-box check 超时(<n> 秒), 已结束". Once the program has begun to exit no check starts and a running one is
// ended
// ("sing-box check 已中止: 程序正在退出").
[[nodiscard]] Result<void> run_core_check(std::string_view config_text,
                                          std::chrono::milliseconds limit = kCoreCheckLimit);

}  // namespace orla::postconnect
