#pragma once
// One-shot timers on the runtime, and the runtime's exit gate.
//
// A timer keeps only a deadline: one timer thread waits for the earliest one, and when a timer is due its job
// is handed to the runtime as a task. No worker of the runtime sleeps for a timer.
//
// The exit gate closes once, when the process begins to exit (every exit path calls begin_exit() before it
// stops the core). From then on pending timers are dropped (their jobs destroyed without running), new ones
// are never set, and work that would change the program's files asks unless_exiting() first.
#include <chrono>
#include <cstdint>
#include <functional>

namespace orla::runtime {

class Timer {
 public:
  Timer() = default;  // no timer
  // Drops the timer when it has not fired yet (its job is destroyed without running); true when it had not.
  bool cancel();

 private:
  friend Timer after(std::chrono::milliseconds delay, std::function<void()> job);
  explicit Timer(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Runs `job` as a task of the runtime once `delay` has passed. Once the exit has begun the job is dropped.
Timer after(std::chrono::milliseconds delay, std::function<void()> job);

// The process begins to exit: drops every pending timer and closes the gate; waits for a section of
// unless_exiting() that is running. Called once per exit path; later calls do nothing.
void begin_exit();

[[nodiscard]] bool exiting();

// Runs `section` unless the exit has begun, and holds the exit back while it runs (keep it short: a file
// write). False when it did not run.
bool unless_exiting(const std::function<void()>& section);

#ifdef ORLA_TEST_HOOKS
// The timers are the process's one wheel, shared with the exit path: tests drain it rather than own one.
// Drops every pending timer, as the exit does, without closing the gate.
void cancel_timers_for_test();
// The timers set and not yet fired or dropped.
[[nodiscard]] std::size_t pending_timers_for_test();
#endif

}  // namespace orla::runtime
