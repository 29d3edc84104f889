#pragma once
// A wait of fixed length that a test build can stand in for: the stand-in is handed the length and may act
// while the caller waits (or record it), so a test need not sleep through it nor time it.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace orla::runtime {

class Pause {
 public:
  using StandIn = std::function<void(std::chrono::milliseconds)>;

  explicit Pause(std::chrono::milliseconds length) : length_(length) {}
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

  // Sleeps for the length, or runs the stand-in with it when a test set one.
  void operator()() const {
    StandIn stand_in;
    {
      std::lock_guard lock(mutex_);
      stand_in = stand_in_;
    }
    if (stand_in) {
      stand_in(length_);
      return;
    }
    std::this_thread::sleep_for(length_);
  }

#ifdef ORLA_TEST_HOOKS
  // A pause is a real wait deep in a command; a test stands in for it to see its length without the wait.
  // An empty function restores the sleep.
  void stand_in_for_test(StandIn stand_in) {
    std::lock_guard lock(mutex_);
    stand_in_ = std::move(stand_in);
  }
#endif

 private:
  std::chrono::milliseconds length_;
  mutable std::mutex mutex_;
  StandIn stand_in_;  // set only by tests
};

}  // namespace orla::runtime
