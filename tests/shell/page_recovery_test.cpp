// The reloads after the page's web process ended: a short pause that grows, a limit within a minute, and a
// fresh count after the user's own reload or a quiet minute.
#include <gtest/gtest.h>

#include "shell/page_recovery.h"

namespace orla::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PageRecovery, ReloadsThreeTimesWithAGrowingPauseThenAsks) {
  PageRecovery r;
  const auto t0 = PageRecovery::Clock::time_point{} + seconds(1000);
  EXPECT_EQ(r.on_page_ended(t0), milliseconds(500));
  EXPECT_EQ(r.on_page_ended(t0 + seconds(2)), milliseconds(1000));
  EXPECT_EQ(r.on_page_ended(t0 + seconds(5)), milliseconds(2000));
  EXPECT_EQ(r.on_page_ended(t0 + seconds(9)), std::nullopt);
  EXPECT_EQ(r.on_page_ended(t0 + seconds(10)), std::nullopt);

  r.on_user_reload();
  EXPECT_EQ(r.on_page_ended(t0 + seconds(11)), milliseconds(500));
}

TEST(PageRecovery, ForgetsCrashesOlderThanAMinute) {
  PageRecovery r;
  const auto t0 = PageRecovery::Clock::time_point{} + seconds(1000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.on_page_ended(t0 + seconds(i)));
  EXPECT_EQ(r.on_page_ended(t0 + seconds(62)), milliseconds(1000));  // only the crash at t0 + 2 s still counts
  EXPECT_EQ(r.on_page_ended(t0 + seconds(200)), milliseconds(500));
}

}  // namespace
}  // namespace orla::shell
