#pragma once
// The running proxy core: started as a child process (system-proxy mode, with the desktop proxy pointed at
// its mixed inbound) or through the TUN task, watched, and stopped. Start, stop and the exit stop run one at
// a time (one lifecycle lock); the state below may be read from any thread.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/process.h"

namespace orla::platform {
class TunTask;
}

namespace orla::singbox {

inline constexpr std::uint16_t kPreferredMixedPort = 2080;
inline constexpr std::uint16_t kPreferredClashPort = 9090;

// The start's error while another process of this user owns the core (another window, or the runner).
inline constexpr std::string_view kConnectedElsewhere = "已在另一个窗口连接，请先在那里断开";

// MIXED_PORT: the core's mixed inbound on 127.0.0.1; 0 while stopped.
[[nodiscard]] std::uint16_t mixed_port();
// CLASH_PORT: the core's control API on 127.0.0.1; 9090 before the first start, kept after a stop.
[[nodiscard]] std::uint16_t clash_port();
// TUN_ACTIVE: the core runs (or is being started) under the TUN task.
[[nodiscard]] bool tun_active();
// CHILD_SLOT holds a core child. Waits while a core that ended is being cleaned up.
[[nodiscard]] bool core_child_running();
// A child core runs, or the TUN core does ("cmd_is_connected").
[[nodiscard]] bool is_connected();
// This process started a core that no stop has dealt with yet: one that runs (as a child or under the TUN
// task), or one that ended by itself (its port still set, or its child not yet released).
[[nodiscard]] bool core_started_since_stop();

// At program start: when a core started by this program is no longer running (the program was killed, crashed
// or lost power) and the desktop proxy still points at 127.0.0.1 and exactly the port that core served,
// switches the proxy off (as the stop does) and logs one line. A proxy pointed anywhere else is left alone,
// and nothing changes while that core still runs.
void switch_off_stale_system_proxy();

// Starts the core on the server's configuration text. The error's outermost message is what the user sees.
[[nodiscard]] Result<void> start_singbox(std::string_view config_text, bool tun);

// Proxy settings off (when they point at the core), the core's observations closed, the child or the TUN
// task ended, MIXED_PORT and TUN_ACTIVE cleared. Fails only when the child cannot be ended
// ("kill sing-box 失败"); a later stop then completes the work.
[[nodiscard]] Result<void> stop_singbox();

// Steps of the start, exposed for their tests.
[[nodiscard]] Result<std::uint16_t> pick_mixed_port();
// The first of 9090 and 19090 to 19189 that binds on 127.0.0.1 and has no listener of any user on any address;
// an error when none is free.
[[nodiscard]] Result<std::uint16_t> pick_clash_api_port();
[[nodiscard]] Result<std::filesystem::path> write_singbox_config(std::string_view text);
[[nodiscard]] Result<std::filesystem::path> tun_config_path();
[[nodiscard]] Result<void> end_tun_task();
// The core executable: "sing-box" beside the program (a test build may point the setting elsewhere).
[[nodiscard]] std::filesystem::path core_program();

// For a core output that says an address is in use: two line feeds and a hint naming the program that
// listens on the core's ports; the empty text otherwise.
[[nodiscard]] std::string port_conflict_hint(std::string_view output);

// The record of the running child core ("sing-box.pid" in the per-user data folder), by which the next start
// recognises a core left over from a crash, and the desktop proxy port it had.
struct CoreRecord {
  pid_t pid = 0;
  std::string exe;                    // the executable as the kernel names it (platform::ProcessIdentity)
  unsigned long long start_time = 0;  // since boot, in the system's clock ticks
  std::uint16_t proxy_port = 0;       // 0: none recorded
};
// A record file's text; none unless it holds a pid of pid_t's positive range, the executable and the start time.
[[nodiscard]] std::optional<CoreRecord> parse_core_record(std::string_view text);

// "[terminated] code=Some(1) signal=None".
[[nodiscard]] std::string termination_line(const process::ExitStatus& status);

#ifdef ORLA_TEST_HOOKS
// Replaces the TUN task (none: this platform's task again).
void set_tun_task_for_test(std::shared_ptr<platform::TunTask> task);
// Called by the start right after it chose its ports, before the core runs.
void set_after_ports_hook_for_test(std::function<void(std::uint16_t mixed, std::uint16_t control)> hook);
// Called by a system-proxy start once the core has had its time to come up, just before the desktop proxy
// goes on.
void set_before_proxy_on_hook_for_test(std::function<void()> hook);
// How long a TUN start waits for the core's control API (default 30 s).
void set_tun_ready_timeout_for_test(std::chrono::milliseconds timeout);
// How long a system-proxy start waits for the core's ports after its first 1.5 s (default 60 s).
void set_core_ready_timeout_for_test(std::chrono::milliseconds timeout);
#endif

}  // namespace orla::singbox
