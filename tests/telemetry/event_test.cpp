// The telemetry event's file form, upload form and strict reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/event.h"

namespace orla::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A refresh event with its connect facts left at their defaults, which shows how unset fields are
// written.
Event refresh_event() {
  Event e;
  e.kind = "config_refresh";
  e.at = 1700000000;
  e.client_version = "0.5.26";
  e.refresh_outcome = "not_modified";
  e.refresh_reason = "connected";
  e.platform = "linux";
  return e;
}

// The counterpart with most connect facts set. It holds the awkward values too: a negative age and
// quotes inside a string. The stage, the refresh fields and the platform detail stay unset.
Event connect_event() {
  Event e;
  e.kind = "connect_outcome";
  e.at = 1700000001;
  e.client_version = "0.5.26";
  e.connection_source = "LKGC";
  e.controlplane_failure_reason = "dns";
  e.endpoint_attempt_count = 4;
  e.lkgc_age_secs = -30;
  e.offline_connection_success = true;
  e.candidate_rejected = "core start: \"quoted\"";
  e.pending_rejected = true;
  e.platform = "linux";
  e.event_id = "00112233445566778899aabbccddeeff";
  e.result = "CONNECTED";
  e.elapsed_bucket = "1_3s";
  e.config_revision = "0123456789abcdef0123456789abcdef";
  return e;
}

std::string file_form(const Event& e) {
  std::string out;
  write_event_json(e, out);
  return out;
}

// Unset fields come out in two ways. These fourteen are written even when unset, as null, 0 or
// false; pending_rejected, event_id, result, elapsed_bucket and config_revision are left out.
TEST(EventFileForm, RefreshEventHasItsFourteenMembersInFieldOrder) {
  EXPECT_EQ(file_form(refresh_event()),
            R"({"kind":"config_refresh","at":1700000000,"client_version":"0.5.26","connection_source":null,)"
            R"("controlplane_failure_reason":null,"endpoint_attempt_count":0,"lkgc_age_secs":null,)"
            R"("offline_connection_success":false,"offline_connection_failure":false,"candidate_rejected":null,)"
            R"("stage":null,"refresh_outcome":"not_modified","refresh_reason":"connected","platform":"linux"})");
}

// On a connect event the two unset refresh members are left out, while the unset stage is still
// written as null.
TEST(EventFileForm, PendingRejectedOnlyWhenTrueAndNegativeAge) {
  EXPECT_EQ(file_form(connect_event()),
            R"({"kind":"connect_outcome","at":1700000001,"client_version":"0.5.26","connection_source":"LKGC",)"
            R"("controlplane_failure_reason":"dns","endpoint_attempt_count":4,"lkgc_age_secs":-30,)"
            R"("offline_connection_success":true,"offline_connection_failure":false,)"
            R"("candidate_rejected":"core start: \"quoted\"","stage":null,"pending_rejected":true,"platform":"linux",)"
            R"("event_id":"00112233445566778899aabbccddeeff","result":"CONNECTED","elapsed_bucket":"1_3s",)"
            R"("config_revision":"0123456789abcdef0123456789abcdef"})");
  // The flag keeps its place on a refresh event as well, between the refresh reason and the
  // platform.
  auto e = refresh_event();
  e.pending_rejected = true;
  EXPECT_THAT(file_form(e), HasSubstr(R"("refresh_reason":"connected","pending_rejected":true,"platform")"));
}

// The byte 0xff can never occur in UTF-8. It becomes one U+FFFD, the bytes ef bf bd, where
// nlohmann's dump would throw by default.
TEST(EventFileForm, BytesThatAreNotUtf8AreReplacedNotFatal) {
  auto e = refresh_event();
  // The space after \xff is needed: a hex escape takes in every hex digit that follows, and the b
  // of "byte" is one.
  e.refresh_reason = std::string("bad \xff byte");
  EXPECT_THAT(file_form(e), HasSubstr("\"refresh_reason\":\"bad \xef\xbf\xbd byte\""));
}

TEST(EventUploadForm, KeysSortedWithTheSameOmissions) {
  std::vector<std::string> keys;
  // The value needs a name because items() only refers to it; a temporary made in the loop's head
  // could be gone before the first round.
  const auto upload = event_to_json_value(refresh_event());
  for (const auto& [key, value] : upload.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("at", "candidate_rejected", "client_version", "connection_source",
                                "controlplane_failure_reason", "endpoint_attempt_count", "kind", "lkgc_age_secs",
                                "offline_connection_failure", "offline_connection_success", "platform",
                                "refresh_outcome", "refresh_reason", "stage"));
  // The age must stay a signed number in this form too, not wrap to a large unsigned one.
  EXPECT_EQ(event_to_json_value(connect_event())["lkgc_age_secs"], -30);
  EXPECT_EQ(event_to_json_value(connect_event()).dump(),
            R"({"at":1700000001,"candidate_rejected":"core start: \"quoted\"","client_version":"0.5.26",)"
            R"("config_revision":"0123456789abcdef0123456789abcdef","connection_source":"LKGC",)"
            R"("controlplane_failure_reason":"dns","elapsed_bucket":"1_3s",)"
            R"("endpoint_attempt_count":4,"event_id":"00112233445566778899aabbccddeeff","kind":"connect_outcome",)"
            R"("lkgc_age_secs":-30,"offline_connection_failure":false,"offline_connection_success":true,)"
            R"("pending_rejected":true,"platform":"linux","result":"CONNECTED","stage":null})");
}

TEST(EventList, WrittenCompactlyAndReadBack) {
  EXPECT_EQ(write_event_list({}), "[]");
  const std::vector<Event> events{refresh_event(), connect_event()};
  const auto text = write_event_list(events);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  // Comparing whole events covers both the fields written as null and those left out, which must
  // read back as unset.
  EXPECT_EQ(read_event_list(text), events);
}

// One text for the list reader. The error is matched as a part of the message, so position details
// around it may vary.
struct ReadCase {
  std::string name;
  std::string text;
  std::optional<std::string> error;  // none: reads
};

class EventListRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EventListRead, FollowsTheRules) {
  const auto read = read_event_list(GetParam().text);
  if (!GetParam().error) {
    // The message is evaluated only when the check fails, so error() is not called on a list that
    // was read.
    EXPECT_TRUE(read) << read.error();
  } else {
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), HasSubstr(*GetParam().error));
  }
}

// The members an event object cannot do without, with no braces around them, so that a case can
// append a member or cut some out before closing the object.
const std::string kMinimal =
    R"("kind":"k","at":1,"client_version":"v","endpoint_attempt_count":0,"offline_connection_success":false,)"
    R"("offline_connection_failure":false)";
// An event in array form with its first thirteen values and no closing bracket; a case adds
// further values or closes it.
const std::string kArray13 = R"(["k",1,"v",null,null,0,null,false,false,null,null,null,null)";

// Cases that need their own "at" write it by hand and append kMinimal from ",\"client" on, which
// avoids a duplicate member. A wrong JSON type gives "invalid type", a number out of range
// "invalid value": 4294967296 is 2 to the power 32, one more than 32 bits hold. An array may have
// 13 to 20 values, so 12 and 21 are the nearest lengths refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventListRead,
    ::testing::Values(
        ReadCase{"EmptyWithWhitespace", " [ ]\n\t", std::nullopt}, ReadCase{"TrailingCharacter", "[]x", "syntax error"},
        ReadCase{"NotAList", "{}", "invalid type"}, ReadCase{"MinimalObject", "[{" + kMinimal + "}]", std::nullopt},
        ReadCase{"ExtraMemberIsSkipped", "[{" + kMinimal + R"(,"zzz":[1,2]})" + "]", std::nullopt},
        ReadCase{"MissingClientVersion",
                 R"([{"kind":"k","at":1,"endpoint_attempt_count":0,"offline_connection_success":false,)"
                 R"("offline_connection_failure":false}])",
                 "missing field `client_version`"},
        ReadCase{"DuplicateMember", "[{" + kMinimal + R"(,"kind":"again"}])", "duplicate field `kind`"},
        ReadCase{"NegativeAt", R"([{"kind":"k","at":-1)" + kMinimal.substr(kMinimal.find(",\"client")) + "}]",
                 "invalid value"},
        ReadCase{"FractionCount", "[{" + kMinimal + R"(,"lkgc_age_secs":1.5})" + "]", "invalid type"},
        ReadCase{"QuotedNumber", R"([{"kind":"k","at":"1")" + kMinimal.substr(kMinimal.find(",\"client")) + "}]",
                 "invalid type"},
        ReadCase{"CountBeyond32Bits",
                 "[{" + kMinimal.substr(0, kMinimal.find(",\"endpoint")) +
                     R"(,"endpoint_attempt_count":4294967296,"offline_connection_success":false,)"
                     R"("offline_connection_failure":false}])",
                 "invalid value"},
        ReadCase{"ArrayOfThirteen", "[" + kArray13 + "]]", std::nullopt},
        ReadCase{"ArrayOfTwenty", "[" + kArray13 + R"(,true,"p","id","r","d","b","c"]])", std::nullopt},
        ReadCase{"ArrayOfTwelve", R"([["k",1,"v",null,null,0,null,false,false,null,null,null]])", "invalid length 12"},
        ReadCase{"ArrayOfTwentyOne", "[" + kArray13 + R"(,true,"p","id","r","d","b","c","x"]])", "invalid length 21"}),
    [](const auto& info) { return info.param.name; });

// The two values after the first thirteen are pending_rejected and the platform. Fields past the
// end of the array, such as the event id, stay unset.
TEST(EventListRead, ArrayFormFillsTheFieldsInOrder) {
  const auto read = read_event_list("[" + kArray13 + R"(,true,"p"]])");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_TRUE(read->front().pending_rejected);
  EXPECT_EQ(read->front().platform, "p");
  EXPECT_EQ(read->front().event_id, std::nullopt);
}

}  // namespace
}  // namespace orla::telemetry
