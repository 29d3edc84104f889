// The entry list, the sticky base and the background re-probe of the primary.
#include "api/entries.h"

#include <gtest/gtest.h>

#include <future>

#include "api/client.h"
#include "api/client_config.h"
#include "api/records.h"
#include "fixture.h"
#include "support/case_names.h"
#include "util/files.h"

namespace orla::api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Pins the order of the entry list and the life of the sticky base. Each test shapes state_
// through the bootstrap list, the server configuration, the tunnel port source or a sticky.json on
// disk, then reads the result back, mostly through entry_endpoints. Reprobe adds a local TLS
// server as the primary, so that background probes have something to hit and their number can be
// counted. A state keeps what it has learned, so files have to be in place before the first call
// that reads them.
const Strings kSeeds{"https://s1.example", "https://s2.example", "https://10.0.0.1:8443", "https://10.0.0.2:8443"};

class Entries : public ApiTest {
 protected:
  // ApiTest has already set seeds on refused ports. Replacing them with fixed names lets the tests
  // compare whole lists.
  Entries() { set_seeds(kSeeds); }
  // Runs before the members of ApiTest are destroyed, so state_ is still alive when the empty
  // function replaces a test's port source.
  ~Entries() override { set_core_proxy_port_source(state_, {}); }

  // Writes the file directly instead of through save_sticky_base, so the base can have any age and
  // state_ holds nothing of it in memory. An age of 3600 puts ok_at an hour back, -3600 an hour
  // ahead. A failed ASSERT leaves only this helper: the test is marked as failed, but its body
  // goes on.
  void write_sticky(const std::string& base, std::int64_t age_secs) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    fs::create_directories(user_dir());
    ASSERT_TRUE(files::write_in_place(user_dir() / "sticky.json",
                                      write_sticky_file({base, static_cast<std::uint64_t>(now - age_secs)})));
  }
};

// Blanks and the trailing slash are trimmed from the primary before it is listed.
TEST_F(Entries, PrimaryThenSeedsWhenNothingElseIsKnown) {
  EXPECT_EQ(entry_endpoints(state_, " https://p.example/ "),
            (Strings{"https://p.example", "https://s1.example", "https://s2.example", "https://10.0.0.1:8443",
                     "https://10.0.0.2:8443"}));
}

// A primary the bootstrap list already names keeps its place there instead of moving to the front.
// The tunnel entry goes right behind it, and the seeds close the list: 3 + 1 + 4 = 8 entries.
TEST_F(Entries, TunnelEntryFollowsThePrimaryInsideTheBootstrapList) {
  save_bootstrap_endpoints(state_, {"https://b1.example", "https://p.example", "https://b3.example"}, std::nullopt);
  set_core_proxy_port_source(state_, [] { return std::uint16_t{2080}; });
  EXPECT_EQ(entry_endpoints(state_, "https://p.example"),
            (Strings{"https://b1.example", "https://p.example", "tunnel+https://p.example", "https://b3.example",
                     "https://s1.example", "https://s2.example", "https://10.0.0.1:8443", "https://10.0.0.2:8443"}));
}

// Port 0 means that no port is known. One primary and four seeds make 5; a tunnel entry would make
// it 6.
TEST_F(Entries, NoTunnelEntryWithoutAKnownPort) {
  set_core_proxy_port_source(state_, [] { return std::uint16_t{0}; });
  EXPECT_EQ(entry_endpoints(state_, "https://p.example").size(), 5u);
}

// Disabled seeds match although one is written with a slash and the other with blanks. The fourth
// seed is already in the bootstrap list, so it appears once, at its earlier place.
TEST_F(Entries, DisabledSeedsAndRepeatsAreLeftOut) {
  apply_server_config(state_,
                      nlohmann::json::parse(R"({"disabled_seeds":["https://s2.example/"," https://10.0.0.1:8443 "]})"));
  save_bootstrap_endpoints(state_, {"https://10.0.0.2:8443"}, std::nullopt);
  EXPECT_EQ(entry_endpoints(state_, "https://p.example"),
            (Strings{"https://10.0.0.2:8443", "https://p.example", "https://s1.example"}));
}

TEST_F(Entries, ConfiguredPrimaryReplacesTheCommandsBase) {
  apply_server_config(state_, nlohmann::json::parse(R"({"primary_api_base":" https://cfg.example/ "})"));
  EXPECT_EQ(effective_primary_base(state_, "https://p.example"), "https://cfg.example");
  // A configured base with plain http is not taken up, so the command's own base applies again,
  // trimmed of blanks and of both slashes.
  apply_server_config(state_, nlohmann::json::parse(R"({"primary_api_base":"http://cfg.example"})"));
  EXPECT_EQ(effective_primary_base(state_, " https://p.example// "), "https://p.example");
}

TEST_F(Entries, AListedStickyBaseComesFirstAnUnlistedOneIsNeverAdded) {
  // The listed base moves to the front and is not repeated at its old place, so the list still has
  // five entries.
  save_sticky_base(state_, "https://s2.example");
  EXPECT_EQ(entry_endpoints(state_, "https://p.example"),
            (Strings{"https://s2.example", "https://p.example", "https://s1.example", "https://10.0.0.1:8443",
                     "https://10.0.0.2:8443"}));
  save_sticky_base(state_, "https://gone.example");
  EXPECT_EQ(entry_endpoints(state_, "https://p.example").front(), "https://p.example");
}

struct FreshCase {
  std::string name;
  std::int64_t age_secs;
  // Without a value no clientcfg.json is written and the built-in limit decides.
  std::optional<int> sticky_hours;
  bool used;
};
class StickyFreshness : public Entries, public ::testing::WithParamInterface<FreshCase> {};
// Both files must be on disk before entry_endpoints is called, because that first call settles
// whether the stored base is used.
TEST_P(StickyFreshness, DecidesFromOkAt) {
  if (GetParam().sticky_hours) {
    fs::create_directories(user_dir());
    ASSERT_TRUE(files::write_in_place(user_dir() / "clientcfg.json",
                                      "{\"entry_sticky_hours\":" + std::to_string(*GetParam().sticky_hours) + "}"));
  }
  write_sticky("https://s1.example", GetParam().age_secs);
  EXPECT_EQ(entry_endpoints(state_, "https://p.example").front(),
            GetParam().used ? "https://s1.example" : "https://p.example");
  EXPECT_TRUE(fs::exists(user_dir() / "sticky.json"));  // a stale file stays on disk
}
// 25 hours is too old by default but fits a configured 48. A setting of 1000 hours is cut to a
// week, 168 hours: 160 still counts, 170 does not. A time in the future counts as fresh.
INSTANTIATE_TEST_SUITE_P(Table, StickyFreshness,
                         ::testing::Values(FreshCase{"AnHourOld", 3600, std::nullopt, true},
                                           FreshCase{"OlderThanADay", 25 * 3600, std::nullopt, false},
                                           FreshCase{"OlderThanADayWithTwoDaysConfigured", 25 * 3600, 48, true},
                                           FreshCase{"OlderThanTheWeekCeiling", 170 * 3600, 1000, false},
                                           FreshCase{"WithinTheWeekCeiling", 160 * 3600, 1000, true},
                                           FreshCase{"FromTheFuture", -3600, std::nullopt, true}),
                         orla::test::CaseName());

TEST_F(Entries, TheStickyFileIsConsultedOncePerProcess) {
  write_sticky("https://s1.example", 60);
  EXPECT_EQ(entry_endpoints(state_, "https://p.example").front(), "https://s1.example");
  // Clearing leaves the fresh file on disk, so the next list would start with s1 again if the file
  // were read a second time.
  clear_sticky_base(state_);
  EXPECT_EQ(entry_endpoints(state_, "https://p.example").front(), "https://p.example");
}

TEST_F(Entries, StickyFileIsWrittenOnlyWhenTheBaseChanges) {
  save_sticky_base(state_, "https://s1.example");
  const auto first = read_sticky_file(*files::read(user_dir() / "sticky.json"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->base, "https://s1.example");
  // The marker is no valid record. If it survives the next save, nothing was written.
  ASSERT_TRUE(files::write_in_place(user_dir() / "sticky.json", "marker"));
  save_sticky_base(state_, "https://s1.example");
  EXPECT_EQ(files::read(user_dir() / "sticky.json"), "marker");
  clear_sticky_base(state_);
  EXPECT_TRUE(fs::exists(user_dir() / "sticky.json"));
  // After a clear the same base counts as a change, so the marker is overwritten with a readable
  // record.
  save_sticky_base(state_, "https://s1.example");
  EXPECT_TRUE(read_sticky_file(*files::read(user_dir() / "sticky.json")));
}

class Reprobe : public Entries {
 protected:
  Reprobe() { primary_.on("GET", "/api/v1/client/config", Reply::with(200, "{}")); }

  // Whether a probe started, and then its end: each probe bounds itself to a few seconds, the limit here only
  // keeps a broken one from holding the suite.
  static bool probe_ran(const std::shared_future<void>& probe) {
    // wait_for on a future without a shared state is undefined, so valid() has to be asked first.
    return probe.valid() && probe.wait_for(60s) == std::future_status::ready;
  }
  std::size_t hits() const { return primary_.hits("/api/v1/client/config"); }
  // Moves the recorded start back instead of sleeping. A probe must have been started before,
  // since last_reprobe is dereferenced. Repeated calls add up.
  void age_last_reprobe(std::chrono::minutes by) {
    std::lock_guard lock(state_.reprobe_mutex);
    *state_.last_reprobe -= by;
  }

  TestServer primary_{orla::test::Tls::Root1};
};

// A probe writes the sticky base into the state that started it: the state ends only after its probes.
TEST_F(Reprobe, AStateEndsOnlyAfterTheProbesItStarted) {
  // The delay keeps the probe running when the inner block ends, so the state's destructor has to
  // wait for it.
  primary_.on("GET", "/api/v1/client/config", Reply::with(200, "{}").head_after(500ms));
  std::shared_future<void> probe;
  {
    ApiState ending;
    save_sticky_base(ending, "https://s1.example");
    probe = maybe_spawn_reprobe(ending, primary_.base());
    ASSERT_TRUE(probe.valid());
  }
  // A wait of zero only passes if the probe had finished by the time the state was gone.
  EXPECT_EQ(probe.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(hits(), 1u);
}

TEST_F(Reprobe, ASuccessfulProbeMakesThePrimarySticky) {
  save_sticky_base(state_, "https://s1.example");
  auto probe = maybe_spawn_reprobe(state_, primary_.base());
  ASSERT_TRUE(probe_ran(probe));
  EXPECT_EQ(sticky_base(state_), primary_.base());
  EXPECT_EQ(hits(), 1u);
}

TEST_F(Reprobe, AtMostOneProbePerInterval) {
  // A success would make the primary sticky, and then no second probe would start.
  primary_.on("GET", "/api/v1/client/config", Reply::with(503));
  save_sticky_base(state_, "https://s1.example");
  auto first = maybe_spawn_reprobe(state_, primary_.base());
  age_last_reprobe(5min);
  auto early = maybe_spawn_reprobe(state_, primary_.base());  // 5 minutes later: not yet
  // The refused attempt must not restart the interval: only 5 + 5 minutes since the first probe
  // allow the second.
  age_last_reprobe(5min);
  auto second = maybe_spawn_reprobe(state_, primary_.base());  // 10 minutes after the first
  ASSERT_TRUE(probe_ran(first));
  EXPECT_FALSE(early.valid());
  ASSERT_TRUE(probe_ran(second));
  EXPECT_EQ(hits(), 2u);
  EXPECT_EQ(sticky_base(state_), "https://s1.example");  // a 503 changes nothing
}

TEST_F(Reprobe, TheConfiguredIntervalIsCappedAtTwoHours) {
  apply_server_config(state_, nlohmann::json::parse(R"({"entry_reprobe_minutes":500})"));
  primary_.on("GET", "/api/v1/client/config", Reply::with(503));
  save_sticky_base(state_, "https://s1.example");
  auto first = maybe_spawn_reprobe(state_, primary_.base());
  // 500 minutes are cut to 120: at 119 the probe is refused, at 119 + 2 = 121 it starts.
  age_last_reprobe(119min);
  auto early = maybe_spawn_reprobe(state_, primary_.base());
  age_last_reprobe(2min);
  auto second = maybe_spawn_reprobe(state_, primary_.base());
  ASSERT_TRUE(probe_ran(first));
  EXPECT_FALSE(early.valid());
  ASSERT_TRUE(probe_ran(second));
  EXPECT_EQ(hits(), 2u);
}

TEST_F(Reprobe, NoProbeWhileThePrimaryIsStickyOrNothingIs) {
  EXPECT_FALSE(maybe_spawn_reprobe(state_, primary_.base()).valid());
  save_sticky_base(state_, primary_.base());
  EXPECT_FALSE(maybe_spawn_reprobe(state_, primary_.base()).valid());
  EXPECT_EQ(hits(), 0u);
}

TEST_F(Reprobe, ASlowPrimaryLeavesTheStickyBase) {
  primary_.on("GET", "/api/v1/client/config", Reply::with(200).head_after(5s));
  save_sticky_base(state_, "https://s1.example");
  // The answer is a success that comes after 5 s: a probe that waited for it would make the primary sticky.
  reprobe_primary(state_, primary_.base());
  EXPECT_EQ(sticky_base(state_), "https://s1.example");
}

}  // namespace
}  // namespace orla::api::test
