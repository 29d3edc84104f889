// Service errors to user messages and the account commands' error objects.
#include "api/errors.h"
#include "support/case_names.h"

#include <gtest/gtest.h>

namespace orla::api {
namespace {

// Pins how a failed answer of the service becomes an ApiError and what the account commands make
// of it. A status and a body go through map_error_response, which gives either a ServerError with
// its members or a plain message: the unreachable text, the trimmed body or the caller's fallback.
// The command tests then turn such errors into JSON with four fixed keys. The last test covers a
// body that broke off while it was being read.
constexpr const char* kFallback = "登录失败，请稍后重试";

// The text is compared literally, so a change of its wording has to be made here too. The tests
// below call unreachable_message() and follow by themselves.
TEST(UnreachableMessage, IsTheFixedTextWithTheWebDomain) {
  EXPECT_EQ(unreachable_message(),
            "无法连接登录服务器, 请检查网络. 若家里网络无法访问 orlawarden.com, 试切换 4G / 手机热点 / 关掉杀软或代理");
  EXPECT_EQ(unreachable_error().message(), unreachable_message());
}

// A row that sets server leaves message empty, because the text is then checked against
// server->message.
struct MapCase {
  std::string name;
  std::uint16_t status;
  std::string body;
  // Expected: a ServerError (with these members) or a plain message.
  std::optional<ServerError> server;
  std::string message;  // "<unreachable>" for the unreachable message, "<fallback>" for the caller's text
};

class MapErrorResponse : public ::testing::TestWithParam<MapCase> {};
TEST_P(MapErrorResponse, Maps) {
  const auto& c = GetParam();
  const ApiError e = map_error_response(c.status, c.body, kFallback);
  // The two placeholders are replaced here; other text, such as "x<html>", is expected as it
  // stands.
  std::string expected = c.message;
  if (expected == "<unreachable>") expected = unreachable_message();
  if (expected == "<fallback>") expected = kFallback;
  if (c.server) {
    // The ASSERT stops the test on a null pointer, which the next line would dereference.
    ASSERT_NE(e.server_error(), nullptr) << c.body;
    EXPECT_EQ(*e.server_error(), *c.server);
    EXPECT_EQ(e.message(), c.server->message);
  } else {
    // The text alone is not enough: a plain error must also carry no ServerError, or the command
    // would report a status and a code for it.
    EXPECT_EQ(e.server_error(), nullptr) << c.body;
    EXPECT_EQ(e.message(), expected);
  }
}

// Keeps the rows short. Without a limit the optional stays empty, which is how a refused
// device_limit is expected to look.
ServerError se(std::uint16_t status, std::string code, std::string message, std::optional<std::int64_t> limit = {}) {
  return ServerError{status, std::move(code), std::move(message), limit};
}

// The rows fix which rule wins. A 502 is unreachable even with a proper error body, and so is a
// page that begins as HTML after blanks, even with status 200. A 429 depends on its body: with an
// error message it is a ServerError, empty it is unreachable. A device_limit must be a positive
// whole number in signed 64 bits: 9223372036854775807 is kept, one more is dropped, and the rest
// of the error stays. A numeric code likewise becomes an empty one.
INSTANTIATE_TEST_SUITE_P(
    Table, MapErrorResponse,
    ::testing::Values(
        MapCase{"AGatewayErrorIsUnreachableWhateverItsBody", 502, R"({"error":{"message":"维护中"}})", std::nullopt,
                "<unreachable>"},
        MapCase{"AnHtmlPageIsUnreachable", 401, "<html><body>blocked</body></html>", std::nullopt, "<unreachable>"},
        MapCase{"ADoctypeAfterBlanksIsUnreachable", 200, " \r\n\t<!doctype html>", std::nullopt, "<unreachable>"},
        MapCase{"TextThatOnlyContainsHtmlIsTheMessage", 400, "x<html>", std::nullopt, "x<html>"},
        MapCase{"ARateLimitWithAnErrorBodyIsAServerError", 429, R"({"error":{"message":"slow down","code":"rate"}})",
                se(429, "rate", "slow down"), ""},
        MapCase{"ARateLimitWithoutABodyIsUnreachable", 429, "", std::nullopt, "<unreachable>"},
        MapCase{"ServiceUnavailableIsUnreachable", 503, "", std::nullopt, "<unreachable>"},
        MapCase{"ADeviceLimitIsKept", 401,
                R"({"error":{"code":"device_evicted","message":"设备已满","device_limit":3}})",
                se(401, "device_evicted", "设备已满", 3), ""},
        MapCase{"AZeroDeviceLimitIsLeftOut", 403, R"({"error":{"message":"m","device_limit":0}})", se(403, "", "m"),
                ""},
        MapCase{"ANegativeDeviceLimitIsLeftOut", 403, R"({"error":{"message":"m","device_limit":-1}})",
                se(403, "", "m"), ""},
        MapCase{"AFractionalDeviceLimitIsLeftOut", 403, R"({"error":{"message":"m","device_limit":2.5}})",
                se(403, "", "m"), ""},
        MapCase{"ATextDeviceLimitIsLeftOut", 403, R"({"error":{"message":"m","device_limit":"3"}})", se(403, "", "m"),
                ""},
        MapCase{"ADeviceLimitBeyondSigned64BitsIsLeftOut", 403,
                R"({"error":{"message":"m","device_limit":9223372036854775808}})", se(403, "", "m"), ""},
        MapCase{"TheLargestDeviceLimitIsKept", 403, R"({"error":{"message":"m","device_limit":9223372036854775807}})",
                se(403, "", "m", 9223372036854775807LL), ""},
        MapCase{"ANumericCodeIsLeftOut", 404, R"({"error":{"message":"m","code":12}})", se(404, "", "m"), ""},
        MapCase{"BlanksAroundTheMessageAreKept", 400, R"({"error":{"message":"  keep blanks  "}})",
                se(400, "", "  keep blanks  "), ""},
        MapCase{"AnErrorBodyWithASuccessStatus", 200, R"({"error":{"message":"odd"}})", se(200, "", "odd"), ""},
        // A blank message tells the user nothing: the caller's own text is shown instead.
        MapCase{"ABlankMessageGivesTheFallback", 400, R"({"error":{"message":"   "}})", std::nullopt, "<fallback>"},
        MapCase{"AnEmptyMessageGivesTheFallback", 400, R"({"error":{"message":""}})", std::nullopt, "<fallback>"},
        MapCase{"AMessageThatIsNoTextShowsTheTrimmedBody", 400, R"( {"error":{"message":5}} )", std::nullopt,
                R"({"error":{"message":5}})"},
        MapCase{"AnEmptyBodyGivesTheFallback", 400, "", std::nullopt, "<fallback>"},
        MapCase{"ABlankBodyGivesTheFallback", 400, " \n ", std::nullopt, "<fallback>"},
        MapCase{"APlainBodyIsTrimmed", 404, "  not found  ", std::nullopt, "not found"}),
    orla::test::CaseName());

// A message counts only as non-blank text inside an "error" object, so a plain string under
// "error" is not enough. Once accepted it is returned with its blanks. A body without one is
// itself returned, ahead of the fallback "f".
TEST(ErrorHelpers, HasErrorMessageAndMessageFromBody) {
  EXPECT_TRUE(has_error_message(R"({"error":{"message":"x"}})"));
  EXPECT_FALSE(has_error_message(R"({"error":{"message":" "}})"));
  EXPECT_FALSE(has_error_message(R"({"error":"x"})"));
  EXPECT_FALSE(has_error_message("x"));
  EXPECT_EQ(error_message_from_body(R"({"error":{"message":" m "}})", "f"), " m ");
  EXPECT_EQ(error_message_from_body(R"({"other":1})", "f"), R"({"other":1})");
}

TEST(CommandErrors, ServerErrorGivesFourKeys) {
  const auto e = map_error_response(401, R"({"error":{"code":"device_evicted","message":"m","device_limit":3}})", "f");
  // The dumped text is compared, so the order of the keys is part of what is checked.
  EXPECT_EQ(command_error_to_value(to_command_error(e)).dump(),
            R"({"message":"m","code":"device_evicted","status":401,"device_limit":3})");
  // The refused numeric code is an empty string in the ServerError and turns into null here, not
  // into "".
  const auto no_code = map_error_response(404, R"({"error":{"message":"m","code":12}})", "f");
  EXPECT_EQ(command_error_to_value(to_command_error(no_code)).dump(),
            R"({"message":"m","code":null,"status":404,"device_limit":null})");
}

// An error without a ServerError still yields all four keys, three of them null. The expected
// value is an ordered_json because the plain json type would sort its keys and put code before
// message.
TEST(CommandErrors, PlainErrorsHaveOnlyAMessage) {
  EXPECT_EQ(command_error_to_value(to_command_error(ApiError(unreachable_error()))).dump(),
            nlohmann::ordered_json(
                {{"message", unreachable_message()}, {"code", nullptr}, {"status", nullptr}, {"device_limit", nullptr}})
                .dump());
  // Only the outermost context becomes the message; the cause "invalid type" is not shown.
  const Error parse = Error("invalid type").context("login: parse");
  EXPECT_EQ(to_command_error(parse).message, "login: parse");
}

// An empty code prints as "", while a missing limit prints as None.
TEST(ServerErrorText, DebugFormListsTheMembers) {
  EXPECT_EQ(se(401, "c", "m", 3).debug(),
            R"(ServerError { status: 401, code: "c", message: "m", device_limit: Some(3) })");
  EXPECT_EQ(se(400, "", "m").debug(), R"(ServerError { status: 400, code: "", message: "m", device_limit: None })");
}

TEST(ReadErrorBody, AnUnreadableBodyCountsAsEmpty) {
  ApiResponse r;
  r.status = 400;
  r.body = R"({"error":{"message":"partial)";
  // The partial text would otherwise be shown as a plain body. With body_error set it is ignored,
  // and the fallback is all that remains.
  r.body_error = http::TransportError{http::ErrorKind::Timeout, "cut"};
  EXPECT_EQ(read_error_body(r, "f").message(), "f");
  // With the read error gone and a complete body, the same status 400 gives a ServerError, so it
  // was the read error that made the difference.
  r.body_error.reset();
  r.body = R"({"error":{"message":"m"}})";
  ASSERT_NE(read_error_body(r, "f").server_error(), nullptr);
}

}  // namespace
}  // namespace orla::api
