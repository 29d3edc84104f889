#pragma once
// The running proxy core: started as a child process (system-proxy mode, with the desktop proxy pointed at
// its mixed inbound) or through the TUN task, watched, and stopped.
#include <sys/types.h>

#include <chrono>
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

// What a core takes from its maker: the TUN task and the start's time limits, and two points in the start
// where a caller may act (the program leaves them empty; tests use them to take a port or end the core at
// that moment).
struct CoreOptions {
  // Runs the TUN core; none: this platform's task.
  std::shared_ptr<platform::TunTask> tun_task = {};
  // How long a TUN start waits for the core's control API.
  std::chrono::milliseconds tun_ready_timeout{30'000};
  // How long a system-proxy start waits for the core's ports after its first 1.5 s.
  std::chrono::milliseconds core_ready_timeout{60'000};
  // Called by the start right after it chose its ports, before the core runs.
  std::function<void(std::uint16_t mixed, std::uint16_t control)> after_ports = {};
  // Called by a system-proxy start once the core has had its time to come up, just before the desktop proxy
  // goes on.
  std::function<void()> before_proxy_on = {};
};

// The proxy core of this program: its child slot (CHILD_SLOT), its ports (MIXED_PORT, CLASH_PORT), whether it
// runs under the TUN task (TUN_ACTIVE), and the start and stop that change them. Start, stop and the exit stop
// run one at a time (one lifecycle lock); the state may be read from any thread.
class Core {
 public:
  explicit Core(CoreOptions options = {});
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Lets go of a child still in the slot without touching the desktop proxy (the exit path stops the core
  // first).
  ~Core();

  // MIXED_PORT: the core's mixed inbound on 127.0.0.1; 0 while stopped.
  [[nodiscard]] std::uint16_t mixed_port() const;
  // CLASH_PORT: the core's control API on 127.0.0.1; 9090 before the first start, kept after a stop.
  [[nodiscard]] std::uint16_t clash_port() const;
  // TUN_ACTIVE: the core runs (or is being started) under the TUN task.
  [[nodiscard]] bool tun_active() const;
  // CHILD_SLOT holds a core child. Waits while a core that ended is being cleaned up.
  [[nodiscard]] bool core_child_running() const;
  // A child core runs, or the TUN core does ("cmd_is_connected").
  [[nodiscard]] bool is_connected() const;
  // This core was started and no stop has dealt with it yet: it runs (as a child or under the TUN task), or it
  // ended by itself (its port still set, or its child not yet released).
  [[nodiscard]] bool core_started_since_stop() const;

  // Starts the core on the server's configuration text. The error's outermost message is what the user sees.
  [[nodiscard]] Result<void> start_singbox(std::string_view config_text, bool tun);

  // Proxy settings off (when they point at the core), the core's observations closed, the child or the TUN
  // task ended, MIXED_PORT and TUN_ACTIVE cleared. Fails only when the child cannot be ended
  // ("kill sing-box 失败"); a later stop then completes the work.
  [[nodiscard]] Result<void> stop_singbox();

  // Ends this core's TUN task.
  [[nodiscard]] Result<void> end_tun_task();

  // Where a start reads whether the core keeps its path observations (the client configuration's switch):
  // start-up hands over the control-plane client's. Unset, the core runs without observation. Takes effect
  // from the next start.
  void set_observation_switch(std::function<bool()> enabled);

  // For a core output that says an address is in use: two line feeds and a hint naming the program that
  // listens on the core's ports; the empty text otherwise.
  [[nodiscard]] std::string port_conflict_hint(std::string_view output) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The process's core. The core is the user's, not an object's: one core at a time holds the user's core
// lock, its record file, the desktop proxy and the TUN unit, and the control-plane client routes through its
// port, so the program runs exactly one. The instance lives here, made on first use; the program's wiring
// (app/startup.cpp) makes it before anything else and hands it to the command table, the connect flow and the
// exit path. Readers deep in this module (the diagnostics' probes through the mixed inbound) reach it here
// rather than have it passed through every call. Tests build a Core of their own where they need options.
[[nodiscard]] Core& process_core();

// At program start: when a core started by this program is no longer running (the program was killed, crashed
// or lost power) and the desktop proxy still points at 127.0.0.1 and exactly the port that core served,
// switches the proxy off (as the stop does) and logs one line. A proxy pointed anywhere else is left alone,
// and nothing changes while that core still runs.
void switch_off_stale_system_proxy();

// Steps of the start, exposed for their tests.
[[nodiscard]] Result<std::uint16_t> pick_mixed_port();
// The first of 9090 and 19090 to 19189 that binds on 127.0.0.1 and has no listener of any user on any address;
// an error when none is free.
[[nodiscard]] Result<std::uint16_t> pick_clash_api_port();
[[nodiscard]] Result<std::filesystem::path> write_singbox_config(std::string_view text);
[[nodiscard]] Result<std::filesystem::path> tun_config_path();
// The core executable: "sing-box" beside the program (a test build may point the setting elsewhere).
[[nodiscard]] std::filesystem::path core_program();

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

}  // namespace orla::singbox
