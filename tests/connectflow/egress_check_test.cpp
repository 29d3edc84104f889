// The candidate order of the egress check, the probe budget of the picked line and its sibling, the rescued
// flag, and the offline entitlement arithmetic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "connectflow/egress_check.h"
#include "connectflow/entitlement.h"
#include "connectflow/fakes.h"

namespace orla::connectflow {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeCore;
using ::testing::IsEmpty;

// Both role suffixes take ten bytes in UTF-8: two spaces, a two-byte middle dot and two three-byte
// characters. The ShorterThanTenBytes case below relies on that length.
const std::string kGames = " \u00b7 \u6e38\u620f";
const std::string kAccel = " \u00b7 \u52a0\u901f";

// An empty `sibling` means the tag has no counterpart.
struct SiblingCase {
  std::string name;
  std::string tag;
  std::optional<std::string> sibling;
};

class SiblingLine : public ::testing::TestWithParam<SiblingCase> {};

TEST_P(SiblingLine, SwapsTheRoleSuffix) { EXPECT_EQ(sibling_line_tag(GetParam().tag), GetParam().sibling); }

// The swap works in both directions and looks only at the end of the tag. A tag that is nothing
// but the suffix still swaps, while the two characters without the dot and spaces come to six
// bytes, too short to hold a suffix, and give no sibling.
INSTANTIATE_TEST_SUITE_P(Cases, SiblingLine,
                         ::testing::Values(SiblingCase{"Games", "HK 01" + kGames, "HK 01" + kAccel},
                                           SiblingCase{"Acceleration", "HK 01" + kAccel, "HK 01" + kGames},
                                           SiblingCase{"SuffixAlone", kGames, kAccel},
                                           SiblingCase{"NoSuffix", "HK 01", std::nullopt},
                                           SiblingCase{"ShorterThanTenBytes", "\u6e38\u620f", std::nullopt},
                                           SiblingCase{"SuffixNotAtTheEnd", "a" + kGames + "b", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// Fills the aggregate by position with its third value fixed to true, so cases vary only the
// lines, the auto group's members and whether there is an auto group.
singbox::UsableNodes nodes(std::vector<std::string> lines, std::vector<std::string> auto_members,
                           bool has_auto = true) {
  return {std::move(lines), std::move(auto_members), true, has_auto};
}

struct OrderCase {
  std::string name;
  std::optional<std::string> preferred;
  std::optional<std::string> last_working;
  singbox::UsableNodes nodes;
  std::vector<std::string> expected;
};

class CandidateOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CandidateOrder, FollowsThePreferences) {
  const auto& c = GetParam();
  // The match is exact in order and length, so a repeated or extra candidate fails the case as
  // surely as a misplaced one.
  EXPECT_THAT(candidate_tags(c.preferred, c.nodes, c.last_working), ElementsAreArray(c.expected));
}

// Built from the suffixes during static initialization, which runs top to bottom within a source
// file, so these must stay below kGames and kAccel.
const std::string kP = "B" + kGames;
const std::string kPSibling = "B" + kAccel;

// A pick leads, then its sibling, "auto", the last working line and the rest; without a pick the
// last working line and its sibling move ahead of "auto". Among the rest, auto members precede
// other lines: lines A, B with member B give B, A. A tag appears once even if listed twice or also
// picked, and "auto" as last working line adds no second entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateOrder,
    ::testing::Values(
        OrderCase{"PickedSiblingAutoLastThenTheRest",
                  kP,
                  "L",
                  nodes({kP, kPSibling, "L", "M"}, {kP, kPSibling, "L", "M"}),
                  {kP, kPSibling, "auto", "L", "M"}},
        OrderCase{"LastWorkingFirstWithoutAPick",
                  std::nullopt,
                  "C" + kAccel,
                  nodes({"A"}, {"A"}),
                  {"C" + kAccel, "C" + kGames, "auto", "A"}},
        OrderCase{"PickedAutoIsNoPick", "auto", std::nullopt, nodes({"A", "B"}, {"B"}), {"auto", "B", "A"}},
        OrderCase{"EmptyPickIsNoPick", "", "auto", nodes({"A"}, {}), {"auto", "A"}},
        OrderCase{"NoAutoGroup", "X", std::nullopt, nodes({"A", "A", "X"}, {}, false), {"X", "A"}},
        OrderCase{
            "TagsOutsideTheConfigurationStay", "gone", "lost", nodes({"A"}, {"A"}), {"gone", "auto", "lost", "A"}},
        OrderCase{"NothingAtAll", std::nullopt, std::nullopt, nodes({}, {}, false), {}}),
    [](const auto& info) { return info.param.name; });

// Each test gets a new fixture, so scripted probe answers and recorded calls never carry over from
// one test to the next.
class EgressCheck : public ::testing::Test {
 protected:
  telemetry::SmartConnectRequest request(std::optional<std::string> preferred, std::uint32_t attempts = 2) {
    telemetry::SmartConnectRequest r;
    r.preferred_tag = std::move(preferred);
    r.preferred_probe_attempts = attempts;
    return r;
  }
  // The core must already be running, because the fake refuses every selection while stopped and
  // these tests never call its start.
  FakeCore core_ = [] {
    FakeCore c;
    c.running = true;
    return c;
  }();
  singbox::UsableNodes nodes_ = nodes({kP, kPSibling, "M"}, {kP, kPSibling, "M"});
};

// The scripted answers are used up in order: the first probe fails, the second passes. The line is
// selected once for both probes, and the sibling is never tried.
TEST_F(EgressCheck, PickedLineGetsTwoProbesAndPassesOnTheSecond) {
  core_.probes[kP] = {false, true};
  EXPECT_EQ(run_egress_check(core_, request(kP), nodes_, std::nullopt), (EgressPass{kP, false}));
  EXPECT_THAT(core_.calls, ElementsAre("select " + kP, "probe " + kP, "probe " + kP));
}

// The sibling gets the same budget of two as the pick, while "auto" gets one probe. The flag is
// true because the line that passed is neither the pick nor its sibling.
TEST_F(EgressCheck, PickedLineAndSiblingDeadAutoRescues) {
  core_.alive = {"auto"};
  EXPECT_EQ(run_egress_check(core_, request(kP), nodes_, std::nullopt), (EgressPass{"auto", true}));
  EXPECT_THAT(core_.calls, ElementsAre("select " + kP, "probe " + kP, "probe " + kP, "select " + kPSibling,
                                       "probe " + kPSibling, "probe " + kPSibling, "select auto", "probe auto"));
}

TEST_F(EgressCheck, SiblingPassingIsNoRescue) {
  core_.alive = {kPSibling};
  EXPECT_EQ(run_egress_check(core_, request(kP), nodes_, std::nullopt), (EgressPass{kPSibling, false}));
}

// A budget of 0 is raised to one probe for the pick and its sibling. The second answer scripted
// for "auto" would pass, so ending on M proves that "auto" was probed only once.
TEST_F(EgressCheck, OtherLinesGetOneProbeAndAZeroBudgetStillProbesOnce) {
  core_.probes["auto"] = {false, true};
  core_.probes["M"] = {true};
  EXPECT_EQ(run_egress_check(core_, request(kP, 0), nodes_, std::nullopt), (EgressPass{"M", true}));
  EXPECT_THAT(core_.calls, ElementsAre("select " + kP, "probe " + kP, "select " + kPSibling, "probe " + kPSibling,
                                       "select auto", "probe auto", "select M", "probe M"));
}

// The default budget of two does not apply to "auto" here, and with no real pick a pass on another
// line leaves the rescued flag false.
TEST_F(EgressCheck, AutoPickedCountsAsNoPick) {
  core_.alive = {kP};
  EXPECT_EQ(run_egress_check(core_, request("auto"), nodes_, std::nullopt), (EgressPass{kP, false}));
  EXPECT_THAT(core_.calls, ElementsAre("select auto", "probe auto", "select " + kP, "probe " + kP));
}

// The last working line leads but cannot be selected, so the check moves on to its sibling, which
// fails its probe, then to "auto" and M.
TEST_F(EgressCheck, AFailedSelectionSkipsTheLineWithoutAProbe) {
  core_.unknown_tags = {kPSibling};
  core_.alive = {"M"};
  EXPECT_EQ(run_egress_check(core_, request(std::nullopt), nodes_, kPSibling), (EgressPass{"M", false}));
  EXPECT_THAT(core_.selects(), ElementsAre(kPSibling, kP, "auto", "M"));
  EXPECT_EQ(std::count(core_.calls.begin(), core_.calls.end(), "probe " + kPSibling), 0);
}

// Running out of candidates and having none to begin with both give an empty result. The
// selections are checked before the second run because the same core keeps adding to its call
// list.
TEST_F(EgressCheck, NoLinePasses) {
  EXPECT_EQ(run_egress_check(core_, request(std::nullopt), nodes_, std::nullopt), std::nullopt);
  EXPECT_THAT(core_.selects(), ElementsAre("auto", kP, kPSibling, "M"));
  EXPECT_EQ(run_egress_check(core_, request(std::nullopt), nodes({}, {}, false), std::nullopt), std::nullopt);
}

// --- entitlement ---------------------------------------------------------------------------------------------

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// In seconds: three days of grace after the expiry and fourteen days offline after the last
// verification.
constexpr std::int64_t kGrace = 259200;
constexpr std::int64_t kOffline = 1209600;
constexpr std::int64_t kVerified = 1'700'000'000;

// Signed overflow is undefined in C++, so sums past either end must clamp instead of wrapping.
// Negative operands matter too: subtracting -1 from the maximum overflows upwards.
TEST(SaturatingArithmetic, HoldsAtTheEnds) {
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_add(kMin + 1, -5), kMin);
  EXPECT_EQ(saturating_add(3, -5), -2);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
  EXPECT_EQ(saturating_sub(5, 7), -2);
}

struct EntitlementCase {
  std::string name;
  lkgc::Entitlement entitlement;
  std::int64_t verified_at;
  std::int64_t now;
  tl::expected<OfflineWindow, std::string_view> expected;
};

class Entitlement : public ::testing::TestWithParam<EntitlementCase> {};

TEST_P(Entitlement, DeniesOrGivesTheWindow) {
  const auto& c = GetParam();
  lkgc::LkgcFile entry;
  entry.entitlement = c.entitlement;
  entry.verified_at = c.verified_at;
  EXPECT_EQ(check_entitlement(entry, c.now, kGrace, kOffline), c.expected);
}

// By position: expiry, active, traffic exhausted and the time of revocation, here an entitlement
// with nothing against it but a possible expiry.
lkgc::Entitlement active(std::optional<std::int64_t> expiry = std::nullopt) { return {expiry, true, false, {}}; }
tl::unexpected<std::string_view> denied(std::string_view reason) { return tl::unexpected(reason); }

// Revocation is reported first, and inactivity before exhausted traffic. The window ends at the
// earlier of verification plus kOffline and expiry plus kGrace, and both limits are inclusive.
// With expiry at kVerified + 1209590, grace would run longer, but the window closes at kVerified +
// 1209600; at kVerified + 1209595 the expiry has passed, so it is in grace. Near the maximum both
// sums clamp to kMax.
INSTANTIATE_TEST_SUITE_P(
    Cases, Entitlement,
    ::testing::Values(
        EntitlementCase{"RevokedWinsOverExpiry",
                        {kVerified - 10, true, false, kVerified},
                        kVerified,
                        kVerified + 1,
                        denied("revoked")},
        EntitlementCase{"NotActive", {std::nullopt, false, true, {}}, kVerified, kVerified, denied("not_active")},
        EntitlementCase{
            "TrafficExhausted", {std::nullopt, true, true, {}}, kVerified, kVerified, denied("traffic_exhausted")},
        EntitlementCase{"AtTheVerificationLimit", active(), kVerified, kVerified + kOffline,
                        OfflineWindow{kVerified + kOffline, false}},
        EntitlementCase{"OneSecondPastIt", active(), kVerified, kVerified + kOffline + 1,
                        denied("verification_too_old")},
        EntitlementCase{"AtTheExpiryNotInGrace", active(kVerified + 100), kVerified, kVerified + 100,
                        OfflineWindow{kVerified + 100 + kGrace, false}},
        EntitlementCase{"OneSecondPastExpiryInGrace", active(kVerified + 100), kVerified, kVerified + 101,
                        OfflineWindow{kVerified + 100 + kGrace, true}},
        EntitlementCase{"VerificationLimitEarlierThanGrace", active(kVerified + kOffline - 10), kVerified,
                        kVerified + kOffline - 5, OfflineWindow{kVerified + kOffline, true}},
        EntitlementCase{"PastTheGrace", active(kVerified - kGrace - 10), kVerified, kVerified,
                        denied("expired_beyond_grace")},
        EntitlementCase{"NoExpiryNeverInGrace", active(), kVerified, kVerified + 5,
                        OfflineWindow{kVerified + kOffline, false}},
        EntitlementCase{"VerifiedNearTheEndSaturates", active(kMax - 1), kMax - 10, kMax - 5,
                        OfflineWindow{kMax, false}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orla::connectflow
