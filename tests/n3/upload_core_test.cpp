// "cmd_n3_upload" end to end: core control starts the stand-in core, which reads the observation state the
// meta file names and serves its windows on its control API (behind the launch's secret); the command reads
// them, maps them through the stored revision and uploads them to a loopback control plane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "api/client_config.h"
#include "api/fixture.h"
#include "api/refresh_cache.h"
#include "api/state.h"
#include "app/command_table.h"
#include "app/dispatch.h"
#include "app/fake_host.h"
#include "n3/core_meta.h"
#include "n3/revision.h"
#include "n3/upload.h"
#include "secrets/secrets.h"
#include "singbox/core.h"
#include "support/environment.h"
#include "tray/tray.h"
#include "util/unix_time.h"

namespace orla::n3 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Reply;
using ::testing::ElementsAre;

// Set while namespace-scope objects are initialised, ahead of the fixtures, so that starting a
// core works on a desktop proxy held in memory. SetUp refuses to go on if it did not take.
const bool kProcessReady = test::use_memory_desktop_proxy();

// With three lines this makes 3 × 150 = 450 windows, enough for two full batches of 200 and a rest
// of 50.
constexpr int kLinks = 150;
const std::vector<std::string> kLines = {"A", "B", "C"};

// The same text goes into the targets and into the windows; that equality is what turns a window's
// link into a target id.
std::string link(int i) { return "http://probe-" + std::to_string(i) + ".test/generate_204"; }

class UploadThroughTheCore : public api::test::ApiTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kProcessReady);
    // The pause is not part of state_, so it would carry over from one test to the next. It is
    // cleared here and again in TearDown.
    set_n3_upload_blocked_until_for_test(0);
    ASSERT_TRUE(fs::exists(test::standin_core())) << "the stand-in core is built as <bin>/sing-box";
    test::use_standin_core(tmp_.path());

    json targets = json::object();
    for (int i = 0; i < kLinks; ++i) targets["t" + std::to_string(i)] = link(i);
    // The callback reads state_ each time it is asked, so the configuration applied on the next
    // line counts. Both must be in place before the core starts.
    core_.set_observation_switch([this] { return n3_upload_enabled(state_); });  // as the program's start-up
    api::apply_server_config(state_, json{{"n3", {{"upload", {{"desktop", true}}}, {"targets", targets}}}});

    // The configuration as the service sent it, with the path ids of its lines.
    json outbounds = json::array({{{"type", "selector"}, {"tag", "select"}, {"outbounds", kLines}}});
    // Each entry ends in a comma, the last one too, which is harmless because the header parser
    // skips empty entries.
    std::string path_map = "1;";
    for (const auto& tag : kLines) {
      // The server has to be a non-empty text, or the line would get no protocol and its windows
      // could not be mapped.
      outbounds.push_back({{"type", "vless"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 1}});
      path_map += line_tag_hash(tag) + ":pid-" + tag + ",";
    }
    // Serialised once and kept. The stored revision, the windows and the core's start must all use
    // this very text, since the revision is its hash.
    config_ = json{{"outbounds", outbounds}, {"route", {{"final", "select"}}}}.dump();
    record_config_revision(config_, path_map, std::nullopt);
    write_observations(config_revision_hash(config_));
  }

  void TearDown() override {
    // The core is stopped here, while the members and the temporary folder it works in still
    // exist.
    EXPECT_TRUE(core_.stop_singbox());
    set_n3_upload_blocked_until_for_test(0);
  }

  // What an earlier run of the core measured: each line against every target, in the last full window.
  void write_observations(const std::string& revision) const {
    // Integer division rounds down to a window boundary, then one window is taken off. At
    // 1,700,010,000 the current window began at 1,700,006,400, so the start is 1,699,984,800, a
    // window that has already ended.
    const std::int64_t start = unix_now_secs() / 21600 * 21600 - 21600;
    json windows = json::array();
    for (const auto& tag : kLines) {
      for (int i = 0; i < kLinks; ++i) {
        windows.push_back({{"tag", tag},
                           {"link", link(i)},
                           {"config_revision", revision},
                           {"window_start", start},
                           {"n_success", 3},
                           {"delays", {30, 40, 50}},
                           {"uptime_sec", 21600}});
      }
    }
    fs::create_directories(user_dir());
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before any core reads it.
    std::ofstream(user_dir() / "n3-acc.json") << json{{"version", 1}, {"windows", windows}}.dump();
  }

  // Goes through the dispatcher by command name with JSON arguments, which covers the table row
  // and the argument names as well as the upload itself.
  json upload() {
    testing::FakeHost host;
    app::Dispatcher dispatcher(host, table_);
    const auto answer = host.call(dispatcher, "cmd_n3_upload", {{"apiBase", service_.base()}, {"accessToken", "tok"}});
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "no answer");
    return answer ? json::parse(answer->json) : json();
  }
  // Counts every request the service got without looking at the path, so a stray request would
  // show up here too.
  std::vector<std::size_t> batches() const {
    std::vector<std::size_t> out;
    for (const auto& r : service_.requests()) out.push_back(json::parse(r.body)["summaries"].size());
    return out;
  }

  std::string config_;
  // Declared above the core so that the variable is already set when the core is built; tmp_ comes
  // from the base class and is older still.
  test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "config").string()};
  test::TestServer service_;
  // The command table at the end is built from this and the members that follow, so they must stay
  // above it and outlive it.
  singbox::Core core_;
  api::RefreshCache renewals_;
  tray::Tray tray_;
  secrets::SecretsCache secrets_;
  // The rows over this test's core and client.
  const std::vector<app::Command> table_ = app::build_command_table(core_, state_, renewals_, tray_, secrets_);
};

TEST_F(UploadThroughTheCore, BatchesTheCoresWindowsOnceAndPausesAfterARefusal) {
  ASSERT_TRUE(core_.start_singbox(config_, false));
  // The answer is fixed, so the last batch of 50 also reports 200 accepted: 3 × 200 = 600 against
  // 450 sent.
  service_.on("POST", std::string(kSummariesPath), Reply::with(200, R"({"accepted":200,"duplicates":0})"));

  const auto first = upload();
  EXPECT_EQ(first["sent"], 450);
  EXPECT_EQ(first["accepted"], 600) << "the service's counts are summed";
  EXPECT_EQ(first["skipped"],
            "Skipped { unknown_version: 0, no_revision_meta: 0, unmapped_tag: 0, "
            "unregistered_target: 0, already_uploaded: 0 }");
  EXPECT_THAT(batches(), ElementsAre(200u, 200u, 50u));
  const auto summary = json::parse(service_.requests()[0].body)["summaries"][0];
  EXPECT_EQ(summary["pid"], "pid-A");
  EXPECT_EQ(summary["protocol"], "vless");
  // The middle of the measured delays 30, 40 and 50.
  EXPECT_EQ(summary["delay_p50_ms"], 40);

  const auto second = upload();
  EXPECT_EQ(second["sent"], 0);
  EXPECT_EQ(second["skipped"],
            "Skipped { unknown_version: 0, no_revision_meta: 0, unmapped_tag: 0, "
            "unregistered_target: 0, already_uploaded: 450 }");
  // Still the three batches of the first run: with nothing new to send, no empty request is made.
  EXPECT_EQ(batches().size(), 3u);

  // The ledger forgotten, the service refuses: uploads pause.
  fs::remove(user_dir() / kLedgerFile);
  service_.on("POST", std::string(kSummariesPath), Reply::with(403, R"({"error":{"message":"paused"}})"));
  // Without the ledger all 450 windows are due again, but the loop ends at the first refused
  // batch, so just one request is added.
  const auto refused = upload();
  EXPECT_EQ(refused["sent"], 0);
  EXPECT_EQ(batches().size(), 4u);
  const auto paused = upload();
  // Keys are sorted here because the answer was parsed into a JSON value; the command itself
  // writes disabled first.
  EXPECT_EQ(paused.dump(), R"({"accepted":0,"disabled":false,"duplicates":0,"sent":0,"skipped":""})");
  EXPECT_EQ(batches().size(), 4u) << "nothing goes to the service within six hours";
}

}  // namespace
}  // namespace orla::n3
