// The post-connect refresh run against a loopback control plane, a store in private data folders and the
// stand-in core's check (or stand-in check programs): the tag it sends back, what it keeps as pending, its
// rejections and their log lines, retries and their waits, one run at a time, and the exit.
#include "postconnect/refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/client_config.h"
#include "api/state.h"
#include "lkgc/store.h"
#include "platform/key_protection.h"
#include "postconnect/check_programs.h"
#include "support/environment.h"
#include "support/eventually.h"
#include "support/test_server.h"
#include "telemetry/queue.h"
#include "util/files.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/timers.h"
#include "util/unix_time.h"

namespace orla::postconnect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The same id goes into the request path and into the account hash of the stored record, so the
// run finds a record that belongs to the account it asks for.
constexpr const char* kUser = "2b7e1516-28ae-4d2a-a6f7-15880972d8a1";
// Stands as the uuid of each generated line, which gives the redaction test a known value to look
// for in the log.
constexpr const char* kLineSecret = "9f86d081-884c-4d63-9a2f-0b1c2d3e4f50";
const std::string kUuidPath = std::string("/sub/") + kUser;

// A configuration the service might send: "select" over lines A and B (and any extra ones).
std::string config_text(const std::vector<std::string>& extra = {}) {
  // The selector comes first and the lines follow in tag order. With the extra tag C the tags are
  // A, B, C and the result holds four outbounds, so its text differs from the stored one.
  json tags = json::array({"A", "B"});
  for (const auto& t : extra) tags.push_back(t);
  json outbounds = json::array({{{"type", "selector"}, {"tag", "select"}, {"outbounds", tags}}});
  for (const auto& tag : tags) {
    outbounds.push_back(
        {{"type", "vless"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 443}, {"uuid", kLineSecret}});
  }
  return json{{"outbounds", outbounds}, {"route", {{"final", "select"}}}}.dump();
}

// The stored record of a connect that worked yesterday.
lkgc::LkgcFile record(std::string config, std::optional<std::string> etag) {
  // The integrity is stamped last because it covers the finished record. A test that changes a
  // field afterwards has to stamp again.
  lkgc::LkgcFile r;
  r.client_version = "0.5.26";
  r.account_hash = lkgc::compute_account_hash(kUser);
  // 86400 seconds is one day. The old fetch time matters: a run that stores a new time can be told
  // apart from one that copies this one.
  r.generated_at = unix_now_secs() - 86400;
  r.fetched_at = r.generated_at;
  r.verified_at = r.generated_at;
  r.last_successful_connection_at = r.generated_at + 60;
  r.entitlement.status_active = true;
  r.entitlement.server_verified_expiry = unix_now_secs() + 30 * 86400;
  r.config_json = std::move(config);
  r.last_working_tag = "A";
  // The tag is passed with its quotes as part of the value, because that is the form an HTTP
  // entity tag has on the wire.
  r.config_etag = std::move(etag);
  return lkgc::stamp_lkgc_integrity(std::move(r));
}

// Each test gets a current record tagged "v1", a loopback service and a captured log. The tests
// then vary the service's reply, the check program or the timings and look at four traces: the
// outcome, the requests, the stored slots and the queued events.
class Refresh : public ::testing::Test {
 protected:
  // The key backend is fixed and the settings are overridden before the first store access, since
  // opening the store already needs the key. These are process-wide, so TearDown has to undo each
  // of them.
  void SetUp() override {
    telemetry::reset_telemetry_queue_for_test();
    platform::force_key_backend_for_test(platform::KeyBackend::KeyFile);
    override_setting_for_test("ORLA_API_SEEDS", test::refused_seeds());
    override_setting_for_test("ORLA_CORE_PROGRAM", test::standin_core().string());
    // The three values are the wait before a started run, the wait between attempts and the time
    // limit of the check. An empty value keeps the built-in one; only the retry wait is shortened
    // here, so that tests with retries end quickly.
    set_refresh_timings_for_test({std::nullopt, 50ms, std::nullopt});
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    log::add_sink(sink_);
    ASSERT_TRUE(lkgc::write_lkgc_current(store(), record(config_text(), "\"v1\"")));
  }

  // Runs are settled first because a waiting one still refers to the client, the log and the
  // settings taken away below. Only after that can a mark that is still held count as a leak.
  void TearDown() override {
    settle_refreshes_for_test();
    EXPECT_FALSE(refresh_running()) << "every run gives the mark back";
    log::remove_sink(sink_);
    set_refresh_timings_for_test({});
    platform::force_key_backend_for_test(std::nullopt);
    clear_setting_overrides_for_test();
    telemetry::reset_telemetry_queue_for_test();
  }

  static lkgc::LkgcStore store() { return lkgc::open_lkgc_store().value(); }
  // A slot that is missing, damaged or of another account gives an empty result. A test that finds
  // a record therefore also knows that it loaded and belongs to kUser.
  static std::optional<lkgc::LkgcFile> stored(lkgc::LkgcSlot slot) {
    auto r = lkgc::load_lkgc_slot(store(), slot, lkgc::compute_account_hash(kUser));
    return r ? std::optional<lkgc::LkgcFile>(*r) : std::nullopt;
  }

  // The base address is always the loopback service, even when a subscription link names another
  // host.
  RefreshRequest request(std::optional<std::string> sub_url = std::nullopt) const {
    return {service_.base(), kUser, std::move(sub_url), RefreshReason::Connected};
  }
  // Runs one refresh to its end.
  RefreshOutcome run(std::optional<std::string> sub_url = std::nullopt) {
    // The promise is needed because the call can return before the run has ended: with a retry
    // pending, the rest happens after the wait, and the callback delivers the outcome then.
    std::promise<RefreshOutcome> ended;
    auto outcome = ended.get_future();
    post_connect_refresh(api_, request(std::move(sub_url)), [&ended](RefreshOutcome o) { ended.set_value(o); });
    if (outcome.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the refresh did not end";
      return RefreshOutcome::Skipped;
    }
    return outcome.get();
  }

  // The "if-none-match" values of the requests to `path` (an empty text where none was sent).
  std::vector<std::string> tags_sent(const std::string& path = kUuidPath) const {
    // The list keeps the order of the requests, so a test can compare the tags of several runs in
    // one go. A request without the header adds "(none)", which no quoted tag can be mistaken for.
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) {
      if (r.path == path) out.push_back(r.headers.count("if-none-match") ? r.header("if-none-match") : "(none)");
    }
    return out;
  }
  std::vector<telemetry::Event> events() const { return telemetry::load_telemetry_queue(); }
  std::string log_text() {
    // Flushing first makes sure that lines already logged have reached the stream before its text
    // is copied.
    sink_->flush();
    return log_.str();
  }
  // A stand-in check program in place of the core.
  fs::path check_program(const std::string& body) const {
    const fs::path path = test::write_check_program(programs_.path() / "sing-box", body);
    override_setting_for_test("ORLA_CORE_PROGRAM", path.string());
    return path;
  }
  // The store's files as bytes, to see that nothing changed.
  std::map<std::string, std::string> store_files() const {
    // Only names that start with "lkgc" are taken. A run that changes no record still queues its
    // telemetry event, and that file must not count as a change.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folders_.user_dir())) {
      if (e.path().filename().string().starts_with("lkgc")) out[e.path().filename()] = *files::read(e.path());
    }
    return out;
  }

  test::DataFolders folders_;
  api::ApiState api_;  // the runs' control-plane client; TearDown settles every run before it goes
  test::TempDir programs_;
  test::TestServer service_{test::Tls::Root1};
  // The sink writes into this stream by reference. Declared before the sink, it is destroyed after
  // the fixture's hold on the sink is gone.
  std::ostringstream log_;
  spdlog::sink_ptr sink_;
};

TEST_F(Refresh, ANewConfigurationIsCheckedAndKeptAsPending) {
  const std::string fresh = config_text({"C"});
  service_.on("GET", kUuidPath, test::Reply::with(200, fresh).header("etag", "\"v2\""));
  // Read before the run, as the base for two comparisons: what the pending record inherits and
  // that the current one stays the same.
  const auto before = stored(lkgc::LkgcSlot::Current);

  EXPECT_EQ(run(), RefreshOutcome::PendingSaved);
  EXPECT_THAT(tags_sent(), ::testing::ElementsAre("\"v1\""));
  // The service is asked for the sing-box form of the subscription through the query, which is
  // kept apart from the path that the replies are registered under.
  EXPECT_EQ(service_.requests()[0].query, "type=singbox");

  const auto pending = stored(lkgc::LkgcSlot::Pending);
  ASSERT_TRUE(pending) << "loads, so its integrity holds";
  EXPECT_EQ(pending->config_json, fresh) << "the service's text, not the assembled one";
  EXPECT_EQ(pending->config_etag, "\"v2\"");
  // The current record was fetched a day ago, so a time within the last five seconds proves that
  // the run set its own. The five seconds allow for a slow machine.
  EXPECT_GE(pending->fetched_at, unix_now_secs() - 5);
  auto expected = *before;  // everything else is the current record's
  // The four fields that may differ are copied over, then the records are compared whole. A
  // further field changed by the run, even one added to the record later, makes the comparison
  // fail. The integrity is among the four because it depends on the other three.
  expected.config_json = pending->config_json;
  expected.config_etag = pending->config_etag;
  expected.fetched_at = pending->fetched_at;
  expected.integrity = pending->integrity;
  EXPECT_EQ(*pending, expected);
  EXPECT_EQ(stored(lkgc::LkgcSlot::Current), before) << "the current record is never touched";

  const auto queued = events();
  // The size is asserted, not just expected, because the lines below index the first event.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind, "config_refresh");
  EXPECT_EQ(queued[0].refresh_outcome, "pending_saved");
  EXPECT_EQ(queued[0].refresh_reason, "connected");
  EXPECT_THAT(log_text(), HasSubstr("post-connect refresh: reason=connected attempt=1 outcome=PendingSaved"));
}

TEST_F(Refresh, NotModifiedChangesNoFile) {
  service_.on("GET", kUuidPath, test::Reply::with(304));
  // The comparison is by bytes and not by loaded records, so even rewriting a record with the same
  // content or a newer fetch time would show.
  const auto before = store_files();
  EXPECT_EQ(run(), RefreshOutcome::NotModified);
  EXPECT_EQ(store_files(), before);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].refresh_outcome, "not_modified");
  EXPECT_THAT(log_text(), HasSubstr("post-connect refresh: reason=connected attempt=1 outcome=NotModified"));
}

TEST_F(Refresh, ThePendingRecordsTagComesFirst) {
  service_.on("GET", kUuidPath, test::Reply::with(304));
  // Three runs go down the order of choice. First the pending tag "p" wins over the current "v1";
  // then the pending record has no tag and "v1" is sent; last neither has one and the header is
  // left out.
  ASSERT_TRUE(lkgc::write_lkgc_pending(store(), record(config_text(), "\"p\"")));
  EXPECT_EQ(run(), RefreshOutcome::NotModified);
  ASSERT_TRUE(lkgc::write_lkgc_pending(store(), record(config_text(), std::nullopt)));
  EXPECT_EQ(run(), RefreshOutcome::NotModified);
  // The pending record without a tag is still in place here, so this run covers both records
  // lacking one.
  ASSERT_TRUE(lkgc::write_lkgc_current(store(), record(config_text(), std::nullopt)));
  EXPECT_EQ(run(), RefreshOutcome::NotModified);
  EXPECT_THAT(tags_sent(), ::testing::ElementsAre("\"p\"", "\"v1\"", "(none)"));
}

TEST_F(Refresh, AStaleLinkFallsBackToTheUserIdInTheSameAttempt) {
  // Only the link's path is used: the request for /sub/Tok_9 arrives at the loopback service
  // although the link names another host.
  service_.on("GET", "/sub/Tok_9", test::Reply::with(404, R"({"error":{"message":"reset"}})"));
  service_.on("GET", kUuidPath, test::Reply::with(304));
  EXPECT_EQ(run("https://panel.example/sub/Tok_9"), RefreshOutcome::NotModified);
  // One hit on each path together with "attempt=1" in the log shows that the fallback uses up no
  // retry and involves no wait.
  EXPECT_EQ(service_.hits("/sub/Tok_9"), 1u);
  EXPECT_EQ(service_.hits(kUuidPath), 1u);
  const auto log = log_text();
  EXPECT_THAT(log, HasSubstr("/sub 登录给的订阅链接 404(多半是用户在网页上重置过订阅链接), 退回 uuid 路径"));
  EXPECT_THAT(log, HasSubstr("attempt=1 outcome=NotModified"));
}

TEST_F(Refresh, FailedAttemptsAreRetriedThenReportedUnreachable) {
  // The limit of 2 replaces the default of 3, so the two hits below also prove that the client
  // configuration is followed.
  api::apply_server_config(api_, json{{"refresh_retry_attempts", 2}});
  service_.on("GET", kUuidPath, test::Reply::with(404));  // without a link, a 404 is an ordinary failure
  EXPECT_EQ(run(), RefreshOutcome::Unreachable);
  EXPECT_EQ(service_.hits(kUuidPath), 2u);
  const auto log = log_text();
  EXPECT_THAT(log, HasSubstr("post-connect refresh: reason=connected attempt=1 失败: Unreachable { attempts: 1, "
                             "class: Other }"));
  EXPECT_THAT(log, HasSubstr("attempt=2 失败: Unreachable"));
  EXPECT_THAT(log, Not(HasSubstr("outcome="))) << "no outcome line for an unreachable run";
  ASSERT_EQ(events().size(), 1u) << "one event per run, not per attempt";
  EXPECT_EQ(events()[0].refresh_outcome, "unreachable");
}

TEST_F(Refresh, ARetryThatSucceedsCounts) {
  // The counter is shared because the handler is copied into the service. The first request makes
  // it 1 and gets the 404, the second makes it 2 and gets the 304. No limit is configured, so the
  // default of three attempts leaves room for the second.
  auto calls = std::make_shared<std::atomic<int>>(0);
  service_.otherwise(
      [calls](const test::SeenRequest&) { return ++*calls == 1 ? test::Reply::with(404) : test::Reply::with(304); });
  EXPECT_EQ(run(), RefreshOutcome::NotModified);
  EXPECT_THAT(log_text(), HasSubstr("attempt=2 outcome=NotModified"));
}

TEST_F(Refresh, WithOneAttemptAControlPlaneThatIsDownEndsAtOnce) {
  api::apply_server_config(api_, json{{"refresh_retry_attempts", 1}});
  // One hour is far beyond the 60 seconds that run() allows. If the last attempt were followed by
  // a wait, the test would fail instead of just being slow.
  set_refresh_timings_for_test({std::nullopt, 1h, std::nullopt});  // a wait would never end
  // Nothing listens on the port any more, so the connection itself is refused. This gives the
  // class ConnectRefused, where a 404 reply gives Other.
  service_.stop();
  EXPECT_EQ(run(), RefreshOutcome::Unreachable);
  EXPECT_THAT(log_text(), HasSubstr("attempt=1 失败: Unreachable { attempts: "));
  EXPECT_THAT(log_text(), HasSubstr("class: ConnectRefused }"));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].refresh_outcome, "unreachable");
}

TEST_F(Refresh, ASecondRunWhileOneWaitsIsSkipped) {
  // The long wait parks the first run after its failed attempt, so the second call is sure to find
  // it still holding the mark.
  set_refresh_timings_for_test({std::nullopt, 1h, std::nullopt});
  service_.on("GET", kUuidPath, test::Reply::with(404));
  std::promise<RefreshOutcome> first;
  // The first run is started without waiting for its outcome, since run() would block until its
  // time limit.
  post_connect_refresh(api_, request(), [&first](RefreshOutcome o) { first.set_value(o); });
  ASSERT_TRUE(refresh_running()) << "held across the wait between attempts";
  EXPECT_EQ(run(), RefreshOutcome::Skipped);
  EXPECT_THAT(log_text(), HasSubstr("post-connect refresh: 已有一个在跑, 跳过"));
  // The one request is the first run's own, made before it began to wait.
  EXPECT_EQ(service_.hits(kUuidPath), 1u) << "the skipped run asks nothing";
  EXPECT_TRUE(events().empty()) << "and records nothing";

  // The waiting run dropped (as at exit): the mark goes with it.
  settle_refreshes_for_test();
  EXPECT_FALSE(refresh_running());
  // A wait of zero only looks at the state: a timeout means that the promise was never given a
  // value.
  EXPECT_EQ(first.get_future().wait_for(0s), std::future_status::timeout) << "a dropped run reports nothing";
}

TEST_F(Refresh, AConfigurationWithoutLinesIsRejectedByItsSchema) {
  // A list with a single line and no selector, whose tag is a message to the user. The text is
  // valid JSON, so it is the schema step that turns it down, and the tag is carried into the log
  // as the server's notice.
  const auto placeholder =
      json{{"outbounds", {{{"type", "vless"}, {"tag", "套餐已到期"}, {"server", "127.0.0.1"}, {"server_port", 1}}}}};
  service_.on("GET", kUuidPath, test::Reply::with(200, placeholder.dump()));
  EXPECT_EQ(run(), RefreshOutcome::Rejected);
  EXPECT_THAT(log_text(),
              HasSubstr("CONFIG_REFRESH_REJECTED: schema no usable node, server notice: Some(\"套餐已到期\")"));
  EXPECT_FALSE(stored(lkgc::LkgcSlot::Pending));
  EXPECT_EQ(service_.hits(kUuidPath), 1u) << "a rejection is not retried";
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].refresh_outcome, "rejected");
}

TEST_F(Refresh, WithoutACurrentRecordNothingIsKept) {
  ASSERT_TRUE(lkgc::promote_lkgc(store(), record(config_text(), std::nullopt)));  // the old one becomes previous
  // Only the previous slot is left now. The run must not take that record as the base for a
  // pending one, even though it belongs to the same account and loads.
  ASSERT_TRUE(fs::remove(folders_.user_dir() / "lkgc-current.bin"));
  service_.on("GET", kUuidPath, test::Reply::with(200, config_text({"C"})));
  EXPECT_EQ(run(), RefreshOutcome::Rejected);
  EXPECT_THAT(log_text(), HasSubstr("post-connect refresh: 没有 CURRENT, 不存 PENDING: missing"));
  EXPECT_FALSE(stored(lkgc::LkgcSlot::Pending));
}

TEST_F(Refresh, ACheckThatFailsRejectsWithItsLineAndLeavesNoFile) {
  // The check program writes the mode and path of the file it was given here, because the file
  // itself is gone by the time the run has ended.
  const fs::path seen = programs_.path() / "seen";
  // The note is taken before the exit with 1, so the file is recorded even though the check fails.
  // The text on stderr is what the rejection line has to quote.
  check_program(test::note_checked_file(seen) + "echo 'bad x' >&2\nexit 1\n");
  service_.on("GET", kUuidPath, test::Reply::with(200, config_text({"C"})));
  EXPECT_EQ(run(), RefreshOutcome::Rejected);
  EXPECT_THAT(log_text(), HasSubstr("CONFIG_REFRESH_REJECTED: core check sing-box check 未通过: bad x\n"));
  const auto [mode, path] = test::checked_file(seen);
  EXPECT_EQ(mode, "600") << "never readable by others";
  EXPECT_FALSE(fs::exists(path)) << "removed after the run";
  EXPECT_FALSE(stored(lkgc::LkgcSlot::Pending));
  EXPECT_EQ(events()[0].refresh_outcome, "rejected");
}

TEST_F(Refresh, TheChecksLineIsRedactedBeforeItIsLogged) {
  // The line carries two secrets in different forms: one behind "password=" and a bare uuid with
  // no key and sign before it. Both have to be replaced while the harmless "outbounds[2]" stays
  // readable.
  check_program(std::string("echo 'outbounds[2]: password=hunter2, uuid ") + kLineSecret + "' >&2\nexit 1\n");
  service_.on("GET", kUuidPath, test::Reply::with(200, config_text({"C"})));
  EXPECT_EQ(run(), RefreshOutcome::Rejected);
  const auto log = log_text();
  EXPECT_THAT(log, HasSubstr("CONFIG_REFRESH_REJECTED: core check sing-box check 未通过: outbounds[2]: "
                             "password=[redacted], uuid [redacted]"));
  // The absence is checked over the whole log, not just the rejection line, so a second line that
  // quotes the raw output would fail too.
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
  EXPECT_THAT(log, Not(HasSubstr(kLineSecret)));
}

TEST_F(Refresh, AHungCheckEndsTheRunAtItsLimit) {
  // The third value limits the check to one second, the figure that the log line reports.
  set_refresh_timings_for_test({std::nullopt, 50ms, 1s});
  // The program ignores SIGTERM and loops without end, so a polite request to stop is not enough.
  // The run can only finish if the check is killed with a signal that cannot be ignored.
  check_program("trap '' TERM\nwhile :; do sleep 0.2; done\n");
  service_.on("GET", kUuidPath, test::Reply::with(200, config_text({"C"})));
  EXPECT_EQ(run(), RefreshOutcome::Rejected);
  EXPECT_THAT(log_text(), HasSubstr("CONFIG_REFRESH_REJECTED: core check sing-box check 超时(1 秒), 已结束"));
  EXPECT_FALSE(refresh_running());
}

TEST_F(Refresh, AStoreThatDoesNotOpenIsAFailedAttempt) {
  api::apply_server_config(api_, json{{"refresh_retry_attempts", 1}});
  // The key file is replaced by text that is no protected key, so opening the store fails. With
  // one attempt allowed, the run ends there as unreachable.
  fs::remove(folders_.user_dir() / "lkgc.key");
  std::ofstream(folders_.user_dir() / "lkgc.key") << "not a key";
  EXPECT_EQ(run(), RefreshOutcome::Unreachable);
  EXPECT_THAT(log_text(), HasSubstr("attempt=1 失败: lkgc key: "));
  // The store is opened before the service is asked, since the tag to send comes from it. A store
  // failure therefore costs no request.
  EXPECT_TRUE(service_.requests().empty());
}

// The exit is final for the process: each case runs in a process of its own.
class RefreshAtExit : public Refresh {
 protected:
  // The threadsafe style runs the test binary again for the death test instead of only forking,
  // which matters because the fixture's service and the timers use threads. The child goes through
  // SetUp itself, so the flag is set before the rest.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Refresh::SetUp();
  }
};

TEST_F(RefreshAtExit, AWaitingRunIsDroppedAndWritesNothing) {
  // The run waits 300 ms before its first attempt and the exit begins at once, so the 800 ms sleep
  // goes well past the moment it would have fired. The child reports through its exit code, and
  // _Exit leaves without TearDown or destructors.
  EXPECT_EXIT(
      {
        set_refresh_timings_for_test({300ms, 50ms, std::nullopt});
        service_.on("GET", kUuidPath, test::Reply::with(200, config_text({"C"})));
        start_post_connect_refresh(api_, request());
        runtime::begin_exit();
        std::this_thread::sleep_for(800ms);
        const bool quiet = service_.requests().empty() && !stored(lkgc::LkgcSlot::Pending) &&
                           !fs::exists(folders_.user_dir() / "telemetry.json") && !refresh_running();
        std::_Exit(quiet ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RefreshAtExit, ARunningCheckEndsAndNothingIsKept) {
  // The call stays inside the check, so it runs on a thread of its own while this one begins the
  // exit. The marker file proves that the check is really running by then. Exit code 2 means it
  // never started, 1 that the run left a trace, 0 that it ended quietly.
  EXPECT_EXIT(
      {
        const fs::path started = programs_.path() / "started";
        check_program("touch '" + started.string() + "'\nwhile :; do sleep 0.2; done\n");
        service_.on("GET", kUuidPath, test::Reply::with(200, config_text({"C"})));
        std::promise<RefreshOutcome> ended;
        std::thread runner(
            [&] { post_connect_refresh(api_, request(), [&](RefreshOutcome o) { ended.set_value(o); }); });
        if (!test::eventually([&] { return fs::exists(started); }, 60s)) std::_Exit(2);  // the check never started
        runtime::begin_exit();
        runner.join();  // the check is ended within its poll and kill grace
        const bool quiet = ended.get_future().wait_for(0s) == std::future_status::timeout &&
                           !stored(lkgc::LkgcSlot::Pending) && !fs::exists(folders_.user_dir() / "telemetry.json") &&
                           !refresh_running();
        std::_Exit(quiet ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the waits and the retry limit ----

struct InitialCase {
  // Names the case in the test output; the suite's last argument turns it into the test name, so
  // it may hold only letters and digits.
  const char* name;
  std::optional<std::uint32_t> nanos;  // none: a clock before 1970
  std::chrono::milliseconds expected;
};

class InitialWait : public ::testing::TestWithParam<InitialCase> {};

TEST_P(InitialWait, IsFiveSecondsPlusTheNanosecondsModuloTenThousand) {
  // The nanoseconds are taken modulo 10000 and added as milliseconds to five seconds. For
  // 123456789 the remainder is 6789, which gives 11789 ms.
  EXPECT_EQ(initial_delay(GetParam().nanos), GetParam().expected);
}

// The cases sit at the edges of the remainder: 9999 gives the longest wait of 14999 ms and 10000
// starts again at 5000. Without a usable clock the wait is the plain five seconds.
INSTANTIATE_TEST_SUITE_P(Clocks, InitialWait,
                         ::testing::Values(InitialCase{"BeforeNineteenSeventy", std::nullopt, 5000ms},
                                           InitialCase{"OnASecond", 0, 5000ms}, InitialCase{"Highest", 9999, 14999ms},
                                           InitialCase{"Wrapped", 10000, 5000ms},
                                           InitialCase{"AnyTime", 123456789, 11789ms},
                                           InitialCase{"LastNanosecond", 999999999, 14999ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// The waits the runs take follow the clock: each stays in its range, and they are not one fixed value.
TEST(RefreshWaits, TheRealWaitsFollowTheClockWithinTheirRanges) {
  // Sets drop repeated values, so a size of two means that two different waits were seen.
  std::set<std::chrono::milliseconds> initial;
  std::set<std::chrono::milliseconds> jittered;
  // The loop stops as soon as both waits have shown two values. The cap of 1000 rounds makes a
  // fixed wait end in the failures below instead of an endless loop.
  for (int i = 0; i < 1000 && (initial.size() < 2 || jittered.size() < 2); ++i) {
    const auto first = initial_delay();
    EXPECT_GE(first, 5000ms);
    EXPECT_LE(first, 14999ms);
    initial.insert(first);
    const auto retry = jittered_delay(30s, 20);
    // Twenty percent of 30 s is 6000 ms either way, so the lowest wait is 24000 ms. The upper end
    // is exclusive, which makes 35999 the highest.
    EXPECT_GE(retry, 24000ms);
    EXPECT_LE(retry, 35999ms);
    jittered.insert(retry);
    std::this_thread::sleep_for(1us);  // the clock moves on between two samples
  }
  EXPECT_GE(initial.size(), 2u) << "the first wait is one fixed value";
  EXPECT_GE(jittered.size(), 2u) << "the retry wait is one fixed value";
}

// The clock reading is given by each case, so the expected wait can be worked out exactly.
struct JitterCase {
  const char* name;
  std::chrono::milliseconds base;
  std::uint32_t nanos;
  std::chrono::milliseconds expected;
};

class Jitter : public ::testing::TestWithParam<JitterCase> {};

TEST_P(Jitter, StaysWithinTwentyPercent) {
  // The spread is 20 percent of the base, rounded down, and the wait is base minus spread plus the
  // nanoseconds modulo twice the spread. For 400 ms the spread is 80, so 100 gives 320 + 100 = 420
  // ms.
  EXPECT_EQ(jittered_delay(GetParam().base, 20, GetParam().nanos), GetParam().expected);
}

// The short bases show the rounding. For 4 ms the spread is 0.8, cut to 0, so the wait stays 4 ms
// and there must be no remainder by zero. For 5 ms it is 1, so a reading of 1 gives 4 + 1 = 5 ms.
INSTANTIATE_TEST_SUITE_P(Delays, Jitter,
                         ::testing::Values(JitterCase{"ThirtySecondsLowest", 30s, 0, 24000ms},
                                           JitterCase{"ThirtySecondsHighest", 30s, 11999, 35999ms},
                                           JitterCase{"ThirtySecondsWrapped", 30s, 12000, 24000ms},
                                           JitterCase{"FourHundredMs", 400ms, 100, 420ms},
                                           JitterCase{"FourHundredMsHighest", 400ms, 159, 479ms},
                                           JitterCase{"FourMsUnchanged", 4ms, 123456789, 4ms},
                                           JitterCase{"FiveMsOneMsEitherWay", 5ms, 1, 5ms}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
  const char* name;
  // Kept as JSON and not as a number, because the type of the value matters as much as its size.
  json value;  // null: no member
  std::uint32_t limit;
};

class RetryLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RetryLimit, ComesFromTheClientConfiguration) {
  test::DataFolders folders;
  api::ApiState api_state;
  // The unrelated member keeps the configuration from being empty, so the missing case tests an
  // absent member and not an absent configuration.
  json config = {{"other", 1}};
  if (!GetParam().value.is_null()) config["refresh_retry_attempts"] = GetParam().value;
  api::apply_server_config(api_state, config);
  EXPECT_EQ(refresh_retry_limit(api_state), GetParam().limit);
}

// Whole numbers from 1 up are taken, with 10 cut down to 6. Zero, negative numbers, text and
// floats fall back to 3, and so does 2.0, whose value is whole but whose JSON type is not an
// integer.
INSTANTIATE_TEST_SUITE_P(Values, RetryLimit,
                         ::testing::Values(LimitCase{"One", 1, 1}, LimitCase{"Four", 4, 4}, LimitCase{"Ten", 10, 6},
                                           LimitCase{"Zero", 0, 3}, LimitCase{"Negative", -2, 3},
                                           LimitCase{"Fraction", 2.5, 3}, LimitCase{"WholeFloat", 2.0, 3},
                                           LimitCase{"Text", "2", 3}, LimitCase{"Missing", nullptr, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RefreshNames, OutcomesAndReason) {
  EXPECT_EQ(refresh_reason_name(RefreshReason::Connected), "connected");
  // Each outcome has two spellings: the first goes into the telemetry event, the second into the
  // log line. Other tests here compare with both, so a changed spelling has to be changed there as
  // well.
  const std::vector<std::pair<RefreshOutcome, std::pair<std::string_view, std::string_view>>> names = {
      {RefreshOutcome::NotModified, {"not_modified", "NotModified"}},
      {RefreshOutcome::PendingSaved, {"pending_saved", "PendingSaved"}},
      {RefreshOutcome::Rejected, {"rejected", "Rejected"}},
      {RefreshOutcome::Unreachable, {"unreachable", "Unreachable"}},
      {RefreshOutcome::Skipped, {"skipped", "Skipped"}}};
  for (const auto& [outcome, texts] : names) {
    EXPECT_EQ(outcome_telemetry_name(outcome), texts.first);
    EXPECT_EQ(outcome_log_name(outcome), texts.second);
  }
}

}  // namespace
}  // namespace orla::postconnect
