#include "util/async_mutex.h"

#include <utility>

#include "util/log.h"
#include "util/runtime.h"

namespace orla {

AsyncMutex::AsyncMutex(std::function<void(std::function<void()>)> start) : start_(std::move(start)) {
  if (!start_) start_ = [](std::function<void()> fn) { (void)runtime::spawn(std::move(fn)); };
}

AsyncMutex::~AsyncMutex() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return !held_; });
}

void AsyncMutex::run_exclusive(std::function<void()> section) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      queue_.push_back(std::move(section));
      return;
    }
    held_ = true;
  }
  run_chain(section);
}

void AsyncMutex::run_chain(const std::function<void()>& section) {
  try {
    section();
  } catch (const std::exception& e) {
    log::get("orlanet_lib")->error("an exclusive section failed: {}", e.what());
  } catch (...) {
    log::get("orlanet_lib")->error("an exclusive section failed");
  }
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      held_ = false;
      // Under the lock: a destructor woken by this may end the mutex as soon as the lock is free.
      released_.notify_all();
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  // The mutex passes to the next section directly (it stays held); the releasing thread goes back to its
  // caller.
  start_([this, next = std::move(next)]() { run_chain(next); });
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace orla
