// The runtime's workers: a task never waits for a free worker, and the exit either joins every worker or
// reports that a task still runs.
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

namespace orla::runtime {
namespace {

using namespace std::chrono_literals;

// Tasks that can only finish together: each waits until all of them have started.
TEST(Runtime, TasksThatWaitForEachOtherAllRunAtOnce) {
  constexpr int kTasks = 64;
  std::latch all_started(kTasks);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) done.push_back(spawn([&all_started] { all_started.arrive_and_wait(); }));
  for (auto& d : done) ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
  EXPECT_GE(worker_count(), static_cast<std::size_t>(kTasks));
}

TEST(Runtime, ATaskFailureReachesItsFutureAndTheWorkerLivesOn) {
  auto failed = spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_EQ(spawn([] { return 7; }).get(), 7);
}

// The end of the runtime is final for the process: each case runs in a process of its own.
class RuntimeShutdown : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RuntimeShutdown, JoinsEveryWorkerOnceNothingRuns) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < 8; ++i) spawn([] { std::this_thread::sleep_for(50ms); });
        const bool joined = shutdown(5s);
        std::exit(joined && worker_count() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeShutdown, ReportsATaskThatOutlastsTheGraceAndRunsNothingPostedAfterIt) {
  EXPECT_EXIT(
      {
        std::latch started(1);
        std::atomic<bool> late_ran{false};
        spawn([&started] {
          started.count_down();
          std::this_thread::sleep_for(3s);
        });
        started.wait();
        const bool joined = shutdown(200ms);
        post([&late_ran] { late_ran = true; });  // after the shutdown: dropped
        std::this_thread::sleep_for(100ms);
        std::_Exit(!joined && !late_ran ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orla::runtime
