/*
 * Reads from /proc the executable and start time that tell a process from a later one with the
 * same pid, and ends a process through a pidfd. Pin first, then compare process_identity() of that
 * pid with the recorded one: in the other order the pid could pass to another process between the
 * check and the pin. Both steps answer none when the process is gone.
 */
#include "platform/process_identity.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "util/process.h"

namespace orla::platform {
namespace {

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
std::optional<unsigned long long> process_start_time(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  // The program name in field 2 may itself hold blanks and parentheses, so counting starts after
  // the last ')': in "12 (a) b) S 1", the field after it is "S", number 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

// A pidfd turns readable when its process ends, so true means ended; a timeout or a poll error
// gives false.
bool pidfd_wait(int pidfd, std::chrono::milliseconds timeout) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  const auto started = process_start_time(pid);
  if (!started) return std::nullopt;
  return ProcessIdentity{exe.string(), *started};
}

std::optional<PinnedProcess> PinnedProcess::pin(pid_t pid) {
  const int pidfd = process::open_pidfd(pid);
  if (pidfd < 0) return std::nullopt;
  return PinnedProcess(pidfd);
}

PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept : pidfd_(other.pidfd_) { other.pidfd_ = -1; }

PinnedProcess::~PinnedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

void PinnedProcess::terminate(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) const {
  (void)process::signal_pidfd(pidfd_, SIGTERM);
  if (pidfd_wait(pidfd_, grace)) return;
  (void)process::signal_pidfd(pidfd_, SIGKILL);
  pidfd_wait(pidfd_, kill_wait);
}

}  // namespace orla::platform
