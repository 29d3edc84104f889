#include "util/timers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "util/runtime.h"

namespace orla::runtime {
namespace {

using Clock = std::chrono::steady_clock;

class TimerService {
 public:
  std::uint64_t add(Clock::time_point due, std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (closed_) return 0;  // `job` is destroyed by the caller's frame, outside the lock
    const std::uint64_t id = ++last_id_;
    jobs_.emplace(id, std::move(job));
    deadlines_.emplace(due, id);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    lock.unlock();
    wake_.notify_one();
    return id;
  }

  bool cancel(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock: its captures may own anything
    {
      std::lock_guard lock(mutex_);
      const auto it = jobs_.find(id);
      if (it == jobs_.end()) return false;
      dropped = std::move(it->second);
      jobs_.erase(it);
      std::erase_if(deadlines_, [id](const auto& d) { return d.second == id; });
    }
    return true;
  }

  // Drops every pending job; with `close`, for good.
  void drop_all(bool close) {
    std::map<std::uint64_t, std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      if (close) closed_ = true;
      dropped.swap(jobs_);
      deadlines_.clear();
    }
    wake_.notify_one();
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  // The timer thread: waits for the earliest deadline and hands each due job to the runtime.
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (deadlines_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto [due, id] = *deadlines_.begin();
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      deadlines_.erase(deadlines_.begin());
      auto job = std::move(jobs_.at(id));
      jobs_.erase(id);
      lock.unlock();
      post(std::move(job));
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::uint64_t> deadlines_;
  std::map<std::uint64_t, std::function<void()>> jobs_;
  std::uint64_t last_id_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

TimerService& service() {
  // Never destroyed, and its thread never joined: it only ever waits, and a process may end while it does.
  static auto* s = new TimerService;
  return *s;
}

struct Gate {
  std::shared_mutex mutex;
  bool closed = false;
};

Gate& gate() {
  static auto* g = new Gate;
  return *g;
}

}  // namespace

bool Timer::cancel() { return id_ != 0 && service().cancel(id_); }

Timer after(std::chrono::milliseconds delay, std::function<void()> job) {
  return Timer(service().add(Clock::now() + delay, std::move(job)));
}

void begin_exit() {
  {
    std::unique_lock lock(gate().mutex);
    gate().closed = true;
  }
  service().drop_all(/*close=*/true);
}

bool exiting() {
  std::shared_lock lock(gate().mutex);
  return gate().closed;
}

bool unless_exiting(const std::function<void()>& section) {
  std::shared_lock lock(gate().mutex);
  if (gate().closed) return false;
  section();
  return true;
}

#ifdef ORLA_TEST_HOOKS
void cancel_timers_for_test() { service().drop_all(/*close=*/false); }
std::size_t pending_timers_for_test() { return service().pending(); }
#endif

}  // namespace orla::runtime
