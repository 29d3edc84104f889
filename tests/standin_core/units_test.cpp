// The stand-in core's parts that need no process: URL and path reading, and the observation windows.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http.h"
#include "observation.h"
#include "support/case_names.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin::Observer;
using standin::ProbeOutcome;

// One row of the URL table. When `valid` is false the test returns before the last four fields are
// compared, so such rows fill them with empty values.
struct UrlCase {
  const char* name;
  const char* text;
  bool valid;
  const char* host;
  int port;
  const char* path;
  bool https;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of UrlCase;
// without it a failing row would be shown as raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.text; }

class HttpUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HttpUrlTest, SplitsHostPortAndPath) {
  const UrlCase& c = GetParam();
  bool https = false;
  auto url = standin::http::parse_http_url(c.text, &https);
  // An ASSERT, because it must end the test before `url->` dereferences an empty optional when a
  // row that should parse does not.
  ASSERT_EQ(url.has_value(), c.valid);
  if (!c.valid) return;
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->path_and_query, c.path);
  EXPECT_EQ(https, c.https);
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits or
// underscores. In the second row the upper-case scheme is accepted, the host keeps its capital,
// 8080 replaces the default 80 and `#frag` is left out of the path.
INSTANTIATE_TEST_SUITE_P(
    Urls, HttpUrlTest,
    ::testing::Values(UrlCase{"AHostAlone", "http://example.com", true, "example.com", 80, "/", false},
                      UrlCase{"CapitalsPortPathQueryAndFragment", "HTTP://Example.com:8080/a/b?c=d#frag", true,
                              "Example.com", 8080, "/a/b?c=d", false},
                      UrlCase{"Https", "https://www.gstatic.com/generate_204", true, "www.gstatic.com", 443,
                              "/generate_204", true},
                      UrlCase{"AnIpv6AddressWithAPort", "http://[::1]:9/x", true, "::1", 9, "/x", false},
                      UrlCase{"Credentials", "http://user:pw@host/", true, "host", 80, "/", false},
                      UrlCase{"AQueryWithoutAPath", "http://host?q=1", true, "host", 80, "/?q=1", false},
                      UrlCase{"PortZero", "http://host:0/", false, "", 0, "", false},
                      UrlCase{"APortAbove16Bits", "http://host:99999/", false, "", 0, "", false},
                      UrlCase{"NoHost", "http://:80/", false, "", 0, "", false},
                      UrlCase{"Ftp", "ftp://host/", false, "", 0, "", false},
                      UrlCase{"ARelativePath", "/relative", false, "", 0, "", false}),
    orla::test::CaseName());

TEST(HttpPath, DecodesSegmentsAndRefusesBadEscapes) {
  using standin::http::path_segments;
  EXPECT_EQ(path_segments("/proxies/%E9%A6%99%E6%B8%AF%2001?x=1"), (std::vector<std::string>{"proxies", "香港 01"}));
  // An escaped slash is data and not a separator: this path has three segments, not four.
  EXPECT_EQ(path_segments("/group/a%2Fb/delay"), (std::vector<std::string>{"group", "a/b", "delay"}));
  EXPECT_EQ(path_segments("//configs/"), (std::vector<std::string>{"configs"}));
  // The last escape has one hex digit instead of two, and that refuses the whole path, not just
  // the segment.
  EXPECT_FALSE(path_segments("/proxies/%E9%A").has_value());
  EXPECT_FALSE(path_segments("/proxies/%zz").has_value());

  // The escaped `?` and `=` belong to the value of `url`, so they must not start or split a
  // parameter there.
  auto query = standin::http::query_params("/g/delay?url=http%3A%2F%2Fh%2Fp%3Fa%3D1&timeout=5000&timeout=1");
  EXPECT_EQ(query["url"], "http://h/p?a=1");
  EXPECT_EQ(query["timeout"], "5000");  // the first of repeated keys
}

// Gives each test a folder of its own and a clock that moves only when the test changes `now_`, so
// window limits and uptimes are exact numbers.
class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's folder.
    dir_ = fs::temp_directory_path() / ("standin-observer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = dir_ / "singbox.config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The observer's settings are read from the config path with ".n3" appended. The temporary
  // stream closes at the end of the statement, so the text is on disk before open() is called.
  void write_meta(const std::string& text) { std::ofstream(fs::path(config_.string() + ".n3")) << text; }
  // The clock reads `now_` through `this` at each call, so later changes to `now_` reach an open
  // observer, which must not outlive the fixture.
  Observer open() {
    return Observer::open(config_, [this] { return now_; });
  }
  void write_good_meta() { write_meta(json{{"revision", "rev1"}, {"state", (dir_ / "n3-acc.json").string()}}.dump()); }

  fs::path dir_;
  fs::path config_;
  std::int64_t now_ = 21600 * 1000 + 100;  // 100 s into a window
};

TEST_F(ObserverTest, MissingOrUnreadableMetaFileTurnsObservationOff) {
  for (const char* meta :
       {"", "not json", R"({"revision":"r"})", R"({"revision":"r","state":""})", R"({"revision":1,"state":"x"})"}) {
    // The empty text stands for a missing file. It has to be the first case, since a file written
    // by a later one stays until TearDown.
    if (*meta) write_meta(meta);
    Observer observer = open();
    EXPECT_FALSE(observer.enabled()) << meta;
    observer.record("good", "link", ProbeOutcome::success, 10);
    EXPECT_EQ(observer.snapshot()["windows"].size(), 0u) << meta;
    EXPECT_EQ(observer.snapshot()["enabled"], false);
  }
}

TEST_F(ObserverTest, CountsOutcomesAndDelayPercentilesPerWindow) {
  write_good_meta();
  Observer observer = open();
  ASSERT_TRUE(observer.enabled());
  // Ten delays, 10 to 100 ms. The three failures after them carry no delay and so leave the
  // percentiles alone.
  for (int delay = 1; delay <= 10; ++delay) observer.record("good", "https://t/204", ProbeOutcome::success, delay * 10);
  observer.record("good", "https://t/204", ProbeOutcome::timeout, std::nullopt);
  observer.record("good", "https://t/204", ProbeOutcome::dial_error, std::nullopt);
  observer.record("good", "https://t/204", ProbeOutcome::http_error, std::nullopt);
  now_ += 21600;  // the next window
  observer.record("good", "https://t/204", ProbeOutcome::success, 5);

  // Held by value, because `first` refers into it.
  json windows = observer.snapshot()["windows"];
  ASSERT_EQ(windows.size(), 2u);
  const json& first = windows[0];
  EXPECT_EQ(first["window_start"], 21600 * 1000);
  EXPECT_EQ(first["n_success"], 10);
  EXPECT_EQ(first["n_timeout"], 1);
  EXPECT_EQ(first["n_dial_error"], 1);
  EXPECT_EQ(first["n_http_error"], 1);
  // Nearest rank: of ten sorted delays the 5th is 50 and the 9th is 90. Interpolating would give
  // 55 and 91.
  EXPECT_EQ(first["delay_p50_ms"], 50);
  EXPECT_EQ(first["delay_p90_ms"], 90);
  EXPECT_EQ(first["uptime_sec"], 21600 - 100);  // the core started 100 s into it
  EXPECT_EQ(first["config_revision"], "rev1");
  EXPECT_EQ(first["loss_core_restart"], false);
  EXPECT_EQ(windows[1]["window_start"], 21600 * 1001);
  EXPECT_EQ(windows[1]["delay_p50_ms"], 5);
  EXPECT_EQ(windows[1]["uptime_sec"], 100);
}

TEST_F(ObserverTest, KeepsABoundedSampleAndCountsWhatItDrops) {
  write_good_meta();
  Observer observer = open();
  const int extra = 10;
  // All delays fall into one window: the success count goes past the bound, and only the ten
  // samples beyond it are counted as dropped.
  for (std::size_t i = 0; i < Observer::kMaxDelaySamples + extra; ++i) {
    observer.record("good", "l", ProbeOutcome::success, 1);
  }
  json window = observer.snapshot()["windows"][0];
  EXPECT_EQ(window["n_success"], Observer::kMaxDelaySamples + extra);
  EXPECT_EQ(window["loss_dropped"], extra);
}

TEST_F(ObserverTest, StopsAddingWindowsAtItsBound) {
  write_good_meta();
  Observer observer = open();
  // The clock stands still, so it is the differing link that opens a new window each time; the
  // last five links find no room.
  for (std::size_t i = 0; i < Observer::kMaxWindows + 5; ++i) {
    observer.record("good", "host" + std::to_string(i) + ":443", ProbeOutcome::success, 1);
  }
  observer.record("good", "host0:443", ProbeOutcome::success, 1);  // a known window still counts
  json windows = observer.snapshot()["windows"];
  EXPECT_EQ(windows.size(), Observer::kMaxWindows);
  EXPECT_EQ(windows[0]["link"], "host0:443");
  EXPECT_EQ(windows[0]["n_success"], 2);
}

TEST_F(ObserverTest, StateSurvivesARestartWhichCutsTheOpenWindow) {
  write_good_meta();
  {
    Observer observer = open();
    observer.record("good", "l", ProbeOutcome::success, 20);
    // Moved before save(), so that the saved state holds 50 s of uptime.
    now_ += 50;
    ASSERT_TRUE(observer.save());
    EXPECT_FALSE(fs::exists(dir_ / "n3-acc.json.tmp"));
  }
  // Now 100 + 50 + 1000 = 1150 s into the window of 21600 s, so the second observer continues the
  // saved window instead of starting another.
  now_ += 1000;  // the core was down for a while, within the same window
  Observer again = open();
  again.record("good", "l", ProbeOutcome::success, 40);
  json windows = again.snapshot()["windows"];
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["n_success"], 2);
  EXPECT_EQ(windows[0]["delay_p90_ms"], 40);
  EXPECT_EQ(windows[0]["loss_core_restart"], true);
  EXPECT_EQ(windows[0]["uptime_sec"], 50);  // 50 s of the first run, none yet of this one
}

TEST_F(ObserverTest, ReportsASaveFailure) {
  // The meta file is valid, but nothing creates the state's parent folder, so the failure shows
  // only when save() tries to write.
  write_meta(json{{"revision", "rev1"}, {"state", (dir_ / "missing-folder" / "n3-acc.json").string()}}.dump());
  Observer observer = open();
  observer.record("good", "l", ProbeOutcome::success, 1);
  EXPECT_FALSE(observer.save());
  ASSERT_TRUE(observer.save_error().has_value());
  EXPECT_TRUE(observer.snapshot()["save_error"].is_string());
}

}  // namespace
