/*
 * Turns the number of page ends still inside the window into a reload pause, or none.
 */
#include "shell/page_recovery.h"

namespace orla::shell {

std::optional<std::chrono::milliseconds> PageRecovery::on_page_ended(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() > kWindow) ends_.pop_front();
  ends_.push_back(now);
  const auto n = static_cast<int>(ends_.size());
  if (n > kMaxReloads) return std::nullopt;
  // n of 1, 2, 3 gives 500, 1000, 2000 ms.
  return kFirstPause * (1 << (n - 1));
}

}  // namespace orla::shell
