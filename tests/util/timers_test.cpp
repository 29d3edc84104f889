// Timers on the runtime and the exit gate: a due timer's job runs as a task, never earlier; a cancelled or
// dropped job never runs and lets go of what it holds; no worker waits for a timer; once the exit has begun
// nothing runs behind the gate.
#include "util/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/runtime.h"

namespace orla::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Timers, AJobRunsOnceItsDelayHasPassedInDeadlineOrder) {
  // What the jobs record is shared with them: the test may go on (and end) as soon as the last job has counted
  // down, while that job is still returning from the latch and the mutex.
  struct Record {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<Clock::duration> ran_after = std::vector<Clock::duration>(3);
    std::latch done{3};
  };
  const auto record = std::make_shared<Record>();
  const auto start = Clock::now();
  for (const auto& [n, delay] :
       std::vector<std::pair<int, std::chrono::milliseconds>>{{2, 300ms}, {0, 100ms}, {1, 200ms}}) {
    after(delay, [record, start, n = n] {
      {
        std::lock_guard lock(record->mutex);
        record->order.push_back(n);
        record->ran_after[static_cast<std::size_t>(n)] = Clock::now() - start;
      }
      record->done.count_down();
    });
  }
  record->done.wait();
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(record->ran_after[0], 100ms);
  EXPECT_GE(record->ran_after[1], 200ms);
  EXPECT_GE(record->ran_after[2], 300ms);
}

TEST(Timers, ACancelledJobNeverRunsAndLetsGoOfItsCaptures) {
  auto held = std::make_shared<int>(7);
  std::atomic<bool> ran{false};
  Timer timer = after(150ms, [held, &ran] { ran = true; });
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_TRUE(timer.cancel());
  EXPECT_EQ(held.use_count(), 1) << "the job is destroyed at once";
  EXPECT_FALSE(timer.cancel()) << "nothing left to cancel";
  // Timers fire in deadline order: once a later one has fired, the cancelled one would have too.
  auto later_fired = std::make_shared<std::promise<void>>();  // shared: it outlives a failed wait
  (void)after(300ms, [later_fired] { later_fired->set_value(); });
  ASSERT_EQ(later_fired->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Timer().cancel());
}

TEST(Timers, AFiredTimerCannotBeCancelled) {
  std::promise<void> fired;
  Timer timer = after(0ms, [&fired] { fired.set_value(); });
  fired.get_future().wait();
  EXPECT_FALSE(timer.cancel());
}

TEST(Timers, PendingTimersHoldNoWorker) {
  // Far more timers than the runtime has workers: if each held one, the task below could not run before they
  // fire, an hour after the test has given up waiting.
  std::vector<Timer> timers;
  for (int i = 0; i < 300; ++i) timers.push_back(after(1h, [] {}));
  EXPECT_EQ(spawn([] { return 42; }).wait_for(60s), std::future_status::ready);
  for (auto& t : timers) EXPECT_TRUE(t.cancel());
}

TEST(Timers, TestsCanDropEveryPendingTimer) {
  auto held = std::make_shared<int>(1);
  (void)after(1h, [held] {});
  (void)after(2h, [held] {});
  EXPECT_EQ(pending_timers_for_test(), 2u);
  cancel_timers_for_test();
  EXPECT_EQ(pending_timers_for_test(), 0u);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(exiting()) << "the gate stays open";
}

// The exit is final for the process: each case runs in a process of its own.
class ExitGate : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitGate, DropsPendingTimersAndClosesForGood) {
  EXPECT_EXIT(
      {
        auto held = std::make_shared<int>(1);
        std::atomic<int> ran{0};
        (void)after(100ms, [held, &ran] { ++ran; });
        bool inside = unless_exiting([&ran] { ++ran; });
        begin_exit();
        const bool dropped = held.use_count() == 1;
        (void)after(0ms, [&ran] { ++ran; });  // after the exit began: never runs
        const bool refused = !unless_exiting([&ran] { ++ran; });
        std::this_thread::sleep_for(300ms);
        std::_Exit(inside && dropped && refused && exiting() && ran == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ExitGate, WaitsForASectionThatRuns) {
  EXPECT_EXIT(
      {
        std::latch entered(1);
        std::atomic<bool> finished{false};
        std::thread writer([&] {
          (void)unless_exiting([&] {
            entered.count_down();
            std::this_thread::sleep_for(300ms);
            finished = true;
          });
        });
        entered.wait();
        begin_exit();
        const bool waited = finished;
        writer.join();
        std::_Exit(waited ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orla::runtime
