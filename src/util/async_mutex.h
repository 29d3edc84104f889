#pragma once
// A mutex whose waiters hold no thread: run_exclusive(fn) runs fn at once when the mutex is free, else queues
// it; when the holder's fn returns, the next queued fn starts as a task of the runtime's pool. Waiters are
// served one at a time, in the order they came.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace orla {

class AsyncMutex {
 public:
  // `start` starts a queued section (by default as a task of the runtime's pool).
  explicit AsyncMutex(std::function<void(std::function<void()>)> start = {});
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Waits until the holder and every queued section are done: the thread releasing the mutex still uses it
  // after the section's answer went out.
  ~AsyncMutex();

  // Runs `section` while holding the mutex: on the calling thread when the mutex is free, later otherwise.
  // The mutex is released when `section` returns or throws. An exception is logged and goes no further (the
  // caller may have returned long ago): a section that owes someone an answer must catch what its body
  // throws and answer with it.
  void run_exclusive(std::function<void()> section);

  // Sections waiting behind the holder (tests).
  [[nodiscard]] std::size_t waiting() const;

 private:
  void run_chain(const std::function<void()>& section);

  std::function<void(std::function<void()>)> start_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::deque<std::function<void()>> queue_;
};

}  // namespace orla
