#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatch.h"

namespace orla::testing {

// A shell without a window: records what the back end asked of it and runs posted work when asked.
class FakeHost final : public app::ShellHost {
 public:
  void show_main_window() override { ++shown; }
  tl::expected<void, std::string> hide_window(const std::string& label) override {
    if (label != "main") return tl::unexpected(std::string("window not found"));
    ++hidden;
    return {};
  }
  void request_exit(int code) override { exit_code = code; }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    events.emplace_back(std::string(event), payload);
  }
  // Signalled under the lock: a test may destroy the host as soon as its answer is taken from the queue.
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }

  // The page's side, offered when `page` is set.
  [[nodiscard]] bool has_page() const override { return page; }
  std::int64_t listen(const std::string& event, std::int64_t callback) override {
    subscriptions.emplace_back(event, callback);
    return static_cast<std::int64_t>(subscriptions.size());
  }
  void unlisten(std::int64_t subscription) override { unlistened.push_back(subscription); }
  void send_to_channel(std::int64_t channel, const nlohmann::json& payload) override {
    channel_messages.emplace_back(channel, payload);
  }
  void restart() override { ++restarts; }
  // Refuses what `openable` does not grant; answers on the main thread, as the shell's launcher does.
  void open_externally(const std::string& target, std::function<void(std::optional<std::string>)> done) override {
    opened.push_back(target);
    std::optional<std::string> error;
    if (target != openable) error = "not allowed to open " + target;
    post_to_main([done = std::move(done), error] { done(error); });
  }

  // Invokes a call and runs posted work until it is answered; none when the name matched no command.
  std::optional<app::Answer> call(app::Dispatcher& d, std::string name, nlohmann::json args = nlohmann::json::object(),
                                  std::string window = "main") {
    std::optional<app::Answer> answer;
    int answers = 0;
    app::Call c{std::move(name), std::move(args), std::move(window), [&](app::Answer a) {
                  answer = std::move(a);
                  ++answers;
                }};
    if (!d.invoke(std::move(c))) return std::nullopt;
    while (!answer) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
    }
    EXPECT_EQ(answers, 1);
    return answer;
  }

  // Runs posted work until `done` holds or `limit` has passed; answers whether it holds.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, end, [&] { return !queue_.empty(); })) return done();
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
    }
    return true;
  }

  // Runs the work posted to the main thread so far.
  void run_posted() {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
    }
  }

  // Work posted to the main thread and not run yet.
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  int shown = 0;
  int hidden = 0;
  std::optional<int> exit_code;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  bool page = false;
  std::vector<std::pair<std::string, std::int64_t>> subscriptions;
  std::vector<std::int64_t> unlistened;
  std::vector<std::pair<std::int64_t, nlohmann::json>> channel_messages;
  int restarts = 0;
  std::string openable;
  std::vector<std::string> opened;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace orla::testing
