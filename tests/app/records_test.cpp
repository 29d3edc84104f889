/*
 * Checks how JSON arguments of the connect commands are read into structs and how connect results
 * and telemetry are written back as JSON. The reader tests parse a literal, pass it to one of the
 * two read functions and look at either the struct or the error text, which is compared word for
 * word. The writer tests fill a struct field by field and compare the whole dumped string, so a
 * renamed, reordered or dropped field fails them.
 */
#include <gtest/gtest.h>

#include "app/records.h"

#include "support/case_names.h"
#include "support/reader_cases.h"

namespace {
using nlohmann::json;
using orla::app::read_connect_args;
using orla::app::read_smart_connect_args;

// The object form ignores keys it does not know, such as `other`, while the array form counts its
// places and refuses a third element. In both forms tun_mode may be left out and then reads as
// false, but config_json is required.
TEST(ConnectArgs, ObjectAndArrayForms) {
  auto a = read_connect_args(json::parse(R"({"config_json":"{}"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->config_json, "{}");
  EXPECT_FALSE(a->tun_mode);

  auto b = read_connect_args(json::parse(R"({"config_json":"c","tun_mode":true,"other":[1]})"));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->tun_mode);

  auto one = read_connect_args(json::parse(R"(["c"])"));
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->tun_mode);

  EXPECT_EQ(read_connect_args(json::parse(R"(["c",true,1])")).error(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_connect_args(json::parse(R"({"tun_mode":true})")).error(), "missing field `config_json`");
}

struct SmartCase {
  const char* name;
  const char* args;
  const char* error;  // nullptr: reads
};

class SmartConnectArgsCases : public ::testing::TestWithParam<SmartCase> {};

TEST_P(SmartConnectArgsCases, Read) {
  const auto& c = GetParam();
  orla::test::expect_reads_or_fails(read_smart_connect_args(json::parse(c.args)), c.error);
}

// Here tun_mode is required, unlike in read_connect_args. An array may drop its last place, so six
// elements read, but five are too few even though the message speaks of 7. The integer
// 9223372036854775808 is one more than the largest signed 64-bit value, so it is refused instead
// of wrapping to a negative number.
INSTANTIATE_TEST_SUITE_P(
    Table, SmartConnectArgsCases,
    ::testing::Values(
        SmartCase{"AnObjectWithTheRequiredFields",
                  R"({"api_base":"a","user_uuid":"u","tun_mode":false,"mode":"connect"})", nullptr},
        SmartCase{"AnObjectWithoutTunMode", R"({"api_base":"a","user_uuid":"u","mode":"connect"})",
                  "missing field `tun_mode`"},
        SmartCase{"GraceHoursWithAFraction",
                  R"({"api_base":"a","user_uuid":"u","tun_mode":false,"mode":"connect","grace_hours":1.5})",
                  "invalid type: floating point `1.5`, expected i64"},
        SmartCase{"GraceHoursBeyondSigned64Bits",
                  R"({"api_base":"a","user_uuid":"u","tun_mode":false,"mode":"c","grace_hours":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
        SmartCase{"AnArrayOfSixElements", R"(["a","u",true,null,"connect",null])", nullptr},
        SmartCase{"AnArrayOfSevenElements", R"(["a","u",true,null,"connect",24,"https://s"])", nullptr},
        SmartCase{"AnArrayOfFiveElements", R"(["a","u",true,null,"connect"])",
                  "invalid length 5, expected struct SmartConnectArgs with 7 elements"},
        SmartCase{"ANumber", R"(7)", "invalid type: integer `7`, expected struct SmartConnectArgs"}),
    orla::test::CaseName());

// Absent optional keys must come out as empty optionals and not as 0 or an empty text, so that a
// caller can tell "not given" from a given value.
TEST(SmartConnectArgs, AbsentOptionalsAreNone) {
  auto r = read_smart_connect_args(
      json::parse(R"({"api_base":"a","user_uuid":"u","tun_mode":true,"mode":"reconnect","preferred_tag":"hk"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->preferred_tag, "hk");
  EXPECT_FALSE(r->grace_hours);
  EXPECT_FALSE(r->sub_url);
}

}  // namespace

namespace {

// Both dumps list the keys in a fixed order that is not alphabetical. The default nlohmann::json
// object sorts its keys, so a writer that built its answer in one would fail here. Fields left
// unset show the defaults: null for optionals, false for flags and 0 for the attempt count.
TEST(SmartConnectResult, WrittenInFieldOrderWithNullsForAbsentValues) {
  orla::app::SmartConnectResult failed;
  failed.stage = "NoLkgc";
  failed.reason = "no stored configuration";
  failed.telemetry.controlplane_failure_reason = "Timeout";
  failed.telemetry.endpoint_attempt_count = 3;
  EXPECT_EQ(
      orla::app::write_smart_connect_result(failed).dump(),
      R"({"connected":false,"source":null,"tag":null,"rescued_to_auto":false,"promoted":false,"in_grace":false,)"
      R"("offline_until":null,"lkgc_slot":null,"stage":"NoLkgc","reason":"no stored configuration",)"
      R"("telemetry":{"connection_source":null,"controlplane_failure_reason":"Timeout","endpoint_attempt_count":3,)"
      R"("lkgc_age_secs":null,"offline_connection_success":false,"offline_connection_failure":false,)"
      R"("candidate_rejected":null,"pending_rejected":false}})");

  orla::app::SmartConnectResult ok;
  ok.connected = true;
  ok.source = orla::lkgc::ConnectionSource::Lkgc;
  ok.tag = "hk-1";
  ok.in_grace = true;
  // A negative time is a present value: it must be written as -1 and not be mistaken for an absent
  // one, which would give null.
  ok.offline_until = -1;
  ok.lkgc_slot = "previous";
  ok.telemetry.connection_source = orla::lkgc::ConnectionSource::Lkgc;
  ok.telemetry.lkgc_age_secs = 3600;
  ok.telemetry.offline_connection_success = true;
  EXPECT_EQ(
      orla::app::write_smart_connect_result(ok).dump(),
      R"({"connected":true,"source":"LKGC","tag":"hk-1","rescued_to_auto":false,"promoted":false,"in_grace":true,)"
      R"("offline_until":-1,"lkgc_slot":"previous","stage":null,"reason":null,)"
      R"("telemetry":{"connection_source":"LKGC","controlplane_failure_reason":null,"endpoint_attempt_count":0,)"
      R"("lkgc_age_secs":3600,"offline_connection_success":true,"offline_connection_failure":false,)"
      R"("candidate_rejected":null,"pending_rejected":false}})");
}

TEST(ConnectTelemetry, EveryFieldIsWrittenInOrder) {
  orla::telemetry::ConnectTelemetry t;
  t.connection_source = orla::lkgc::ConnectionSource::LiveConfig;
  t.controlplane_failure_reason = "Timeout";
  // The largest unsigned 32-bit value; passing through a signed 32-bit integer on the way out
  // would turn it into -1.
  t.endpoint_attempt_count = 4294967295U;
  t.lkgc_age_secs = -2;
  t.offline_connection_success = true;
  t.offline_connection_failure = true;
  t.candidate_rejected = "invalid: no outbounds";
  t.pending_rejected = true;
  EXPECT_EQ(
      orla::app::write_connect_telemetry(t).dump(),
      R"({"connection_source":"LIVE_CONFIG","controlplane_failure_reason":"Timeout",)"
      R"("endpoint_attempt_count":4294967295,"lkgc_age_secs":-2,"offline_connection_success":true,)"
      R"("offline_connection_failure":true,"candidate_rejected":"invalid: no outbounds","pending_rejected":true})");
}

}  // namespace
