// The connect and refresh events: status codes, elapsed buckets, the client-configuration switch of the extra
// connect fields, and what lands in the queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "api/client_config.h"
#include "api/state.h"
#include "n3/revision.h"
#include "support/test_server.h"
#include "telemetry/connect_events.h"
#include "telemetry/queue.h"

namespace orla::telemetry {
namespace {

using lkgc::ConnectionSource;
using telemetry::FailureKind;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The telemetry half starts at its defaults; a test that needs facts there sets them on the
// returned object.
telemetry::ConnectOutcome failed_with(FailureKind kind) { return {{}, telemetry::Failed{kind, "why"}}; }

struct StatusCase {
  FailureKind kind;
  std::string result;
  std::string detail;
};

class StatusCode : public ::testing::TestWithParam<StatusCase> {};

// Several kinds share one result, so the detail is what tells them apart: NoLkgc and LkgcUnusable
// both give CONFIG_ERROR, each with its own name as the detail.
TEST_P(StatusCode, ByFailureKind) {
  EXPECT_EQ(connect_status_code(failed_with(GetParam().kind)), (ConnectStatus{GetParam().result, GetParam().detail}));
}

// The detail doubles as the case's name, so a new case needs a detail that is unique and a valid
// GoogleTest name.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StatusCode,
    ::testing::Values(StatusCase{FailureKind::ControlPlaneRejected, "ENTITLEMENT_DENIED", "ControlPlaneRejected"},
                      StatusCase{FailureKind::NoLkgc, "CONFIG_ERROR", "NoLkgc"},
                      StatusCase{FailureKind::LkgcUnusable, "CONFIG_ERROR", "LkgcUnusable"},
                      StatusCase{FailureKind::EntitlementDenied, "ENTITLEMENT_DENIED", "EntitlementDenied"},
                      StatusCase{FailureKind::CoreStart, "CORE_START_ERROR", "CoreStart"},
                      StatusCase{FailureKind::NoNodeReachable, "EXIT_UNREACHABLE", "NoNodeReachable"}),
    [](const auto& info) { return info.param.detail; });

// A plain test may reuse the suite's name here because the parameterized one is registered under
// its prefix, as Kinds/StatusCode.
TEST(StatusCode, ConnectedHasNoDetail) {
  const telemetry::ConnectOutcome ok{{}, telemetry::Connected{}};
  EXPECT_EQ(connect_status_code(ok), (ConnectStatus{"CONNECTED", std::nullopt}));
}

// Each bucket includes its lower bound and excludes its upper one: 2999 ms is still 1_3s, 3000 ms
// is 3_10s. The last case, 2 to the power 70, has no bits in its low 64, so narrowing it to 64
// bits would give 0 and the label lt1s.
TEST(ElapsedBucket, Edges) {
  const std::vector<std::pair<unsigned __int128, std::string_view>> cases{
      {0, "lt1s"},       {999, "lt1s"},
      {1000, "1_3s"},    {2999, "1_3s"},
      {3000, "3_10s"},   {9999, "3_10s"},
      {10000, "10_30s"}, {29999, "10_30s"},
      {30000, "gt30s"},  {static_cast<unsigned __int128>(1) << 70, "gt30s"}};
  // Streams have no output operator for the 128-bit type, hence the cast in the message; it prints
  // the last case as 0.
  for (const auto& [ms, label] : cases) EXPECT_EQ(elapsed_bucket(ms), label) << static_cast<std::uint64_t>(ms);
}

TEST(RandomEventId, ThirtyTwoLowercaseHexDigitsNeverRepeating) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = random_event_id();
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 200 means that no two of the ids were equal.
  EXPECT_EQ(seen.size(), 200u);
}

// Starts and ends each test with a reset queue. The constructor's body runs after the members
// exist and the destructor's body before they go, so both resets happen while the data folders
// point at the temporary ones.
class ConnectEvents : public ::testing::Test {
 protected:
  ConnectEvents() { reset_telemetry_queue_for_test(); }
  ~ConnectEvents() override { reset_telemetry_queue_for_test(); }
  // Replaces the configuration's "n3" part and puts an unrelated member beside it.
  void switch_to(const nlohmann::json& n3) { api::apply_server_config(api_, {{"n3", n3}, {"other", 1}}); }

  test::DataFolders folders_;
  api::ApiState api_;  // the client whose configuration holds the switch
};

// A near miss must leave the switch off: the string "true", a true one level too high, and the
// number 1. Turning it on takes the JSON boolean at exactly that place.
TEST_F(ConnectEvents, SwitchIsJsonTrueAtNThreeEventsDesktop) {
  EXPECT_FALSE(n3_events_enabled(api_));  // no client configuration
  switch_to({{"events", {{"desktop", "true"}}}});
  EXPECT_FALSE(n3_events_enabled(api_));
  switch_to({{"events", true}});
  EXPECT_FALSE(n3_events_enabled(api_));
  switch_to({{"events", {{"desktop", 1}}}});
  EXPECT_FALSE(n3_events_enabled(api_));
  switch_to({{"events", {{"desktop", true}}}});
  EXPECT_TRUE(n3_events_enabled(api_));
}

// A failure puts its kind in both the stage and the platform detail, while the result carries the
// shared status code. The 12345 ms fall in the bucket from 10000 up to 30000, and with no
// configuration text passed there is no revision.
TEST_F(ConnectEvents, FailedConnectWithTheSwitchOn) {
  switch_to({{"events", {{"desktop", true}}}});
  auto outcome = failed_with(FailureKind::NoLkgc);
  outcome.telemetry.controlplane_failure_reason = "timeout";
  outcome.telemetry.endpoint_attempt_count = 6;
  record_connect_outcome(api_, outcome, 12345, std::nullopt);
  const auto queue = load_telemetry_queue();
  ASSERT_EQ(queue.size(), 1u);
  const auto& e = queue.front();
  EXPECT_EQ(e.kind, "connect_outcome");
  // The event takes the real clock, so the test can only bound it from below, by a Unix time in
  // seconds from 2020.
  EXPECT_GT(e.at, 1'600'000'000u);
  EXPECT_EQ(e.client_version, "0.5.26");
  EXPECT_EQ(e.platform, "linux");
  EXPECT_EQ(e.stage, "NoLkgc");
  EXPECT_EQ(e.result, "CONFIG_ERROR");
  EXPECT_EQ(e.platform_detail, "NoLkgc");
  ASSERT_TRUE(e.event_id);
  EXPECT_THAT(*e.event_id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(e.elapsed_bucket, "10_30s");
  EXPECT_EQ(e.connection_source, std::nullopt);
  EXPECT_EQ(e.controlplane_failure_reason, "timeout");
  EXPECT_EQ(e.endpoint_attempt_count, 6u);
  EXPECT_EQ(e.config_revision, std::nullopt);
}

// A success leaves both the stage and the platform detail unset. The age of -3 must come through
// with its sign, neither clamped to 0 nor dropped.
TEST_F(ConnectEvents, StoredConnectWithTheSwitchOn) {
  switch_to({{"events", {{"desktop", true}}}});
  telemetry::ConnectOutcome outcome{
      {}, telemetry::Connected{1, "HK", ConnectionSource::Lkgc, false, false, false, lkgc::LkgcSlot::Current}};
  outcome.telemetry.connection_source = ConnectionSource::Lkgc;
  outcome.telemetry.offline_connection_success = true;
  outcome.telemetry.lkgc_age_secs = -3;
  outcome.telemetry.pending_rejected = true;
  const std::string config = R"({"outbounds":[]} )";
  record_connect_outcome(api_, outcome, 2500, config);
  // at() throws on an empty queue, which fails the test instead of reading past the end.
  const auto e = load_telemetry_queue().at(0);
  EXPECT_EQ(e.result, "CONNECTED");
  EXPECT_EQ(e.platform_detail, std::nullopt);
  EXPECT_EQ(e.elapsed_bucket, "1_3s");
  EXPECT_EQ(e.connection_source, "LKGC");
  EXPECT_TRUE(e.offline_connection_success);
  EXPECT_TRUE(e.pending_rejected);
  EXPECT_EQ(e.lkgc_age_secs, -3);
  EXPECT_EQ(e.stage, std::nullopt);
  // The expected hash is taken from the same text that was recorded, with its trailing space.
  EXPECT_EQ(e.config_revision, n3::config_revision_hash(config));
}

// Gives the connect facts values that differ from their defaults, so one that is not copied shows
// up in the text. Success and failure are both true for that reason, though one connect would
// hardly report both. The switch stays off here: these fields do not depend on it.
TEST_F(ConnectEvents, EveryConnectFactOfTheOutcomeIsRecorded) {
  telemetry::ConnectOutcome outcome{{}, telemetry::Failed{FailureKind::CoreStart, "why"}};
  auto& t = outcome.telemetry;
  t.connection_source = ConnectionSource::Lkgc;
  t.controlplane_failure_reason = "dns";
  t.endpoint_attempt_count = 3;
  t.lkgc_age_secs = 7;
  t.offline_connection_success = true;
  t.offline_connection_failure = true;
  t.candidate_rejected = "core start: x";
  t.pending_rejected = true;
  std::string file_form;
  write_event_json(connect_outcome_event(api_, outcome, 10, std::nullopt), file_form);
  // The expected text is one unbroken run, so it fixes the order too, and it shows that no refresh
  // member stands between the stage and pending_rejected.
  EXPECT_THAT(file_form,
              ::testing::HasSubstr(
                  R"("connection_source":"LKGC","controlplane_failure_reason":"dns","endpoint_attempt_count":3,)"
                  R"("lkgc_age_secs":7,"offline_connection_success":true,"offline_connection_failure":true,)"
                  R"("candidate_rejected":"core start: x","stage":"CoreStart","pending_rejected":true,)"));
}

// The switch does not stop the recording, it only thins the event: event_id, result,
// elapsed_bucket and config_revision are absent even though a configuration text was passed.
TEST_F(ConnectEvents, WithTheSwitchOffTheExtraFieldsAreLeftOut) {
  const telemetry::ConnectOutcome outcome{{}, telemetry::Connected{}};
  record_connect_outcome(api_, outcome, 10, std::string("{}"));
  std::string file_form;
  write_event_json(load_telemetry_queue().at(0), file_form);
  // ordered_json keeps the members in the order of the text; the plain json type would sort them
  // and hide a change of order.
  const auto members = nlohmann::ordered_json::parse(file_form);
  std::vector<std::string> keys;
  for (const auto& [key, value] : members.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("kind", "at", "client_version", "connection_source", "controlplane_failure_reason",
                                "endpoint_attempt_count", "lkgc_age_secs", "offline_connection_success",
                                "offline_connection_failure", "candidate_rejected", "stage", "platform"));
  // An unset stage is written as null, whereas a false pending_rejected is left out altogether.
  EXPECT_TRUE(members["stage"].is_null());
}

// Two refreshes with the same reason stay two entries, the later one at the back. They carry no
// event id even with the switch on.
TEST_F(ConnectEvents, RefreshEventsOnePerRunInOrder) {
  switch_to({{"events", {{"desktop", true}}}});  // plays no part here
  record_config_refresh("unreachable", "connected");
  record_config_refresh("pending_saved", "connected");
  const auto queue = load_telemetry_queue();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].refresh_outcome, "unreachable");
  EXPECT_EQ(queue[1].refresh_outcome, "pending_saved");
  EXPECT_EQ(queue[1].kind, "config_refresh");
  EXPECT_EQ(queue[1].refresh_reason, "connected");
  EXPECT_EQ(queue[1].event_id, std::nullopt);
  EXPECT_EQ(queue[1].endpoint_attempt_count, 0u);
  EXPECT_EQ(queue[1].platform, "linux");
}

}  // namespace
}  // namespace orla::telemetry
