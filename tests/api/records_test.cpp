// Account answers and the sticky-base file: strict reading, exact writing.
#include "api/records.h"

#include <gtest/gtest.h>

#include "support/case_names.h"

namespace orla::api {
namespace {

// Pins the JSON form of the login, register and refresh answers and of the sticky-base file. Each
// reader gives a record or an error text, and a fault in a known member fails the whole record.
// Each writer gives one exact text, compared character by character, so key order and spacing are
// fixed as well. This text holds just the five members a login cannot do without; the tests below
// add to it or break it.
constexpr const char* kMinimalLogin =
    R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user_id":7,"email":"u@example.com"})";

// Members that are absent on reading are written out all the same: an empty list for the
// endpoints, null for the other two. Reading and writing therefore does not give back the same
// text.
TEST(LoginRespRecord, OptionalMembersTakeTheirDefaultsAndAreWrittenBack) {
  const auto r = read_login_resp(kMinimalLogin);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->bootstrap_endpoints.empty());
  EXPECT_EQ(r->client_config, std::nullopt);
  EXPECT_EQ(r->subscription_url, std::nullopt);
  EXPECT_EQ(write_login_resp(*r),
            R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user_id":7,"email":"u@example.com",)"
            R"("bootstrap_endpoints":[],"client_config":null,"subscription_url":null})");
}

// The nested value under "extra" is passed over without failing the record. client_config may be
// any JSON value, here an array. expires_in is signed, so -5 is read, while user_id is unsigned
// and takes 18446744073709551615, the largest 64-bit value.
TEST(LoginRespRecord, KeepsClientConfigWholeAndSkipsUnknownKeys) {
  const auto r =
      read_login_resp(R"({"extra":{"deep":[1,{"x":null}]},"access_token":"a","refresh_token":"r","expires_in":-5,)"
                      R"("user_id":18446744073709551615,"email":"e","bootstrap_endpoints":["https://b"],)"
                      R"("client_config":["x",1],"subscription_url":"https://s/sub/t"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->expires_in, -5);
  EXPECT_EQ(r->user_id, 18446744073709551615ull);
  EXPECT_EQ(r->client_config, nlohmann::json::parse(R"(["x",1])"));
  EXPECT_EQ(write_login_resp(*r),
            R"({"access_token":"a","refresh_token":"r","expires_in":-5,"user_id":18446744073709551615,"email":"e",)"
            R"("bootstrap_endpoints":["https://b"],"client_config":["x",1],"subscription_url":"https://s/sub/t"})");
}

class LoginRespFails : public ::testing::TestWithParam<orla::test::Named<>> {};
// The faulty text is printed on failure, since the case name alone does not show it.
TEST_P(LoginRespFails, AsAWhole) { EXPECT_FALSE(read_login_resp(GetParam().second)) << GetParam().second; }
// Numbers are judged by how they are written: 3600.0 and 3.6e3 are whole in value but refused.
// 9223372036854775808 is one above the signed 64-bit range. Null endpoints fail although absent
// ones are accepted, and a repeated key fails even with equal values.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginRespFails,
    ::testing::Values(
        orla::test::Named<>{
            "NullEndpoints",
            R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":7,"email":"e","bootstrap_endpoints":null})"},
        orla::test::Named<>{
            "AnEndpointThatIsNoText",
            R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":7,"email":"e","bootstrap_endpoints":["x",1]})"},
        orla::test::Named<>{"ExpiryWithAFraction",
                            R"({"access_token":"a","refresh_token":"r","expires_in":3600.0,"user_id":7,"email":"e"})"},
        orla::test::Named<>{"ExpiryWithAnExponent",
                            R"({"access_token":"a","refresh_token":"r","expires_in":3.6e3,"user_id":7,"email":"e"})"},
        orla::test::Named<>{
            "ExpiryBeyondSigned64Bits",
            R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775808,"user_id":7,"email":"e"})"},
        orla::test::Named<>{"ANegativeUserId",
                            R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":-1,"email":"e"})"},
        orla::test::Named<>{
            "ARepeatedKey",
            R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":7,"email":"e","email":"e"})"},
        orla::test::Named<>{"NoEmail", R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":7})"},
        orla::test::Named<>{"ANullToken",
                            R"({"access_token":null,"refresh_token":"r","expires_in":1,"user_id":7,"email":"e"})"},
        orla::test::Named<>{
            "ASubscriptionUrlThatIsNoText",
            R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":7,"email":"e","subscription_url":3})"},
        orla::test::Named<>{"TextAfterTheObject",
                            R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":7,"email":"e"} x)"},
        orla::test::Named<>{"AText", R"("a")"}, orla::test::Named<>{"Empty", ""}),
    orla::test::CaseName());

TEST(LoginRespRecord, NamesTheMissingField) {
  const auto r = read_login_resp(R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":7})");
  ASSERT_FALSE(r);
  // Only the field's name is looked for, so the rest of the error text may change.
  EXPECT_NE(r.error().find("email"), std::string::npos);
}

// The record's object is level one, so 126 arrays make 127 levels and pass, while 127 arrays make
// 128 and fail.
TEST(LoginRespRecord, NestingBeyondTheBoundFails) {
  std::string deep = std::string(127, '[') + std::string(127, ']');
  std::string deeper = std::string(128, '[') + std::string(128, ']');
  // The value sits under the unknown key "x", so the bound also holds for values the reader
  // otherwise skips.
  const auto with = [](const std::string& v) {
    return R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":7,"email":"e","x":)" + v + "}";
  };
  EXPECT_TRUE(read_login_resp(with(std::string(126, '[') + std::string(126, ']'))));
  EXPECT_FALSE(read_login_resp(with(deep)));  // the record's own object is the first level
  EXPECT_FALSE(read_login_resp(with(deeper)));
}

// The keys are read in either order and written with user_id first. need_email_verified must be a
// JSON boolean: neither 0 nor "true" is converted.
TEST(RegisterRespRecord, ReadsAndWrites) {
  const auto r = read_register_resp(R"({"need_email_verified":true,"user_id":3})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(write_register_resp(*r), R"({"user_id":3,"need_email_verified":true})");
  EXPECT_FALSE(read_register_resp(R"({"user_id":3,"need_email_verified":0})"));
  EXPECT_FALSE(read_register_resp(R"({"user_id":3,"need_email_verified":"true"})"));
}

// The escaped quote in the token has to survive both ways; written back without its escape it
// would end the string early.
TEST(RefreshRespRecord, ReadsAndWrites) {
  const auto r = read_refresh_resp(R"({"access_token":"a\"b","refresh_token":"r","expires_in":60})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(write_refresh_resp(*r), R"({"access_token":"a\"b","refresh_token":"r","expires_in":60})");
}

// The base is kept as text with its tunnel prefix. ok_at must be a whole number of at least zero,
// so -1 is refused, and 1.0 is too because of its fraction.
TEST(StickyFileRecord, ReadsAndRefusesBadTimes) {
  const auto r = read_sticky_file(R"({"base":"tunnel+https://a","ok_at":1700000000})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->base, "tunnel+https://a");
  EXPECT_EQ(write_sticky_file(*r), R"({"base":"tunnel+https://a","ok_at":1700000000})");
  EXPECT_FALSE(read_sticky_file(R"({"base":"https://a","ok_at":-1})"));
  EXPECT_FALSE(read_sticky_file(R"({"base":"https://a","ok_at":1.0})"));
  EXPECT_FALSE(read_sticky_file("not json"));
}

}  // namespace
}  // namespace orla::api
