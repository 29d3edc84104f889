#include "util/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orla::runtime {
namespace {

class Pool {
 public:
  void post(std::function<void()> job) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      ended = take_retired();
      queue_.push_back(std::move(job));
      // Each idle worker takes one job; a job beyond them gets a worker of its own.
      if (queue_.size() > idle_ && threads_.size() < kMaxWorkers) {
        start_worker();
      } else {
        wake_.notify_one();
      }
    }
    for (auto& t : ended) t.join();
  }

  bool shutdown(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    wake_.notify_all();
    if (!quiet_.wait_for(lock, grace, [&] { return running_ == 0; })) return false;
    std::unordered_map<std::thread::id, std::thread> threads = std::move(threads_);
    threads_.clear();
    retired_.clear();
    lock.unlock();
    // Every worker leaves its loop once it sees `stopping_`, so these joins end promptly.
    for (auto& [id, t] : threads) t.join();
    return true;
  }

  std::size_t worker_count() {
    std::lock_guard lock(mutex_);
    return threads_.size() - retired_.size();
  }

 private:
  // Caller holds the mutex.
  void start_worker() {
    try {
      std::thread t([this] { work(); });
      const auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    } catch (const std::system_error&) {
      // No thread to be had: the job waits for a busy worker to come free.
      wake_.notify_one();
    }
  }

  // Caller holds the mutex. Workers that ended by themselves, to be joined outside the lock.
  std::vector<std::thread> take_retired() {
    std::vector<std::thread> ended;
    for (const auto id : retired_) {
      if (auto it = threads_.find(id); it != threads_.end()) {
        ended.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    retired_.clear();
    return ended;
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      const bool woke = wake_.wait_for(lock, kIdleTimeout, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      if (!woke) {
        // Idle for long enough: this worker ends, and the next post() joins it.
        retired_.push_back(std::this_thread::get_id());
        return;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job's own failure must not end the worker; spawn() reports failures through the future.
      }
      job = nullptr;  // the job's captures are released before the worker counts as free
      lock.lock();
      if (--running_ == 0) quiet_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable quiet_;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> retired_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

Pool& pool() {
  // Never destroyed: a worker may still be running when the program ends (see shutdown()).
  static auto* p = new Pool;
  return *p;
}

}  // namespace

void post(std::function<void()> job) { pool().post(std::move(job)); }

bool shutdown(std::chrono::milliseconds grace) { return pool().shutdown(grace); }

std::size_t worker_count() { return pool().worker_count(); }

}  // namespace orla::runtime
