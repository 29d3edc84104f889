// The observation summaries upload: the five checks a window passes, the ledger, the body, and the command
// against a loopback core endpoint and a loopback control plane (batches, the ledger against repeats, the
// pause after a 403, the failures of each side, proxies left out of the core's read).
#include "n3/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "api/client_config.h"
#include "api/errors.h"
#include "api/fixture.h"
#include "api/state.h"
#include "n3/revision.h"
#include "util/files.h"
#include "util/unix_time.h"

namespace orla::n3 {
namespace {

using nlohmann::json;
using test::Reply;
using test::TestServer;
using ::testing::ElementsAre;

// The key under which store_with files its lines. A window with any other revision cannot be
// mapped.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef";
constexpr const char* kLink = "http://probe.test/generate_204";
constexpr std::int64_t kStart = 1'700'006'400;  // a multiple of 21600

// The number runs through the data: window 3 has tag line-3, which store_with maps to path id p3,
// and three successes. A summary can thus be traced to its window. Number 0 has no successes and
// is uploadable all the same.
LocalWindow window(int i, std::string link = kLink) {
  LocalWindow w;
  w.tag = "line-" + std::to_string(i);
  w.link = std::move(link);
  w.probe_version = "client-urltest/2";
  w.window_start = kStart;
  w.window_seconds = 21600;
  w.config_revision = kRevision;
  w.measures.n_success = static_cast<std::uint32_t>(i);
  w.measures.delay_p50_ms = 40;
  return w;
}

// The revision with `lines` lines line-0.. that carry a path id, and one line that has only a role.
RevisionStore store_with(int lines) {
  RevisionStore store;
  auto& meta = store.revisions[kRevision];
  // The current time keeps the revision well inside the thirty days a revision may be kept.
  meta.seen_at = unix_now_secs();
  for (int i = 0; i < lines; ++i)
    meta.lines["line-" + std::to_string(i)] = LineInfo{"p" + std::to_string(i), "vless", {}};
  meta.lines["role-only"] = LineInfo{std::nullopt, "trojan", "game"};
  return store;
}

// Keyed by target id with the link as value, while a window knows only its link, so the match runs
// from value to key.
const std::map<std::string, std::string> kTargets = {{"t1", kLink}};

TEST(BuildSummaries, EachWindowFailsAtTheFirstCheckItMisses) {
  // Window 0 stays untouched and each of the others breaks one condition, so every count below
  // points to a single check. Seven windows split into one summary and 2 + 1 + 1 + 1 + 1 = 6
  // skipped.
  std::vector<LocalWindow> windows = {window(0), window(1), window(2), window(3), window(4), window(5), window(6)};
  windows[1].window_seconds = 3600;                   // unknown_version, although everything else matches
  windows[2].probe_version = "client-urltest/1";      // unknown_version
  windows[3].config_revision = std::string(32, 'f');  // no_revision_meta
  windows[4].tag = "role-only";                       // unmapped_tag: a role but no path id
  windows[5].link = "http://elsewhere.test/";         // unregistered_target
  Ledger ledger;
  // Rebuilds the identity window 6 will get, with the path id and target id it is mapped to and
  // not its tag and link. The empty measures do no harm because the key leaves them out.
  WindowSummary uploaded{"client-urltest/2", kStart, 21600, kRevision, "p6", "vless", "t1", {}};
  ledger.uploaded[summary_ledger_key(uploaded)] = 1;  // already_uploaded

  const auto built = build_n3_summaries(windows, store_with(10), kTargets, ledger);
  ASSERT_EQ(built.summaries.size(), 1u);
  const auto& s = built.summaries[0];
  EXPECT_EQ(s.pid, "p0");
  EXPECT_EQ(s.protocol, "vless");
  EXPECT_EQ(s.target_id, "t1");
  EXPECT_EQ(s.measures, windows[0].measures);
  EXPECT_EQ(built.skipped.text(),
            "Skipped { unknown_version: 2, no_revision_meta: 1, unmapped_tag: 1, unregistered_target: 1, "
            "already_uploaded: 1 }");
}

TEST(BuildSummaries, NoTargetsMeansEveryWindowIsUnregistered) {
  // Both windows pass the version, revision and line checks, so the missing target is what stops
  // them.
  const auto built = build_n3_summaries({window(0), window(1)}, store_with(2), {}, {});
  EXPECT_TRUE(built.summaries.empty());
  EXPECT_EQ(built.skipped.unregistered_target, 2u);
}

TEST(UploadLedger, KeepsFifteenDaysCountedFromTheLastBatch) {
  constexpr std::int64_t now = 2'000'000'000;
  Ledger ledger;
  // "old" is one second past the limit and "edge" exactly on it. "again" would be far too old at
  // 5, but it is part of the new batch.
  ledger.uploaded = {{"old", now - kLedgerMaxAgeSecs - 1}, {"edge", now - kLedgerMaxAgeSecs}, {"again", 5}};
  // Recording and pruning happen in one call. "again" survives with its time moved to now, so the
  // fifteen days count from the latest upload of a key, not from the first.
  record_uploaded_keys(ledger, {"new", "again"}, now);
  EXPECT_EQ(ledger.uploaded,
            (std::map<std::string, std::int64_t>{{"again", now}, {"edge", now - kLedgerMaxAgeSecs}, {"new", now}}));
}

TEST(UploadBody, IsBuiltAsAValueWithSortedKeys) {
  const auto built = build_n3_summaries({window(3)}, store_with(5), kTargets, {});
  const std::string text = build_n3_summaries_body("desktop", "0.5.26", built.summaries).dump();
  // In the body the keys of each summary are sorted too, so config_revision comes first, where
  // serialize_window_summary on its own starts with probe_version.
  EXPECT_THAT(text, ::testing::StartsWith(R"({"client_version":"0.5.26","platform":"desktop","summaries":[)"
                                          R"({"config_revision":")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("delay_p50_ms":40,"delay_p90_ms":null,)"));
  // The keys are made from the summaries, so they hold path id p3 and target t1 instead of the tag
  // line-3 and the link.
  EXPECT_THAT(summary_ledger_keys(built.summaries),
              ElementsAre(std::string("client-urltest/2|") + kRevision + "|p3|vless|1700006400|21600|t1"));
}

class SummaryUpload : public api::test::ApiTest {
 protected:
  // Sets up the case in which everything works: no pause, uploads switched on, one target and a
  // core with 450 windows. A test then changes just the part it is about.
  SummaryUpload() {
    set_n3_upload_blocked_until_for_test(0);
    configure(json{{"upload", {{"desktop", true}}}, {"targets", {{"t1", kLink}}}});
    core.on("GET", std::string(kWindowsPath), Reply::with(200, snapshot(450)));
  }
  // A test that provokes a 403 leaves a pause outside the fixture's own state, and it must not
  // reach the next test.
  ~SummaryUpload() override { set_n3_upload_blocked_until_for_test(0); }

  void configure(const json& n3) { api::apply_server_config(state_, json{{"n3", n3}}); }

  // The core's answer with `n` uploadable windows, and the revision store that maps their lines.
  std::string snapshot(int n) {
    json windows = json::array();
    // Window i needs line-i in the store, so the same n sets the number of windows here and of
    // lines below.
    for (int i = 0; i < n; ++i) {
      const auto w = window(i);
      windows.push_back({{"tag", w.tag},
                         {"link", w.link},
                         {"probe_version", w.probe_version},
                         {"window_start", w.window_start},
                         {"window_seconds", w.window_seconds},
                         {"config_revision", w.config_revision},
                         {"n_success", w.measures.n_success}});
    }
    // Building the answer also writes the revision store. A later call with a smaller n therefore
    // shrinks the stored lines to match.
    save_revision_store(user_dir() / kRevisionsFile, store_with(n));
    return json{{"enabled", true}, {"windows", windows}}.dump();
  }

  // Hands the upload two callbacks instead of fixed values. Whether a core runs is looked up at
  // the time of the call, so a test can clear core_running afterwards, and the request carries the
  // core's own secret.
  CoreAccess core_access() {
    return {[this] { return core_running.load(); },
            [this] {
              http::Request r;
              r.url = core.base() + std::string(kWindowsPath);
              r.headers = {{"authorization", "Bearer core-secret"}};
              return r;
            }};
  }
  orla::Result<N3UploadResult> upload() { return cmd_n3_upload(state_, service.base(), "tok", core_access()); }
  // The summaries of each batch the service got.
  std::vector<std::size_t> batches() const {
    std::vector<std::size_t> out;
    for (const auto& r : service.requests()) {
      // Counts only requests to the summaries path.
      if (r.path == kSummariesPath) out.push_back(json::parse(r.body)["summaries"].size());
    }
    return out;
  }
  void answer_batches(std::vector<Reply> replies) {
    // The handler lives on in the server after this function has returned, so the queue and the
    // counter are shared with it and not captured by reference. The counter is atomic so that each
    // request takes its own position. Past the end the last reply repeats, which means the list
    // must not be empty.
    auto queue = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    service.otherwise([queue, next](const test::SeenRequest&) {
      const auto i = next->fetch_add(1);
      return i < queue->size() ? (*queue)[i] : queue->back();
    });
  }
  // Read back from disk each time, so the tests see what was saved and not what the upload held in
  // memory.
  [[nodiscard]] Ledger ledger() const { return load_upload_ledger(user_dir() / kLedgerFile); }

  std::atomic<bool> core_running{true};
  TestServer core{test::Tls::None};
  TestServer service;
};

TEST_F(SummaryUpload, SendsBatchesOfTwoHundredAndNeverTheSameWindowTwice) {
  // Each of the three batches gets this answer, and the sums are 3 × 150 = 450 accepted and 3 × 50
  // = 150 duplicates, whatever the size of the batch.
  service.on("POST", std::string(kSummariesPath), Reply::with(200, R"({"accepted":150,"duplicates":50})"));
  const auto first = upload();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_THAT(batches(), ElementsAre(200u, 200u, 50u));
  EXPECT_EQ(write_n3_upload_result(*first).dump(),
            R"({"disabled":false,"sent":450,"accepted":450,"duplicates":150,"skipped":"Skipped { unknown_version: 0, )"
            R"(no_revision_meta: 0, unmapped_tag: 0, unregistered_target: 0, already_uploaded: 0 }"})");
  // Windows the service called duplicates are entered as well; otherwise they would be offered
  // again on every run.
  EXPECT_EQ(ledger().uploaded.size(), 450u);
  const auto seen = service.requests();
  // Two credentials are in play: the user's token goes to the service and the core's secret,
  // checked below, to the core. Neither may end up on the other side.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  const auto body = json::parse(seen[0].body);
  EXPECT_EQ(body["platform"], "desktop");
  EXPECT_EQ(body["client_version"], "0.5.26");
  EXPECT_EQ(core.requests().at(0).header("authorization"), "Bearer core-secret");

  // The core still reports the same 450 windows, so it is the saved ledger alone that holds them
  // back.
  const auto second = upload();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sent, 0u);
  EXPECT_THAT(second->skipped, ::testing::HasSubstr("already_uploaded: 450 }"));
  EXPECT_EQ(batches().size(), 3u) << "nothing sent the second time";
}

TEST_F(SummaryUpload, AForbiddenBatchPausesUploadsForSixHours) {
  // The first batch succeeds and the second is refused, which leaves the third, the last 50
  // windows, unsent.
  answer_batches({Reply::with(200, R"({"accepted":199,"duplicates":1})"), Reply::with(403)});
  const auto before = unix_now_secs();
  const auto first = upload();
  // A 403 is not an error to the caller: the upload returns normally with the totals gathered so
  // far.
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_FALSE(first->disabled);
  EXPECT_EQ(first->sent, 200u);
  EXPECT_EQ(first->accepted, 199u);
  EXPECT_EQ(first->duplicates, 1u);
  EXPECT_THAT(batches(), ElementsAre(200u, 200u)) << "the loop stops at the refused batch";
  EXPECT_EQ(ledger().uploaded.size(), 200u) << "the refused batch is not entered";
  // The pause starts at a moment between the two clock readings, so it is checked against a lower
  // and an upper bound instead of one exact value.
  EXPECT_GE(n3_upload_blocked_until_for_test(), before + kBlockAfterForbiddenSecs);
  EXPECT_LE(n3_upload_blocked_until_for_test(), unix_now_secs() + kBlockAfterForbiddenSecs);

  const auto core_reads = core.requests().size();
  const auto paused = upload();
  ASSERT_TRUE(paused);
  // Here skipped is empty and not a row of zero counts, because a paused upload ends before any
  // window is looked at. Nor does it report disabled, which is kept for the switch.
  EXPECT_EQ(write_n3_upload_result(*paused).dump(),
            R"({"disabled":false,"sent":0,"accepted":0,"duplicates":0,"skipped":""})");
  EXPECT_EQ(core.requests().size(), core_reads) << "the core is not read while paused";
  EXPECT_EQ(batches().size(), 2u) << "the service is not asked while paused";
}

TEST_F(SummaryUpload, AnotherRefusalFailsAndEntersNothing) {
  // Unlike a 403, another error status fails the command. Nothing enters the ledger, so the same
  // windows remain due for the next attempt.
  service.on("POST", std::string(kSummariesPath), Reply::with(500, "oops"));
  const auto r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "上传观测失败 HTTP 500");
  EXPECT_TRUE(ledger().uploaded.empty());
}

TEST_F(SummaryUpload, AnEmptyAnswerCountsTheBatchAsSentOnly) {
  // A success without a body leaves the service's counts at zero, while sent still comes from the
  // size of the batches.
  service.on("POST", std::string(kSummariesPath), Reply::with(204));
  const auto r = upload();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sent, 450u);
  EXPECT_EQ(r->accepted, 0u);
  EXPECT_EQ(r->duplicates, 0u);
}

// A body that arrives with status 200 but holds no usable count.
struct CountCase {
  const char* name;
  std::string body;
};

// Uses WithParamInterface because SummaryUpload already derives from the GoogleTest base class;
// TestWithParam would bring that base in a second time.
class OddCounts : public SummaryUpload, public ::testing::WithParamInterface<CountCase> {};

TEST_P(OddCounts, CountAsZero) {
  // A single window keeps it to one batch, so the totals come from just one odd answer.
  core.on("GET", std::string(kWindowsPath), Reply::with(200, snapshot(1)));
  service.on("POST", std::string(kSummariesPath), Reply::with(200, GetParam().body));
  const auto r = upload();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sent, 1u);
  EXPECT_EQ(r->accepted, 0u);
  EXPECT_EQ(r->duplicates, 0u);
}

// A count must be a non-negative integer: 1.5 is not cut to 1, and "1" as a text is not converted.
// The 100000 open brackets must end as a failed parse without using up the stack.
INSTANTIATE_TEST_SUITE_P(Answers, OddCounts,
                         ::testing::Values(CountCase{"Negative", R"({"accepted":-1,"duplicates":-2})"},
                                           CountCase{"Fraction", R"({"accepted":1.5,"duplicates":0.5})"},
                                           CountCase{"Text", R"({"accepted":"1","duplicates":"2"})"},
                                           CountCase{"NotJson", "accepted"}, CountCase{"Array", "[1,2]"},
                                           CountCase{"DeeplyNested", std::string(100000, '[')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SummaryUpload, NothingHappensWhileSwitchedOffOrWithoutACore) {
  // The switch has to be a real boolean; the text "true" leaves uploads off.
  configure(json{{"upload", {{"desktop", "true"}}}});
  auto r = upload();
  ASSERT_TRUE(r);
  EXPECT_EQ(write_n3_upload_result(*r).dump(),
            R"({"disabled":true,"sent":0,"accepted":0,"duplicates":0,"skipped":""})");

  configure(json{{"upload", {{"desktop", true}}}});
  // Now the switch is on and the core is what is missing. The result is just as empty, but
  // disabled stays false, so a caller can tell the two apart.
  core_running = false;
  r = upload();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->disabled);
  EXPECT_EQ(r->skipped, "");
  // Covers both runs above: neither the switched-off one nor the one without a core sent a request
  // to either side.
  EXPECT_TRUE(core.requests().empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SummaryUpload, ACoreWithoutTheEndpointAnswersZeros) {
  // A core that does not know the path is treated as having nothing to upload, not as a failure.
  // The plain text body is not reported as a decoding error.
  core.on("GET", std::string(kWindowsPath), Reply::with(404, "404 page not found").type("text/plain"));
  const auto r = upload();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sent, 0u);
  EXPECT_EQ(r->skipped, "");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SummaryUpload, TheCoresFailuresAreReported) {
  // The window has a tag and nothing else. The strict reader refuses the whole answer, and the
  // upload reports that instead of sending the rest.
  core.on("GET", std::string(kWindowsPath), Reply::with(200, R"({"windows":[{"tag":"a"}]})"));
  auto r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error decoding response body");

  // Another status whose body still reads as a snapshot is an empty one.
  core.on("GET", std::string(kWindowsPath), Reply::with(401, R"({"message":"Unauthorized"})"));
  r = upload();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sent, 0u);
  // The row of zero counts shows that the answer went through the checks as a snapshot with no
  // windows, whereas the 404 case leaves skipped empty.
  EXPECT_THAT(r->skipped, ::testing::StartsWith("Skipped { unknown_version: 0"));

  // With the server gone the connection itself fails; the message has to name the address that was
  // tried.
  core.stop();
  r = upload();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("127.0.0.1"));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SummaryUpload, TheCoreIsReadWithoutAnyProxy) {
  TestServer proxy(test::Tls::None);
  // Anything sent through the proxy would get a 502, so a wrong route shows up both in the result
  // and in the list of requests.
  proxy.otherwise([](const test::SeenRequest&) { return Reply::with(502, "via the proxy"); });
  test::ScopedEnv http_proxy("http_proxy", proxy.base());
  test::ScopedEnv all_proxy("ALL_PROXY", proxy.base());
  test::ScopedEnv upper("HTTP_PROXY", proxy.base());
  // A value inherited from the environment could exempt the loopback address and let the test pass
  // without proving anything, so the variable is removed.
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  service.on("POST", std::string(kSummariesPath), Reply::with(200, "{}"));
  const auto r = upload();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->sent, 450u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(SummaryUpload, ServiceUnreachableFailsWithTheRequestError) {
  // The core's read works and only the service's port refuses, so the failure arises after the
  // summaries are built and before anything is entered in the ledger.
  const auto r =
      cmd_n3_upload(state_, "https://127.0.0.1:" + std::to_string(test::refused_port()), "tok", core_access());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), api::unreachable_message());
  EXPECT_TRUE(ledger().uploaded.empty());
}

TEST_F(SummaryUpload, TargetsMustAllBeTexts) {
  // One wrong value spoils the whole map: 7 is not a text, so the valid t1 is dropped too and all
  // 450 windows count as unregistered.
  configure(json{{"upload", {{"desktop", true}}}, {"targets", {{"t1", kLink}, {"t2", 7}}}});
  EXPECT_TRUE(n3_targets(state_).empty());
  const auto r = upload();
  ASSERT_TRUE(r);
  EXPECT_THAT(r->skipped, ::testing::HasSubstr("unregistered_target: 450,"));
  // A list of links has no target ids, so it gives no targets either.
  configure(json{{"upload", {{"desktop", true}}}, {"targets", json::array({kLink})}});
  EXPECT_TRUE(n3_targets(state_).empty());
}

}  // namespace
}  // namespace orla::n3
