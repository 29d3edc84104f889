#pragma once
// What the window does when its page's web process ends without being asked to (a crash, the memory limit):
// the page is loaded again after a short pause, a few times within a while; past that it stops trying and
// the user is asked, so that a page that crashes at once does not reload forever.
#include <chrono>
#include <deque>
#include <optional>

namespace orla::shell {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kMaxReloads = 3;                         // within kWindow
  static constexpr std::chrono::seconds kWindow{60};            // crashes older than this are forgotten
  static constexpr std::chrono::milliseconds kFirstPause{500};  // doubled for each further reload

  // The pause before the next reload, or none when the reloads are used up (ask the user).
  [[nodiscard]] std::optional<std::chrono::milliseconds> on_page_ended(Clock::time_point now);
  // The user asked for a reload: the count starts again.
  void on_user_reload() { ends_.clear(); }

 private:
  std::deque<Clock::time_point> ends_;
};

}  // namespace orla::shell
