// The smart-connect command's pure parts: the connect request from the arguments, the one-line summary that
// goes to the log and the result record the interface gets.
#include <gtest/gtest.h>

#include "connectflow/real_drivers.h"
#include "connectflow/smart_connect.h"

namespace orla::connectflow {
namespace {

using lkgc::ConnectionSource;
using telemetry::FailureKind;

// One row of the grace table: the optional hours as the command receives them, and the seconds the
// request must then carry.
struct GraceCase {
  std::string name;
  std::optional<std::int64_t> hours;
  std::int64_t secs;
};

class Grace : public ::testing::TestWithParam<GraceCase> {};

TEST_P(Grace, FromTheArgument) { EXPECT_EQ(grace_secs_for(GetParam().hours), GetParam().secs); }

// Accepted hours are multiplied by 3600, so 24 gives 86400 and 336 gives 1209600. A value outside
// the range is not clamped: 337 falls back to 259200 seconds (72 hours), as zero, negative and
// absent values do. The huge case requires the range check to come before the multiplication,
// because INT64_MAX times 3600 overflows a signed 64-bit integer.
INSTANTIATE_TEST_SUITE_P(Cases, Grace,
                         ::testing::Values(GraceCase{"Day", 24, 86400}, GraceCase{"FourteenDays", 336, 1209600},
                                           GraceCase{"OneHourTooMany", 337, 259200}, GraceCase{"Zero", 0, 259200},
                                           GraceCase{"Negative", -5, 259200}, GraceCase{"Absent", std::nullopt, 259200},
                                           GraceCase{"Huge", INT64_MAX, 259200}),
                         [](const auto& info) { return info.param.name; });

TEST(SmartConnectRequest, FilledFromTheArguments) {
  // The members are filled by position, so inserting or reordering one in SmartConnectArgs shifts
  // these values. 48 is the grace in hours, and the last nullopt means that no subscription link
  // was given.
  SmartConnectArgs args{"https://api.example", "alice", false, "HK 01", "connect", 48, std::nullopt};
  const auto r = make_connect_request(args, "0.5.26");
  EXPECT_EQ(r.account_hash, lkgc::compute_account_hash("alice"));
  EXPECT_EQ(r.client_version, "0.5.26");
  EXPECT_EQ(r.preferred_tag, "HK 01");
  EXPECT_EQ(r.fetch_time_limit, std::chrono::seconds(20));
  EXPECT_EQ(r.grace_secs, 48 * 3600);
  // The offline limit is 14 days and does not follow the grace argument: 48 hours changes
  // grace_secs to 172800 and leaves this at 1209600.
  EXPECT_EQ(r.max_offline_secs, 1209600);
  EXPECT_EQ(r.preferred_probe_attempts, 2u);
}

// Leaves the telemetry half of the outcome at its defaults. A case that needs a telemetry flag
// sets it on the returned value.
telemetry::ConnectOutcome connected(telemetry::Connected c) { return {{}, std::move(c)}; }

// The log line prints the slot before in_grace although the struct holds them the other way round,
// and it leaves out the offline limit: the 100 in the second outcome does not appear. An absent
// slot is written as None and a present one as Some(...).
TEST(ConnectOutcomeText, ConnectedAndFailed) {
  EXPECT_EQ(connect_outcome_text(
                connected({std::nullopt, "auto", ConnectionSource::LiveConfig, false, true, false, std::nullopt})),
            "connected source=LiveConfig tag=auto rescued=false promoted=true slot=None in_grace=false");
  EXPECT_EQ(connect_outcome_text(
                connected({100, "HK 01", ConnectionSource::Lkgc, true, false, true, lkgc::LkgcSlot::Pending})),
            "connected source=Lkgc tag=HK 01 rescued=true promoted=false slot=Some(Pending) in_grace=true");
  EXPECT_EQ(connect_outcome_text({{}, telemetry::Failed{FailureKind::NoLkgc, "no active config and no LKGC"}}),
            "failed stage=NoLkgc reason=no active config and no LKGC");
}

TEST(SmartConnectResultOf, ConnectFromTheStore) {
  auto outcome = connected({1700000000, "JP", ConnectionSource::Lkgc, true, false, true, lkgc::LkgcSlot::Previous});
  // Set by hand because the conversion copies the telemetry as it stands and does not derive this
  // flag from the Lkgc source.
  outcome.telemetry.offline_connection_success = true;
  const auto r = to_smart_connect_result(outcome);
  EXPECT_TRUE(r.connected);
  EXPECT_EQ(r.source, ConnectionSource::Lkgc);
  EXPECT_EQ(r.tag, "JP");
  EXPECT_TRUE(r.rescued_to_auto);
  EXPECT_FALSE(r.promoted);
  EXPECT_TRUE(r.in_grace);
  EXPECT_EQ(r.offline_until, 1700000000);
  // The interface gets the slot in lower case, unlike the Some(Previous) style of the log line.
  EXPECT_EQ(r.lkgc_slot, "previous");
  EXPECT_EQ(r.stage, std::nullopt);
  EXPECT_EQ(r.reason, std::nullopt);
  EXPECT_EQ(r.telemetry, outcome.telemetry);
}

TEST(SmartConnectResultOf, Failure) {
  telemetry::ConnectOutcome outcome{
      {}, telemetry::Failed{FailureKind::NoNodeReachable, "no LKGC node passed egress check"}};
  outcome.telemetry.offline_connection_failure = true;
  const auto r = to_smart_connect_result(outcome);
  EXPECT_FALSE(r.connected);
  // A failed connect leaves the source, tag and slot absent, so the interface cannot mistake a
  // default value for a real one. Stage and reason are filled instead, the reverse of a successful
  // connect.
  EXPECT_EQ(r.source, std::nullopt);
  EXPECT_EQ(r.tag, std::nullopt);
  EXPECT_EQ(r.lkgc_slot, std::nullopt);
  EXPECT_EQ(r.stage, "NoNodeReachable");
  EXPECT_EQ(r.reason, "no LKGC node passed egress check");
  EXPECT_TRUE(r.telemetry.offline_connection_failure);
}

// What the subscription driver makes of the traffic header.
struct UsageCase {
  std::string name;
  // Filled by position as expiry, total and used bytes.
  api::SubscriptionUserInfo info;
  bool exhausted;
};

class FetchedEntitlement : public ::testing::TestWithParam<UsageCase> {};

TEST_P(FetchedEntitlement, FromTheTrafficHeader) {
  api::SubscriptionFetchOutcome::Fetched fetched{"{}", GetParam().info, "notice", api::EndpointKind::seed_ip, 3};
  const auto f = fetched_config(fetched);
  EXPECT_EQ(f.entitlement.traffic_exhausted, GetParam().exhausted);
  // The expiry is passed on without being compared with the clock: the row with expiry 1700000000,
  // a time in the past, still counts as active.
  EXPECT_TRUE(f.entitlement.status_active);
  EXPECT_EQ(f.entitlement.revoked_at, std::nullopt);
  EXPECT_EQ(f.entitlement.server_verified_expiry, GetParam().info.expire);
  EXPECT_EQ(f.sub_expire, GetParam().info.expire);
  EXPECT_EQ(f.config_json, "{}");
  EXPECT_EQ(f.notice, "notice");
  EXPECT_EQ(f.endpoint_attempt_count, 3u);
  EXPECT_EQ(f.source_endpoint_kind, api::EndpointKind::seed_ip);
}

// Traffic is exhausted once the used amount reaches a non-zero total: 99 of 100 is not, 100 of 100
// is. A total of 0 means no limit, so 999 used bytes do not exhaust it.
INSTANTIATE_TEST_SUITE_P(Cases, FetchedEntitlement,
                         ::testing::Values(UsageCase{"NoHeader", {}, false},
                                           UsageCase{"NoTotalWhateverWasUsed", {1700000000, 0, 999}, false},
                                           UsageCase{"BelowTheTotal", {std::nullopt, 100, 99}, false},
                                           UsageCase{"AtTheTotal", {std::nullopt, 100, 100}, true},
                                           UsageCase{"BeyondTheTotal", {std::nullopt, 100, 101}, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orla::connectflow
