// The conditional configuration fetch: the entity tag it sends back, the three forms of its result and the
// headers of a fresh answer.
#include "api/conditional_fetch.h"

#include <gtest/gtest.h>

#include "api/subscription_fetch.h"
#include "fixture.h"

namespace orla::api::test {
namespace {

using Result = ConditionalFetchResult;

// Checks how a configuration is fetched when the caller may already hold an older copy with its
// entity tag. A test scripts the answer on primary, calls fetch() with the stored tag and takes
// the result apart with as<>(), which gives null for a form the result does not have. A 304 gives
// NotModified, a 200 with a JSON object gives Fresh, and the other answers tried here give Failed.
// The recorder set in the fixture runs alongside and shows whether a body and its two headers were
// handed on.
constexpr const char* kConfig = R"({"outbounds":[{"type":"vless","tag":"A","server":"127.0.0.1","server_port":1}]})";

// The optionals keep a missing header (no value) apart from one that came with an empty value
// ("").
struct Recorded {
  std::string body;
  std::optional<std::string> path_map;
  std::optional<std::string> line_roles;
};

class ConditionalFetch : public ApiTest {
 protected:
  ConditionalFetch() {
    // Without seeds the base passed to the fetch is the one entry to try; the single attempt
    // expected in the last test rests on this.
    set_seeds({});
    state_.config_revision_recorder = [this](std::string_view body, const std::optional<std::string>& path_map,
                                             const std::optional<std::string>& line_roles) {
      // The body arrives as a view, so it is copied before the call returns.
      recorded.push_back({std::string(body), path_map, line_roles});
    };
  }

  Result fetch(const std::optional<std::string>& tag) {
    return fetch_config_for_refresh(state_, primary.base(), "/sub/u1?type=singbox", tag);
  }
  // The "if-none-match" values the server saw on its only request (none: no such header).
  std::vector<std::string> sent_tags() const {
    const auto seen = primary.requests();
    EXPECT_EQ(seen.size(), 1u);
    std::vector<std::string> out;
    // EXPECT_EQ above does not end the function, so this keeps seen[0] from being read on an empty
    // list.
    if (seen.empty()) return out;
    // The whole range is taken, so a header sent twice would show up as two values and fail the
    // comparison.
    const auto [from, to] = seen[0].headers.equal_range("if-none-match");
    for (auto it = from; it != to; ++it) out.push_back(it->second);
    return out;
  }

  std::vector<Recorded> recorded;
  TestServer primary;
};

struct TagCase {
  const char* name;
  std::optional<std::string> stored;
  std::vector<std::string> sent;
};

class SentTag : public ConditionalFetch, public ::testing::WithParamInterface<TagCase> {};

TEST_P(SentTag, TheStoredTagGoesBackExactlyAsStored) {
  primary.on("GET", "/sub/u1", Reply::with(304));
  EXPECT_NE(fetch(GetParam().stored).as<Result::NotModified>(), nullptr);
  EXPECT_EQ(sent_tags(), GetParam().sent);
}

// An empty sent list means that no such header went out. A tag with a line break is dropped whole,
// not shortened, because its second line would become a header of its own. Bytes above 0x7f are
// allowed here, although a tag received with such bytes is not kept.
INSTANTIATE_TEST_SUITE_P(Tags, SentTag,
                         ::testing::Values(TagCase{"Quoted", "\"v1\"", {"\"v1\""}},
                                           TagCase{"WeakWithBlanks", "W/\"a b\"", {"W/\"a b\""}},
                                           TagCase{"NonAscii", "\"\xe7\x89\x88\"", {"\"\xe7\x89\x88\""}},
                                           TagCase{"LineBreak", "\"v1\"\r\nx-evil: 1", {}},
                                           TagCase{"Delete", "v\x7f", {}}, TagCase{"None", std::nullopt, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The scripted server's parser drops empty header values: the head is read as it came.
TEST_F(ConditionalFetch, AnEmptyTagIsSentAsAnEmptyHeader) {
  orla::test::RawHeadServer raw("HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // An empty tag is not the same as none: it still makes the request conditional.
  const auto r = fetch_config_for_refresh(state_, raw.base(), "/sub/u1?type=singbox", "");
  EXPECT_NE(r.as<Result::NotModified>(), nullptr);
  const auto heads = raw.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("\r\nif-none-match:\r\n"), std::string::npos) << heads[0];
}

TEST(SendableEntityTag, ATabIsNoControlByte) {
  EXPECT_TRUE(sendable_entity_tag("a\tb"));
  EXPECT_TRUE(sendable_entity_tag(""));
  // The length of 3 carries the zero byte into the text; without it only "a" would be tested.
  EXPECT_FALSE(sendable_entity_tag(std::string("a\0b", 3)));
  EXPECT_FALSE(sendable_entity_tag("a\nb"));
}

TEST_F(ConditionalFetch, AFreshAnswerKeepsItsBodyAndTag) {
  primary.on("GET", "/sub/u1",
             Reply::with(200, std::string("\n  ") + kConfig)
                 .header("ETag", "\"v2\"")
                 .header("x-orla-path-map", "1;0a1b2c3d:p1")
                 .header("x-orla-line-roles", ""));
  // The stored tag is "v1" but the server answers 200 with "v2", so the caller must take over the
  // new tag together with the new body.
  const auto r = fetch("\"v1\"");
  const auto* fresh = r.as<Result::Fresh>();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->body, std::string("\n  ") + kConfig) << "the blanks before the object are kept";
  EXPECT_EQ(fresh->etag, "\"v2\"");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, fresh->body);
  EXPECT_EQ(recorded[0].path_map, "1;0a1b2c3d:p1");
  EXPECT_EQ(recorded[0].line_roles, "") << "an empty header is handed on as an empty text";
  const auto seen = primary.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "type=singbox");
  // The fetch goes out without a bearer token.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
}

TEST_F(ConditionalFetch, AnEtagThatIsNotVisibleAsciiIsNone) {
  primary.on("GET", "/sub/u1", Reply::with(200, kConfig).header("etag", "\"v\xc3\xa9\""));
  const auto r = fetch(std::nullopt);
  ASSERT_NE(r.as<Result::Fresh>(), nullptr);
  // The bytes c3 a9 are outside visible ASCII, so the tag is dropped while the body stays usable.
  // The caller then has no tag to send next time and gets a full answer again.
  EXPECT_EQ(r.as<Result::Fresh>()->etag, std::nullopt);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path_map, std::nullopt);
  EXPECT_EQ(recorded[0].line_roles, std::nullopt);
}

struct FailureCase {
  const char* name;
  int status;
  std::string body;
};

class FailedAnswer : public ConditionalFetch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedAnswer, IsFailedWithItsStatus) {
  primary.on("GET", "/sub/u1", Reply::with(GetParam().status, GetParam().body));
  const auto r = fetch("\"v1\"");
  const auto* failed = r.as<Result::Failed>();
  ASSERT_NE(failed, nullptr);
  // The status is passed on even when it is 200: "[1,2]" and a blank body are failures because
  // they hold no JSON object. So a caller must go by the form of the result, not by the status.
  EXPECT_EQ(failed->status, GetParam().status);
  // An answer did arrive, so no transport error class fits and the kind stays Other.
  EXPECT_EQ(failed->kind, TransportErrorKind::Other);
  EXPECT_GE(failed->attempts, 1u);
  // The recorder must not see a body that was refused.
  EXPECT_TRUE(recorded.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedAnswer,
    ::testing::Values(FailureCase{"NotFoundWithMessage", 404, R"({"error":{"message":"订阅不存在"}})"},
                      FailureCase{"NotFoundBare", 404, ""},
                      FailureCase{"Forbidden", 403, R"({"error":{"message":"停用"}})"}, FailureCase{"TooMany", 429, ""},
                      FailureCase{"ServerError", 502, "bad gateway"}, FailureCase{"Array", 200, "[1,2]"},
                      FailureCase{"Blank", 200, "  \n"}, FailureCase{"Empty", 204, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConditionalFetch, NoEntryAnsweringIsStatusZeroWithTheReportedClass) {
  const auto r = fetch_config_for_refresh(state_, "https://127.0.0.1:" + std::to_string(orla::test::refused_port()),
                                          "/sub/u1?type=singbox", "\"v1\"");
  const auto* failed = r.as<Result::Failed>();
  ASSERT_NE(failed, nullptr);
  // Zero is not an HTTP status, so it marks that no answer came at all. The reason is then found
  // in kind, here a refused connection on a port where nothing listens.
  EXPECT_EQ(failed->status, 0);
  EXPECT_EQ(failed->attempts, 1u);
  EXPECT_EQ(failed->kind, TransportErrorKind::ConnectRefused);
}

}  // namespace
}  // namespace orla::api::test
