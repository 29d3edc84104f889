#pragma once
// Another process told apart from a later one that reuses its pid: the executable the kernel names and the
// time it started. A pinned process holds a descriptor of that very process, so once its identity has been
// checked, the signals sent through the pin reach it and nothing else. Nothing here finds processes by name.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace orla::platform {

struct ProcessIdentity {
  std::string exe;                    // the executable as the kernel names it
  unsigned long long start_time = 0;  // since boot, in the system's clock ticks
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// None when the process is gone or cannot be read.
[[nodiscard]] std::optional<ProcessIdentity> process_identity(pid_t pid);

class PinnedProcess {
 public:
  // None when there is no such process (or it cannot be pinned).
  [[nodiscard]] static std::optional<PinnedProcess> pin(pid_t pid);

  PinnedProcess(PinnedProcess&& other) noexcept;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;
  PinnedProcess& operator=(PinnedProcess&&) = delete;
  ~PinnedProcess();

  // SIGTERM and up to `grace` for the process to end, then SIGKILL and up to `kill_wait`.
  void terminate(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) const;

 private:
  explicit PinnedProcess(int pidfd) : pidfd_(pidfd) {}

  int pidfd_;
};

}  // namespace orla::platform
