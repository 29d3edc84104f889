// The connect decision row by row: fakes for the fetch, the core and the clock, a real store in a private
// folder (with writes that fail on demand). The core fake records every call, so each row also shows what was
// started, selected and stopped, in which order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "connectflow/decision.h"
#include "connectflow/fakes.h"
#include "connectflow/real_drivers.h"
#include "lkgc/crypto.h"
#include "support/test_server.h"

namespace orla::connectflow {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lkgc::ConnectionSource;
using lkgc::LkgcFile;
using lkgc::LkgcSlot;
using telemetry::FailureKind;
using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakeCore;
using testing::FakeSubscription;
using testing::FlakyStore;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The fixed present of the tests. Record ages and expiry times are offsets from it, so no result
// depends on the real clock.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86400;

// A core configuration: the selector "select" over "auto" and the lines, the urltest "auto" over the lines.
std::string config_of(const std::vector<std::string>& lines, const std::string& marker = "") {
  // The selector has to stay the first outbound, because the loop below adds each line to
  // outbounds[0]. For the lines HK and JP it ends up listing auto, HK and JP, while the urltest
  // lists only HK and JP. The marker changes the text of a configuration without changing its
  // lines.
  json select{{"type", "selector"}, {"tag", "select"}, {"outbounds", json::array({"auto"})}};
  json outbounds = json::array({select, {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", lines}}});
  for (const auto& line : lines) {
    outbounds[0]["outbounds"].push_back(line);
    outbounds.push_back({{"type", "vless"}, {"tag", line}, {"server", "203.0.113.1"}, {"server_port", 443}});
  }
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return json{{"outbounds", outbounds}, {"marker", marker}}.dump();
}

// What the service sends when it has no line for the account: a placeholder whose tag is its message.
std::string placeholder_config(const std::string& notice) {
  // The selector offers nothing but the notice, and the outbound behind it points at port 1 of the
  // local machine, so the decision must see that there is no usable line here before it starts the
  // core.
  return json{{"outbounds",
               {{{"type", "selector"}, {"tag", "select"}, {"outbounds", {notice}}},
                {{"type", "vless"}, {"tag", notice}, {"server", "127.0.0.1"}, {"server_port", 1}}}}}
      .dump();
}

// A good answer: an active account that expires 30 days from now, with a notice. Tests that need a
// bad answer take this one and spoil a single part, so the outcome can be put down to that part.
FetchedConfig fetched(std::string config, std::uint32_t attempts = 1) {
  FetchedConfig f;
  f.entitlement.status_active = true;
  f.entitlement.server_verified_expiry = kNow + 30 * kDay;
  f.sub_expire = kNow + 30 * kDay;
  f.config_json = std::move(config);
  f.notice = "welcome";
  f.endpoint_attempt_count = attempts;
  f.source_endpoint_kind = lkgc::SourceEndpointKind::server_list;
  return f;
}

// Fixture for the decision tests. A test prepares the store, the fetch answer and the core's live
// lines, calls decide, from_store or reconnect, then reads the outcome, the core's recorded calls
// and the store. Setup and checks go through real_store_, while the decision goes through store_,
// so failing writes hit only the code under test.
class Decision : public ::testing::Test {
 protected:
  Decision() {
    request_.account_hash = lkgc::compute_account_hash("alice");
    request_.client_version = "0.5.26";
    // These two limits give the expected offline times below: 3 days after the account's expiry,
    // and 14 days after the last verification.
    request_.grace_secs = 3 * kDay;
    request_.max_offline_secs = 14 * kDay;
    request_.preferred_probe_attempts = 2;
    fs::create_directories(dir_.path());
  }

  ConnectDrivers drivers() { return {store_, subscription_, core_, clock_}; }
  telemetry::ConnectOutcome decide() {
    auto d = drivers();
    return decide_connect(d, request_);
  }
  // Enters at the stored records without a fetch, so the telemetry holds only what the fallback
  // itself adds.
  telemetry::ConnectOutcome from_store() {
    auto d = drivers();
    return lkgc_fallback_connect(d, request_, {});
  }
  // With an active configuration the reconnect uses that one; with nullopt it has to turn to the
  // stored records.
  telemetry::ConnectOutcome reconnect(const std::optional<lkgc::ActiveConfig>& active) {
    auto d = drivers();
    return lkgc_reconnect(d, request_, active);
  }

  // A stored record of the account, verified and fetched `age` seconds ago.
  LkgcFile record(const std::string& config, std::int64_t age = kDay,
                  const std::optional<std::string>& last_working = std::nullopt) const {
    LkgcFile r;
    r.client_version = "0.5.20";
    r.account_hash = request_.account_hash;
    // All four times get the same age, so a test that wants them to differ changes one afterwards
    // and has to stamp the record again.
    r.generated_at = kNow - age;
    r.fetched_at = kNow - age;
    r.verified_at = kNow - age;
    r.last_successful_connection_at = kNow - age;
    r.entitlement.status_active = true;
    r.config_json = config;
    r.last_working_tag = last_working;
    // The stamp comes last because it has to match the finished record. Tests that edit a record
    // stamp it once more before they store it.
    return lkgc::stamp_lkgc_integrity(r);
  }
  // The assertion returns only from this helper. A failed write marks the test as failed, but the
  // test body runs on.
  void put(LkgcSlot slot, const LkgcFile& r) { ASSERT_TRUE(real_store_.write_slot(slot, r)) << "store write"; }
  // Reads a slot back for the fixture's account. A slot that cannot be loaded gives nullopt,
  // whatever the cause, so tests that care about the cause look at the outcome's message instead.
  std::optional<LkgcFile> in(LkgcSlot slot) {
    auto r = real_store_.load_slot(slot, request_.account_hash);
    return r ? std::optional<LkgcFile>(*r) : std::nullopt;
  }
  void fetch_fails(TransportKind kind, std::uint32_t attempts) {
    subscription_.answer = tl::unexpected(FetchError(TransportFailure{attempts, kind}));
  }
  void fetch_refused(std::uint16_t status, std::string message) {
    subscription_.answer = tl::unexpected(FetchError(HttpRefusal{status, std::move(message)}));
  }

  // Returns a reference into the outcome, so the caller must keep the outcome in a variable while
  // it uses the result. On a failed connect it records the failure and hands out a static empty
  // value, so that the checks that follow read defaults and not a null pointer.
  static const telemetry::Connected& connected(const telemetry::ConnectOutcome& o) {
    EXPECT_TRUE(o.connected()) << (o.failed() ? o.failed()->message : "");
    static const telemetry::Connected none;
    return o.connected() ? *o.connected() : none;
  }
  // Returns a copy, unlike connected, so it may be called directly on a temporary, as in
  // failed(decide()).
  static telemetry::Failed failed(const telemetry::ConnectOutcome& o) {
    EXPECT_TRUE(o.failed()) << "connected through " << (o.connected() ? o.connected()->tag : "");
    return o.failed() ? *o.failed() : telemetry::Failed{};
  }

  // The order of these members matters, since C++ initialises them as declared: the real store
  // needs the folder's path, and the flaky store wraps the real store.
  test::TempDir dir_;
  LkgcStoreDriver real_store_{lkgc::LkgcStore{dir_.path(), lkgc::crypto::random_key()}};
  FlakyStore store_{real_store_};
  FakeSubscription subscription_;
  FakeCore core_;
  FakeClock clock_{kNow};
  telemetry::SmartConnectRequest request_;
  // The two configurations share no line besides auto. A connect on HK or JP must therefore come
  // from the fresh one, and a connect on SG or US from the stored one.
  const std::string fresh_ = config_of({"HK", "JP"}, "fresh");
  const std::string stored_ = config_of({"SG", "US"}, "stored");
};

// --- the fresh configuration -----------------------------------------------------------------------------------

TEST_F(Decision, FreshConfigurationConnectsAndIsPromoted) {
  subscription_.answer = fetched(fresh_, 3);
  core_.alive = {"auto"};
  put(LkgcSlot::Current, record(stored_));
  put(LkgcSlot::Pending, record(stored_));
  // The clock moves on by 7 seconds per read. The first read gives kNow and the next kNow + 7, so
  // the saved record reveals which read filled which of its times.
  clock_.step = 7;

  const auto outcome = decide();
  const auto& c = connected(outcome);
  EXPECT_EQ(c.tag, "auto");
  EXPECT_EQ(c.source, ConnectionSource::LiveConfig);
  EXPECT_TRUE(c.promoted);
  EXPECT_FALSE(c.rescued);
  EXPECT_FALSE(c.in_grace);
  EXPECT_EQ(c.offline_until, std::nullopt);
  EXPECT_EQ(c.slot, std::nullopt);
  EXPECT_EQ(subscription_.last_limit, std::chrono::seconds(20));
  // The stop comes first even though no core is running: a connect clears away whatever an earlier
  // one may have left before it starts its own.
  EXPECT_THAT(core_.calls, ElementsAre("stop", "start", "select auto", "probe auto"));
  EXPECT_THAT(core_.started, ElementsAre(fresh_));

  // Comparing the whole struct also proves that the fields not set here, such as
  // candidate_rejected and the offline flags, keep their defaults on a clean fresh connect.
  telemetry::ConnectTelemetry expected;
  expected.endpoint_attempt_count = 3;
  expected.connection_source = ConnectionSource::LiveConfig;
  EXPECT_EQ(outcome.telemetry, expected);

  // The new current record: three times from the clock read after the fetch, the use from a later read.
  const auto current = in(LkgcSlot::Current);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->config_json, fresh_);
  EXPECT_EQ(current->generated_at, kNow);
  EXPECT_EQ(current->fetched_at, kNow);
  EXPECT_EQ(current->verified_at, kNow);
  EXPECT_EQ(current->last_successful_connection_at, kNow + 7);
  EXPECT_EQ(current->client_version, "0.5.26");
  EXPECT_EQ(current->source_endpoint_kind, lkgc::SourceEndpointKind::server_list);
  EXPECT_EQ(current->entitlement.server_verified_expiry, kNow + 30 * kDay);
  EXPECT_EQ(current->subscription.notice, "welcome");
  EXPECT_EQ(current->last_working_tag, "auto");
  EXPECT_EQ(current->config_etag, std::nullopt);
  EXPECT_TRUE(lkgc::verify_lkgc_integrity(*current));
  // The old current rotated to previous; the pending record, older than what was just verified, is gone.
  ASSERT_TRUE(in(LkgcSlot::Previous));
  EXPECT_EQ(in(LkgcSlot::Previous)->config_json, stored_);
  EXPECT_FALSE(in(LkgcSlot::Pending));
}

// Only the tag is taken from the stored record; its configuration does not even contain JP. The
// fresh one does, so JP is tried before auto, and since it passes, it is the only line selected.
TEST_F(Decision, FreshConnectTriesTheStoredLastWorkingLineFirst) {
  subscription_.answer = fetched(fresh_);
  put(LkgcSlot::Current, record(stored_, kDay, "JP"));
  core_.alive = {"JP"};
  const auto outcome = decide();
  EXPECT_EQ(connected(outcome).tag, "JP");
  EXPECT_THAT(core_.selects(), ElementsAre("JP"));
}

// Saving the configuration is secondary to the connection: when the write fails, the connect still
// succeeds and only `promoted` turns false. No removal is attempted either, so a record is not
// dropped on the strength of a promotion that did not happen.
TEST_F(Decision, FailedPromotionStillConnects) {
  subscription_.answer = fetched(fresh_);
  core_.alive = {"HK"};
  store_.fail_writes = true;
  const auto outcome = decide();
  EXPECT_EQ(connected(outcome).tag, "HK");
  EXPECT_FALSE(connected(outcome).promoted);
  EXPECT_EQ(store_.removals, 0);
  EXPECT_FALSE(in(LkgcSlot::Current));
}

TEST_F(Decision, UnreachableControlPlaneFallsBackToTheStore) {
  fetch_fails(TransportKind::Dns, 4);
  put(LkgcSlot::Current, record(stored_, 2 * kDay, "US"));
  core_.alive = {"US"};
  clock_.step = 1;
  const auto outcome = decide();

  const auto& c = connected(outcome);
  EXPECT_EQ(c.source, ConnectionSource::Lkgc);
  EXPECT_EQ(c.tag, "US");
  EXPECT_EQ(c.slot, LkgcSlot::Current);
  EXPECT_FALSE(c.promoted);
  // The offline window counts from the verification, not from this connect: verified 2 days ago
  // with 14 days allowed leaves kNow + 12 days.
  EXPECT_EQ(c.offline_until, kNow - 2 * kDay + 14 * kDay);
  EXPECT_FALSE(c.in_grace);
  EXPECT_THAT(core_.calls, ElementsAre("stop", "start", "select US", "probe US"));

  telemetry::ConnectTelemetry expected;
  expected.controlplane_failure_reason = "dns";
  expected.endpoint_attempt_count = 4;
  expected.lkgc_age_secs = 2 * kDay;
  expected.offline_connection_success = true;
  expected.connection_source = ConnectionSource::Lkgc;
  EXPECT_EQ(outcome.telemetry, expected);

  // The stored record notes its use; verified_at stays, so offline use never extends the window.
  const auto current = in(LkgcSlot::Current);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->verified_at, kNow - 2 * kDay);
  EXPECT_EQ(current->fetched_at, kNow - 2 * kDay);
  EXPECT_EQ(current->last_successful_connection_at, kNow + 1);
  EXPECT_EQ(current->last_working_tag, "US");
}

struct TransportNameCase {
  TransportKind kind;
  std::string name;
};

class TransportName : public Decision, public ::testing::WithParamInterface<TransportNameCase> {};

// The store is empty, so each kind of transport failure ends with the same NoLkgc answer and
// differs only in the telemetry. The reason for the failed fetch has to survive there, because the
// message no longer names it.
TEST_P(TransportName, IsTheTelemetryReason) {
  fetch_fails(GetParam().kind, 2);
  const auto outcome = decide();
  EXPECT_EQ(failed(outcome), (telemetry::Failed{FailureKind::NoLkgc, "no last-known-good configuration"}));
  EXPECT_EQ(outcome.telemetry.controlplane_failure_reason, GetParam().name);
  EXPECT_EQ(outcome.telemetry.endpoint_attempt_count, 2u);
  EXPECT_EQ(outcome.telemetry.lkgc_age_secs, std::nullopt);
  EXPECT_THAT(core_.calls, ElementsAre("stop"));  // nothing started; a core left from before is stopped
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransportName,
                         ::testing::Values(TransportNameCase{TransportKind::Timeout, "timeout"},
                                           TransportNameCase{TransportKind::ConnectRefused, "connect_refused"},
                                           TransportNameCase{TransportKind::Dns, "dns"},
                                           TransportNameCase{TransportKind::Tls, "tls"},
                                           TransportNameCase{TransportKind::Other, "other"}),
                         [](const auto& info) { return info.param.name; });

// Refusals end the connect without touching the core and mark every stored record of the account revoked.
struct RefusalCase {
  std::string name;
  std::function<tl::expected<FetchedConfig, FetchError>()> answer;
  std::string message;
};

class Refusal : public Decision, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal differs from a failed fetch: the service did answer, so the stored records must not be
// used to get round it. All three slots are filled because a mark missing from one of them would
// let a later offline connect succeed from that slot.
TEST_P(Refusal, MarksEveryStoredRecordRevoked) {
  put(LkgcSlot::Current, record(stored_));
  put(LkgcSlot::Previous, record(stored_, 3 * kDay));
  put(LkgcSlot::Pending, record(stored_));
  subscription_.answer = GetParam().answer();
  const auto outcome = decide();
  EXPECT_EQ(failed(outcome), (telemetry::Failed{FailureKind::ControlPlaneRejected, GetParam().message}));
  EXPECT_THAT(core_.calls, ElementsAre("stop"));  // nothing started; a core left from before is stopped
  EXPECT_EQ(outcome.telemetry.connection_source, std::nullopt);
  for (const auto slot : {LkgcSlot::Current, LkgcSlot::Previous, LkgcSlot::Pending}) {
    const auto r = in(slot);
    ASSERT_TRUE(r) << lkgc::slot_name(slot);
    EXPECT_EQ(r->entitlement.revoked_at, kNow) << lkgc::slot_name(slot);
    EXPECT_TRUE(lkgc::verify_lkgc_integrity(*r));
  }

  // The next offline connect is refused too, pending record first.
  fetch_fails(TransportKind::ConnectRefused, 1);
  // A minute later, so a second marking would show up as kNow + 60 in the check below.
  clock_.now = kNow + 60;
  EXPECT_EQ(failed(decide()), (telemetry::Failed{FailureKind::EntitlementDenied, "revoked"}));
  EXPECT_EQ(in(LkgcSlot::Current)->entitlement.revoked_at, kNow);  // the first mark stays
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal,
                         ::testing::Values(RefusalCase{"Http403",
                                                       [] {
                                                         return tl::expected<FetchedConfig, FetchError>(tl::unexpected(
                                                             FetchError(HttpRefusal{403, "套餐已到期"})));
                                                       },
                                                       "http 403: 套餐已到期"},
                                           RefusalCase{"AccountNotActive",
                                                       [] {
                                                         // The fetch itself succeeds here. It is the
                                                         // entitlement inside the answer that turns it into a
                                                         // refusal, even though the configuration has a
                                                         // usable line.
                                                         auto f = fetched(config_of({"HK"}));
                                                         f.entitlement.status_active = false;
                                                         return tl::expected<FetchedConfig, FetchError>(f);
                                                       },
                                                       "account not active"},
                                           RefusalCase{"PlaceholderWithANotice",
                                                       [] {
                                                         auto f = fetched(placeholder_config("placeholder tag"));
                                                         // The notice is trimmed of spaces and line breaks
                                                         // before it becomes the message, and it takes
                                                         // precedence over the placeholder's tag.
                                                         f.notice = "  账户已被封禁 \n";
                                                         return tl::expected<FetchedConfig, FetchError>(f);
                                                       },
                                                       "账户已被封禁"}),
                         [](const auto& info) { return info.param.name; });

// A notice of blanks counts as no notice, so this is not a refusal: the store is tried, and its
// records are not marked revoked. With nothing stored, the placeholder's tag serves as the
// message, since it is the only text the service gave.
TEST_F(Decision, PlaceholderWithoutNoticeFallsBackAndReportsThePlaceholder) {
  auto f = fetched(placeholder_config("请续费后使用"));
  f.notice = "   ";
  subscription_.answer = f;
  const auto outcome = decide();
  EXPECT_EQ(failed(outcome), (telemetry::Failed{FailureKind::NoNodeReachable, "请续费后使用"}));
  EXPECT_EQ(outcome.telemetry.candidate_rejected, "placeholder only, no server notice");
  EXPECT_THAT(core_.calls, ElementsAre("stop"));  // nothing started; a core left from before is stopped

  // Without any placeholder: the fixed text. With a stored record: a stored connect.
  subscription_.answer = fetched(json{{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}}.dump());
  subscription_.answer->notice.reset();
  EXPECT_EQ(failed(decide()), (telemetry::Failed{FailureKind::NoNodeReachable, "server returned no usable node"}));
  put(LkgcSlot::Current, record(stored_));
  core_.alive = {"auto"};
  const auto stored = decide();
  EXPECT_EQ(connected(stored).source, ConnectionSource::Lkgc);
  EXPECT_EQ(stored.telemetry.candidate_rejected, "placeholder only, no server notice");
}

TEST_F(Decision, InvalidFreshConfigurationFallsBack) {
  // A lone line without a selector fails validation before any start. The empty store then decides
  // the failure kind, while the telemetry keeps the reason why the fresh configuration was turned
  // down.
  subscription_.answer = fetched(json{{"outbounds", {{{"type", "vless"}, {"tag", "a"}, {"server", "s"}}}}}.dump());
  const auto outcome = decide();
  EXPECT_EQ(failed(outcome).kind, FailureKind::NoLkgc);
  EXPECT_EQ(outcome.telemetry.candidate_rejected, "invalid: no select group");
  EXPECT_EQ(outcome.telemetry.endpoint_attempt_count, 1u);
}

TEST_F(Decision, ParseErrorsCarryPositionsNotTheConfiguration) {
  // Both texts are broken JSON with a secret near the break. The parser's own error message quotes
  // the input it read last, so passing it on would carry credentials into the message and the
  // telemetry; only the byte position may appear.
  subscription_.answer = fetched(R"({"outbounds":[{"type":"vless","password":"hunter2-secret)");
  put(LkgcSlot::Current, record(R"({"outbounds":[{"uuid":"0f0e-credential" oops}]})"));
  const auto outcome = decide();
  const auto f = failed(outcome);
  EXPECT_EQ(f.kind, FailureKind::LkgcUnusable);
  EXPECT_THAT(f.message, HasSubstr("not valid json: syntax error at byte"));
  EXPECT_THAT(f.message, Not(HasSubstr("credential")));
  ASSERT_TRUE(outcome.telemetry.candidate_rejected);
  EXPECT_THAT(*outcome.telemetry.candidate_rejected, HasSubstr("invalid: not valid json: syntax error at byte"));
  EXPECT_THAT(*outcome.telemetry.candidate_rejected, Not(HasSubstr("hunter2")));
}

TEST_F(Decision, FailedStartFallsBackAndTheFallbackStopsFirst) {
  subscription_.answer = fetched(fresh_);
  // One queued error fails the first start only. The second start, with the stored configuration,
  // goes through.
  core_.start_errors = {"sing-box 启动后立即退出"};
  put(LkgcSlot::Current, record(stored_));
  core_.alive = {"auto"};
  const auto outcome = decide();
  EXPECT_EQ(connected(outcome).source, ConnectionSource::Lkgc);
  EXPECT_EQ(outcome.telemetry.candidate_rejected, "core start: sing-box 启动后立即退出");
  // The second stop belongs to the fallback: it clears the failed first attempt before it starts
  // the stored configuration.
  EXPECT_THAT(core_.calls, ElementsAre("stop", "start", "stop", "start", "select auto", "probe auto"));
  EXPECT_THAT(core_.started, ElementsAre(fresh_, stored_));
}

// With nothing stored, the answer names why the core could not start, not the missing stored configuration.
TEST_F(Decision, AFailedStartWithNothingStoredNamesTheStartsCause) {
  subscription_.answer = fetched(fresh_);
  core_.start_errors = {"sing-box 的目录 /run/user/1000/orlaWarden 不能用: 属于另一个用户 (uid 1001)"};
  const auto outcome = decide();
  EXPECT_EQ(failed(outcome),
            (telemetry::Failed{FailureKind::CoreStart,
                               "sing-box 的目录 /run/user/1000/orlaWarden 不能用: 属于另一个用户 (uid 1001)"}));
  EXPECT_EQ(outcome.telemetry.candidate_rejected,
            "core start: sing-box 的目录 /run/user/1000/orlaWarden 不能用: 属于另一个用户 (uid 1001)");
}

// The stored configuration is the same text that has just failed, so trying it again could only
// repeat the result. The count of one start proves that it is skipped, and the message says why.
TEST_F(Decision, NoFreshLinePassesAndTheStoreHoldsTheSameConfiguration) {
  subscription_.answer = fetched(fresh_);
  put(LkgcSlot::Current, record(fresh_));
  const auto outcome = decide();
  EXPECT_EQ(failed(outcome),
            (telemetry::Failed{FailureKind::NoNodeReachable, "no node passed egress check (LKGC identical)"}));
  EXPECT_EQ(outcome.telemetry.candidate_rejected, "no node passed egress check");
  EXPECT_EQ(std::count(core_.calls.begin(), core_.calls.end(), "start"), 1);
  EXPECT_EQ(core_.calls.back(), "stop");
  EXPECT_FALSE(core_.running);
}

// A failed or refused connect leaves no core running, one left from an earlier connect included: the window
// would otherwise read that core as a standing connection beside the connect's error.
TEST_F(Decision, AFailedOrRefusedConnectLeavesNoCoreRunning) {
  // The rows share one fixture and run in order, so the store and the fetch answer carry over from
  // row to row. No line is alive in this test, which makes each attempted connect fail at the
  // probe.
  const std::vector<std::pair<std::string, std::function<telemetry::ConnectOutcome()>>> cases{
      {"refused by the service",
       [&] {
         subscription_.answer = tl::unexpected(FetchError(HttpRefusal{403, "account disabled"}));
         return decide();
       }},
      {"no line passes",
       [&] {
         subscription_.answer = fetched(fresh_);
         return decide();
       }},
      {"a reconnect whose stored record is too old",
       [&] {
         // One day beyond the 14 allowed, so the record is refused before any start.
         put(LkgcSlot::Current, record(stored_, 15 * kDay));
         return reconnect(std::nullopt);
       }},
      {"a reconnect on which no line passes",
       [&] {
         return reconnect(lkgc::ActiveConfig{fresh_, ConnectionSource::LiveConfig});
       }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    core_.running = true;  // the core of an earlier connect
    core_.calls.clear();
    const auto outcome = run();
    ASSERT_NE(outcome.failed(), nullptr);
    EXPECT_FALSE(core_.running);
    EXPECT_EQ(core_.calls.back(), "stop");
    // Counts the stops against the starts. A refusal gives one stop and no start; a connect on
    // which no line passes gives a stop, a start and a final stop, which is two stops for one
    // start.
    EXPECT_EQ(std::count(core_.calls.begin(), core_.calls.end(), "stop"),
              std::count(core_.calls.begin(), core_.calls.end(), "start") + 1)
        << "one stop before each start and none twice after the last";
  }
}

// The service answered with lines and none of them carried traffic: with nothing stored, the failure names the
// lines, not a missing stored configuration (which the window words as an unreachable server).
TEST_F(Decision, NoFreshLinePassesAndNothingIsStored) {
  subscription_.answer = fetched(fresh_);
  const auto outcome = decide();
  EXPECT_EQ(failed(outcome), (telemetry::Failed{FailureKind::NoNodeReachable, "no node passed egress check"}));
  EXPECT_EQ(outcome.telemetry.candidate_rejected, "no node passed egress check");
  EXPECT_FALSE(core_.running);
}

// SG exists only in the stored configuration, so the fresh one is started, finds no live line and
// gives way. The last check shows that a fresh configuration that carried no traffic does not
// replace the stored one.
TEST_F(Decision, NoFreshLinePassesAndTheStoredOneDoes) {
  subscription_.answer = fetched(fresh_);
  put(LkgcSlot::Current, record(stored_));
  core_.alive = {"SG"};
  const auto outcome = decide();
  EXPECT_EQ(connected(outcome).tag, "SG");
  EXPECT_EQ(connected(outcome).source, ConnectionSource::Lkgc);
  EXPECT_EQ(outcome.telemetry.candidate_rejected, "no node passed egress check");
  EXPECT_THAT(core_.started, ElementsAre(fresh_, stored_));
  EXPECT_EQ(in(LkgcSlot::Current)->config_json, stored_);
}

// --- the stored configuration ----------------------------------------------------------------------------------

TEST_F(Decision, PendingRecordComesFirstAndIsPromoted) {
  // The pending record wins because of its slot. Once it has connected it moves to current, and
  // the old current rotates to previous. `promoted` stays false all the same: in these tests it is
  // true only when a freshly fetched configuration was saved.
  put(LkgcSlot::Current, record(stored_, 5 * kDay));
  put(LkgcSlot::Pending, record(fresh_, kDay));
  core_.alive = {"HK"};
  const auto outcome = from_store();
  const auto& c = connected(outcome);
  EXPECT_EQ(c.slot, LkgcSlot::Pending);
  EXPECT_EQ(c.tag, "HK");
  EXPECT_FALSE(c.promoted);
  EXPECT_EQ(outcome.telemetry.lkgc_age_secs, kDay);
  EXPECT_EQ(in(LkgcSlot::Current)->config_json, fresh_);
  EXPECT_EQ(in(LkgcSlot::Previous)->config_json, stored_);
  EXPECT_FALSE(in(LkgcSlot::Pending));
}

TEST_F(Decision, RejectedPendingIsRemovedAndTheCurrentCarries) {
  put(LkgcSlot::Current, record(stored_, 5 * kDay));
  put(LkgcSlot::Pending, record(fresh_, kDay));
  // Only a line of the current record is alive, so the pending one fails its probe. It is then
  // removed, or the next offline connect would spend time on it again.
  core_.alive = {"SG"};
  const auto outcome = from_store();
  EXPECT_EQ(connected(outcome).slot, LkgcSlot::Current);
  EXPECT_TRUE(outcome.telemetry.pending_rejected);
  EXPECT_EQ(outcome.telemetry.lkgc_age_secs, 5 * kDay);
  EXPECT_FALSE(in(LkgcSlot::Pending));
  EXPECT_THAT(core_.started, ElementsAre(fresh_, stored_));
}

// The age normally belongs to the record tried last. With no further record to replace it, the age
// of the rejected pending one stays in the telemetry.
TEST_F(Decision, RejectedPendingWithNothingElseKeepsItsAge) {
  put(LkgcSlot::Pending, record(fresh_, kDay));
  const auto outcome = from_store();
  EXPECT_EQ(failed(outcome).kind, FailureKind::NoLkgc);
  EXPECT_TRUE(outcome.telemetry.pending_rejected);
  EXPECT_EQ(outcome.telemetry.lkgc_age_secs, kDay);
}

// Rejecting a pending record normally removes it, but here the removal fails and the record stays
// in its slot. The decision has to remember the rejection itself; if it relied on the slot being
// empty, it would pick the same record again. Two starts, one per configuration, prove that it
// moves on.
TEST_F(Decision, PendingThatCannotBeRemovedIsTriedOnce) {
  put(LkgcSlot::Pending, record(fresh_, kDay));
  put(LkgcSlot::Current, record(stored_, 2 * kDay));
  store_.fail_writes = true;
  const auto outcome = from_store();
  EXPECT_EQ(failed(outcome), (telemetry::Failed{FailureKind::NoNodeReachable, "no LKGC node passed egress check"}));
  EXPECT_TRUE(outcome.telemetry.pending_rejected);
  EXPECT_TRUE(outcome.telemetry.offline_connection_failure);
  EXPECT_THAT(core_.started, ElementsAre(fresh_, stored_));
  EXPECT_TRUE(in(LkgcSlot::Pending));
}

// A working previous record is copied to current with the new tag, and the previous slot keeps its
// old content. The missing tag there shows that it was not rewritten.
TEST_F(Decision, PreviousRecordBecomesCurrentWithoutRotation) {
  put(LkgcSlot::Previous, record(stored_, 3 * kDay));
  core_.alive = {"US"};
  const auto outcome = from_store();
  EXPECT_EQ(connected(outcome).slot, LkgcSlot::Previous);
  EXPECT_EQ(in(LkgcSlot::Current)->last_working_tag, "US");
  EXPECT_EQ(in(LkgcSlot::Previous)->last_working_tag, std::nullopt);
}

TEST_F(Decision, StoredConnectInGraceReportsItsWindow) {
  auto r = record(stored_, kDay);
  // Expired an hour ago with 3 days of grace, so the window ends at kNow + 71 hours. That is
  // sooner than the 13 days left since the last verification, and the sooner end is the one
  // reported.
  r.entitlement.server_verified_expiry = kNow - 3600;
  put(LkgcSlot::Current, lkgc::stamp_lkgc_integrity(r));
  core_.alive = {"auto"};
  const auto outcome = from_store();
  const auto& c = connected(outcome);
  EXPECT_TRUE(c.in_grace);
  EXPECT_EQ(c.offline_until, kNow - 3600 + 3 * kDay);
}

// One reason for a stored connect to fail: `change` spoils a good record, and `started` tells
// whether the core is reached before the failure shows.
struct StoredFailureCase {
  std::string name;
  std::function<LkgcFile(const LkgcFile&)> change;
  telemetry::Failed expected;
  bool started;
};

class StoredFailure : public Decision, public ::testing::WithParamInterface<StoredFailureCase> {};

TEST_P(StoredFailure, EndsTheConnect) {
  put(LkgcSlot::Current, lkgc::stamp_lkgc_integrity(GetParam().change(record(stored_, kDay))));
  // The error is queued for every row but is met only by the row that gets as far as a start. The
  // others must fail earlier, with their own reason.
  core_.start_errors = {"端口被占用"};
  const auto outcome = from_store();
  EXPECT_EQ(failed(outcome), GetParam().expected);
  // The age stays one day even in the row that moves verified_at back by two weeks, so it is not
  // counted from the verification time.
  EXPECT_EQ(outcome.telemetry.lkgc_age_secs, kDay);
  EXPECT_EQ(std::count(core_.calls.begin(), core_.calls.end(), "start"), GetParam().started ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredFailure,
                         ::testing::Values(StoredFailureCase{"Revoked",
                                                             [](LkgcFile r) {
                                                               // A mark from the distant past denies as well as a
                                                               // recent one: what counts is that the mark is there,
                                                               // not its age.
                                                               r.entitlement.revoked_at = 1;
                                                               return r;
                                                             },
                                                             {FailureKind::EntitlementDenied, "revoked"},
                                                             false},
                                           StoredFailureCase{"VerificationTooOld",
                                                             [](LkgcFile r) {
                                                               // One second past the 14 days, the smallest step
                                                               // over the limit.
                                                               r.verified_at = kNow - 14 * kDay - 1;
                                                               return r;
                                                             },
                                                             {FailureKind::EntitlementDenied, "verification_too_old"},
                                                             false},
                                           StoredFailureCase{
                                               "NoSelectGroup",
                                               [](LkgcFile r) {
                                                 r.config_json =
                                                     R"({"outbounds":[{"type":"vless","tag":"a","server":"s"}]})";
                                                 return r;
                                               },
                                               {FailureKind::LkgcUnusable, "no select group"},
                                               false},
                                           StoredFailureCase{"CoreStartKeepsTheCoresOwnText",
                                                             [](LkgcFile r) { return r; },
                                                             {FailureKind::CoreStart, "端口被占用"},
                                                             true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Decision, UnreadableStoreIsUnusableNotMissing) {
  // Written straight to the file, past the store, so that the slot exists but cannot be opened.
  // Reporting this as a missing record would hide the damage from the user.
  std::ofstream(dir_.path() / lkgc::kCurrentFile) << "not a sealed blob";
  const auto outcome = from_store();
  EXPECT_EQ(failed(outcome).kind, FailureKind::LkgcUnusable);
  EXPECT_THAT(failed(outcome).message, HasSubstr("corrupted"));
}

// --- reconnect -------------------------------------------------------------------------------------------------

TEST_F(Decision, ReconnectReusesTheActiveConfiguration) {
  // The stored record lends only its last working tag. The configuration that is started is the
  // active one, which also contains JP.
  put(LkgcSlot::Current, record(stored_, kDay, "JP"));
  core_.alive = {"JP"};
  const auto outcome = reconnect(lkgc::ActiveConfig{fresh_, ConnectionSource::LiveConfig});
  const auto& c = connected(outcome);
  EXPECT_EQ(c.source, ConnectionSource::LiveConfig);
  EXPECT_EQ(c.slot, std::nullopt);
  EXPECT_EQ(c.offline_until, std::nullopt);
  EXPECT_THAT(core_.calls, ElementsAre("stop", "start", "select JP", "probe JP"));
  EXPECT_THAT(core_.started, ElementsAre(fresh_));
  telemetry::ConnectTelemetry expected;
  expected.connection_source = ConnectionSource::LiveConfig;
  EXPECT_EQ(outcome.telemetry, expected);
  EXPECT_EQ(subscription_.calls, 0);
  EXPECT_EQ(in(LkgcSlot::Current)->last_successful_connection_at, kNow - kDay);  // no store write
}

TEST_F(Decision, ReconnectFromTheStoreChecksTheEntitlement) {
  // Without an active configuration the stored record must pass the same entitlement checks as in
  // an offline connect; 15 days is over the limit of 14.
  put(LkgcSlot::Current, record(stored_, 15 * kDay));
  EXPECT_EQ(failed(reconnect(std::nullopt)),
            (telemetry::Failed{FailureKind::EntitlementDenied, "verification_too_old"}));
  EXPECT_THAT(core_.calls, ElementsAre("stop"));  // nothing started; a core left from before is stopped

  put(LkgcSlot::Current, record(stored_, kDay));
  core_.alive = {"auto"};
  const auto outcome = reconnect(std::nullopt);
  EXPECT_EQ(connected(outcome).slot, LkgcSlot::Current);
  EXPECT_EQ(connected(outcome).source, ConnectionSource::Lkgc);
  // A reconnect does not count as an offline success, although it used a stored record; the
  // fallback after a failed fetch does set this flag.
  EXPECT_EQ(outcome.telemetry.offline_connection_success, false);
}

TEST_F(Decision, ReconnectFailures) {
  EXPECT_EQ(failed(reconnect(std::nullopt)), (telemetry::Failed{FailureKind::NoLkgc, "no active config and no LKGC"}));
  // The queued error is used up by the next reconnect. The same call after it therefore starts the
  // core and fails later, because no line is alive.
  core_.start_errors = {"已在运行中，请先 disconnect"};
  EXPECT_EQ(failed(reconnect(lkgc::ActiveConfig{fresh_, ConnectionSource::Lkgc})),
            (telemetry::Failed{FailureKind::CoreStart, "已在运行中，请先 disconnect"}));
  const auto outcome = reconnect(lkgc::ActiveConfig{fresh_, ConnectionSource::Lkgc});
  EXPECT_EQ(failed(outcome), (telemetry::Failed{FailureKind::NoNodeReachable, "no node passed egress check"}));
  // A failed reconnect leaves the telemetry at its defaults: there was no fetch to report and no
  // candidate to reject, and the cause is found only in the outcome.
  EXPECT_EQ(outcome.telemetry, telemetry::ConnectTelemetry{});
  EXPECT_EQ(core_.calls.back(), "stop");
  EXPECT_EQ(failed(reconnect(lkgc::ActiveConfig{"{}", ConnectionSource::Lkgc})),
            (telemetry::Failed{FailureKind::LkgcUnusable, "no outbounds"}));
}

}  // namespace
}  // namespace orla::connectflow
