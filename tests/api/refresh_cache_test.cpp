// The renewal cache: one entry, 60 seconds by a monotonic clock the tests move, one renewal at a time with
// waiters that hold no thread; and the renewal command against a scripted control plane.
#include "api/refresh_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "api/account.h"
#include "fixture.h"
#include "support/eventually.h"
#include "util/async_mutex.h"

namespace orla::api::test {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
// What the page receives: the result, or the row's error value, as JSON text.
using PageAnswer = tl::expected<std::string, std::string>;

PageAnswer page_answer(CommandOutcome outcome) {
  if (!outcome) return tl::unexpected(account_error_value(account_command("cmd_refresh"), outcome.error()));
  return std::move(*outcome);
}

// A clock that moves only when the test says so.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  RefreshCache::Clock clock() const {
    return [ms = ms] { return TimePoint(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

// A renewal that counts its requests and answers tokens numbered by them.
struct FakeService {
  std::atomic<int> requests{0};
  bool fail = false;
  std::function<RenewOutcome()> request() {
    return [this]() -> RenewOutcome {
      const int n = ++requests;
      if (fail) return tl::unexpected(ApiError(Error("refused")));
      return RefreshResp{"access-" + std::to_string(n), "refresh-" + std::to_string(n), 3600};
    };
  }
};

RenewOutcome renew(RefreshCache& cache, const std::string& token, FakeService& service) {
  std::promise<RenewOutcome> answer;
  auto future = answer.get_future();
  cache.renew(token, service.request(), [&answer](RenewOutcome o) { answer.set_value(std::move(o)); });
  return future.get();
}

TEST(RefreshCache, AnswersTheSameTokenForLessThanSixtySeconds) {
  ManualClock clock;
  RefreshCache cache(clock.clock());
  FakeService service;
  const auto first = renew(cache, "t0", service);
  ASSERT_TRUE(first);
  clock.advance(59'900ms);
  const auto hit = renew(cache, "t0", service);
  ASSERT_TRUE(hit);
  EXPECT_EQ(service.requests, 1);
  EXPECT_EQ(hit->access_token, first->access_token);
  EXPECT_EQ(hit->refresh_token, first->refresh_token);
  EXPECT_EQ(hit->expires_in, 3600) << "as stored, not reduced by the time elapsed";
  clock.advance(100ms);  // 60.0 s
  const auto miss = renew(cache, "t0", service);
  EXPECT_EQ(service.requests, 2);
  EXPECT_EQ(miss->access_token, "access-2");
}

TEST(RefreshCache, TheKeyIsTheTokenThatWasSent) {
  ManualClock clock;
  RefreshCache cache(clock.clock());
  FakeService service;
  const auto first = renew(cache, "t0", service);
  (void)renew(cache, first->refresh_token, service);
  EXPECT_EQ(service.requests, 2);
  EXPECT_EQ(cache.entry()->sent_refresh_token, "refresh-1");
}

TEST(RefreshCache, FailuresAreNotCachedAndLeaveTheEntry) {
  ManualClock clock;
  RefreshCache cache(clock.clock());
  FakeService service;
  ASSERT_TRUE(renew(cache, "good", service));
  service.fail = true;
  EXPECT_FALSE(renew(cache, "other", service));
  EXPECT_FALSE(renew(cache, "other", service));
  EXPECT_EQ(service.requests, 3) << "each failed renewal sends again";
  clock.advance(30s);
  EXPECT_EQ(renew(cache, "good", service)->access_token, "access-1");
  EXPECT_EQ(service.requests, 3);
}

TEST(RefreshCache, AClockThatGoesBackCountsAsNoTime) {
  ManualClock clock;
  RefreshCache cache(clock.clock());
  FakeService service;
  ASSERT_TRUE(renew(cache, "t0", service));
  clock.advance(-3600s);
  ASSERT_TRUE(renew(cache, "t0", service));
  EXPECT_EQ(service.requests, 1);
}

TEST(AsyncMutex, WaitersHoldNoThreadAndRunInOrder) {
  // Queued sections start on threads the test joins, so none outlives the mutex.
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  AsyncMutex mutex([&](std::function<void()> fn) {
    std::lock_guard lock(threads_mutex);
    threads.emplace_back(std::move(fn));
  });
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch holding(1);
  std::mutex order_mutex;
  std::vector<int> order;
  auto note = [&](int n) {
    std::lock_guard lock(order_mutex);
    order.push_back(n);
  };
  std::thread holder([&] {
    mutex.run_exclusive([&] {
      holding.count_down();
      released.wait();
      note(0);
    });
  });
  holding.wait();
  std::latch done(3);
  // Each call returns at once: nothing waits on this thread.
  for (int n = 1; n <= 3; ++n) {
    mutex.run_exclusive([&, n] {
      note(n);
      done.count_down();
    });
  }
  EXPECT_EQ(mutex.waiting(), 3u);
  release.set_value();
  done.wait();
  holder.join();
  {
    // Every section has started by now: no thread is added any more.
    std::lock_guard lock(threads_mutex);
    ASSERT_EQ(threads.size(), 3u);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(mutex.waiting(), 0u);
}

// A renewal that throws inside the cache's section, on the calling thread or on another one after a wait, is
// answered exactly once, with an error, and the cache goes on serving.
TEST(RefreshCache, ARenewalThatThrowsIsAnsweredOnceWithAnError) {
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  {
    ManualClock clock;
    RefreshCache cache(clock.clock(), [&](std::function<void()> fn) {
      std::lock_guard lock(threads_mutex);
      threads.emplace_back(std::move(fn));
    });
    const auto throwing = []() -> RenewOutcome { throw std::runtime_error("renewal blew up"); };

    std::atomic<int> answers{0};
    std::optional<RenewOutcome> got;
    cache.renew("R0", throwing, [&](RenewOutcome o) {
      ++answers;
      got = std::move(o);
    });
    ASSERT_EQ(answers.load(), 1);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message(), kRenewalFailed);

    // Behind another renewal: the section runs later, on another thread.
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
      cache.renew(
          "held",
          [&]() -> RenewOutcome {
            holding.set_value();
            released.wait();
            return tl::unexpected(ApiError(Error("refused")));
          },
          [](RenewOutcome) {});
    });
    holding.get_future().wait();
    std::atomic<int> waited_answers{0};
    std::promise<RenewOutcome> answer;
    auto future = answer.get_future();
    cache.renew("R0", throwing, [&](RenewOutcome o) {
      if (++waited_answers == 1) answer.set_value(std::move(o));
    });
    release.set_value();
    holder.join();
    const auto outcome = future.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), kRenewalFailed);

    FakeService service;
    std::promise<RenewOutcome> last;
    cache.renew("R1", service.request(), [&last](RenewOutcome o) { last.set_value(std::move(o)); });
    EXPECT_TRUE(last.get_future().get());
    EXPECT_EQ(waited_answers.load(), 1);
    // The sections' threads end before the cache goes.
    for (;;) {
      std::thread next;
      {
        std::lock_guard lock(threads_mutex);
        if (threads.empty()) break;
        next = std::move(threads.back());
        threads.pop_back();
      }
      next.join();
    }
  }
}

TEST(AsyncMutex, ASectionThatThrowsReleasesTheMutex) {
  AsyncMutex mutex;
  mutex.run_exclusive([] { throw std::runtime_error("boom"); });
  bool ran = false;
  mutex.run_exclusive([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// ---- the renewal command ----

class RenewalCommand : public ApiTest {
 protected:
  RenewalCommand() { set_seeds({}); }

  std::future<PageAnswer> start(const std::string& token, std::string base = {}) {
    auto answer = std::make_shared<std::promise<PageAnswer>>();
    auto future = answer->get_future();
    const AccountArgs args{{"apiBase", base.empty() ? server.base() : base}, {"refreshToken", token}};
    std::thread([this, args, answer] {
      run_account_command(state_, renewals, account_command("cmd_refresh"), args,
                          [answer](CommandOutcome o) { answer->set_value(page_answer(std::move(o))); });
    }).detach();
    return future;
  }

  ManualClock clock;
  RefreshCache renewals{clock.clock()};
  TestServer server;
};

TEST_F(RenewalCommand, TwoAtOnceWithOneTokenSendOneRequest) {
  server.on("POST", "/api/v1/auth/refresh",
            Reply::with(200, R"({"expires_in":900,"access_token":"A1","refresh_token":"R1"})").head_after(400ms));
  auto first = start("R0");
  ASSERT_TRUE(orla::test::eventually([&] { return server.hits("/api/v1/auth/refresh") > 0; }));
  auto second = start("R0");
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, R"({"access_token":"A1","refresh_token":"R1","expires_in":900})");
  EXPECT_EQ(b, a);
  EXPECT_EQ(server.hits("/api/v1/auth/refresh"), 1u);
  EXPECT_EQ(server.requests().front().body, R"({"refresh_token":"R0"})");

  // Another API base plays no part; 59 s later it still answers from the cache.
  clock.advance(59s);
  EXPECT_EQ(start("R0", "https://127.0.0.1:" + std::to_string(orla::test::refused_port())).get(), a);
  EXPECT_EQ(server.hits("/api/v1/auth/refresh"), 1u);
  clock.advance(1s);
  EXPECT_EQ(start("R0").get(), a);
  EXPECT_EQ(server.hits("/api/v1/auth/refresh"), 2u);
}

// The renewal command whose request throws (here: an argument the table should have decoded is missing) is
// answered with an error instead of never.
TEST_F(RenewalCommand, ARenewalThatThrowsIsAnswered) {
  std::promise<PageAnswer> answer;
  auto future = answer.get_future();
  run_account_command(state_, renewals, account_command("cmd_refresh"), {{"refreshToken", "R0"}},
                      [&answer](CommandOutcome o) { answer.set_value(page_answer(std::move(o))); });
  const auto outcome = future.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            command_error_value(CommandError{std::string(kRenewalFailed), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(server.hits("/api/v1/auth/refresh"), 0u);
}

TEST_F(RenewalCommand, AFailedRenewalIsNotCached) {
  server.on("POST", "/api/v1/auth/refresh", Reply::with(500, R"({"error":{"message":"x"}})"));
  for (int i = 0; i < 2; ++i) {
    const auto answer = start("R0").get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              command_error_value(CommandError{unreachable_message(), std::nullopt, std::nullopt, std::nullopt}));
  }
  EXPECT_EQ(server.hits("/api/v1/auth/refresh"), 2u);
  EXPECT_FALSE(renewals.entry());
}

}  // namespace
}  // namespace orla::api::test
