// The subscription fetch over the entry endpoints: the headers it reads, the entries it excludes, the forms of
// its outcome, the link-to-uuid fallback and the fetch command's answers.
#include "api/subscription_fetch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "api/account.h"
#include "api/client_config.h"
#include "api/entries.h"
#include "api/errors.h"
#include "fixture.h"

namespace orla::api::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Outcome = SubscriptionFetchOutcome;

// The good body of most tests: a JSON object, which the fetch demands of a 200 answer before it
// accepts an entry. Tests compare it byte for byte, and the command tests also see its quotes
// escaped when it is wrapped as a JSON string.
constexpr const char* kConfig =
    R"({"outbounds":[{"type":"vless","tag":"香港 01","server":"127.0.0.1","server_port":1}]})";

// One call of the revision recorder, copied into owned strings because the body arrives as a view.
// The optionals keep a header that was absent (no value) apart from one that came empty ("").
struct Recorded {
  std::string body;
  std::optional<std::string> path_map;
  std::optional<std::string> line_roles;
};

// Common ground of the fetch tests: one HTTP server that plays the primary, and a list of what the
// fetch handed to the revision recorder. Tests add further servers as bootstrap endpoints, which
// are asked before the primary.
class SubscriptionFetch : public ApiTest {
 protected:
  // With no seeds the entry list holds just the primary and whatever a test saves itself; the
  // exact attempt counts below depend on that.
  SubscriptionFetch() {
    set_seeds({});
    state_.config_revision_recorder = [this](std::string_view body, const std::optional<std::string>& path_map,
                                             const std::optional<std::string>& line_roles) {
      recorded.push_back({std::string(body), path_map, line_roles});
    };
  }

  std::vector<Recorded> recorded;
  TestServer primary;
};

// Unwraps a Fetched outcome. It uses EXPECT because ASSERT cannot be used in a function that
// returns a value, and on a mismatch it returns an empty static object, so the caller goes on to
// report failures instead of following a null pointer. The reference otherwise points into the
// outcome, which must outlive it.
const Outcome::Fetched& fetched(const Outcome& o) {
  static const Outcome::Fetched none;
  const auto* f = o.as<Outcome::Fetched>();
  EXPECT_NE(f, nullptr);
  return f ? *f : none;
}

TEST_F(SubscriptionFetch, ReadsTheHeadersOfTheAnswer) {
  primary.on("GET", "/sub/u1",
             Reply::with(200, std::string("  ") + kConfig)
                 .header("subscription-userinfo", "upload=10; download=20; total=100; expire=0")
                 .header("x-orlanet-notice", "续费提醒 renew")  // not visible ASCII: missing
                 .header("x-orla-path-map", "")
                 .header("X-Orla-Line-Roles", "1;0a1b2c3d=game"));
  // The caller supplies the query itself; the server routes on the path alone and shows the query
  // separately.
  const auto o = fetch_subscription(state_, primary.base(), "/sub/u1?type=singbox");
  const auto& f = fetched(o);
  EXPECT_EQ(f.body, std::string("  ") + kConfig) << "the blanks before the object are kept";
  // The fields are expiry, total and used, in this order: upload 10 + download 20 = 30 used, 100
  // in total, and expire=0 means no expiry.
  EXPECT_EQ(f.userinfo, (SubscriptionUserInfo{std::nullopt, 100, 30}));
  EXPECT_EQ(f.notice, std::nullopt);
  EXPECT_EQ(f.source_kind, SourceEndpointKind::primary);
  EXPECT_EQ(f.attempts, 1u);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, f.body);
  EXPECT_EQ(recorded[0].path_map, "") << "an empty header is handed on as an empty text";
  EXPECT_EQ(recorded[0].line_roles, "1;0a1b2c3d=game");
  const auto seen = primary.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "type=singbox");
  // The request carries no authorization header: the last part of the path is what tells one
  // subscription from another.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
}

// One bad byte discards the whole header, not just the field it stands in: the sound upload=5
// before the 0x7f is lost too, so the info equals a default object. The tab in the path map passes
// the same check.
TEST_F(SubscriptionFetch, HeaderValuesCountOnlyWhenVisible) {
  primary.on("GET", "/sub/u1",
             Reply::with(200, kConfig)
                 .header("subscription-userinfo", "upload=5;total=9\x7f")
                 .header("x-orlanet-notice", "")
                 .header("x-orla-path-map", "1;0a1b2c3d:\tp1"));
  const auto o = fetch_subscription(state_, primary.base(), "/sub/u1");
  const auto& f = fetched(o);
  EXPECT_EQ(f.userinfo, SubscriptionUserInfo{}) << "a value with a control byte counts as missing";
  EXPECT_EQ(f.notice, std::nullopt) << "an empty notice is no notice";
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path_map, "1;0a1b2c3d:\tp1") << "a tab is visible";
  // A header that was not sent arrives as no value, unlike the empty text in the test above.
  EXPECT_EQ(recorded[0].line_roles, std::nullopt);
}

// A lone 0xFF is never valid UTF-8. It becomes U+FFFD (EF BF BD) before the body is used, so the
// answer still passes as a JSON object, and the caller, the recorder and the command all see the
// same text.
TEST_F(SubscriptionFetch, TheBodyIsDecodedOnceToValidUtf8) {
  primary.on("GET", "/sub/u1",
             Reply::with(200, "{\"outbounds\":[],\"_orlanet\":{\"notice\":\"bad \xff byte\"}}")
                 .header("x-orla-line-roles", "1;"));
  const auto o = fetch_subscription(state_, primary.base(), "/sub/u1");
  const auto& f = fetched(o);
  EXPECT_EQ(f.body, "{\"outbounds\":[],\"_orlanet\":{\"notice\":\"bad \xEF\xBF\xBD byte\"}}");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, f.body) << "the revision is taken over the decoded text";
  const auto answer = fetch_subscription_command(state_, primary.base(), "u1", std::nullopt);
  ASSERT_TRUE(answer);
  // The command wraps the body as a JSON string, so parsing its answer once must give back exactly
  // the fetched text.
  EXPECT_EQ(json::parse(*answer).get<std::string>(), f.body);
}

// The body is valid JSON but an array, so the fetch drops that entry and starts a second pass
// without it. Attempts add up over the passes: one for the listed entry, one for the primary, 2 in
// all.
TEST_F(SubscriptionFetch, AnEntryWhoseBodyIsNoObjectIsExcluded) {
  // Keeps the primary from being asked beside the listed entry; otherwise the attempt and hit
  // counts below would depend on timing.
  const OneEntryAtATime one_at_a_time{state_};
  TestServer listed;
  save_bootstrap_endpoints(state_, {listed.base()}, std::nullopt);
  listed.on("GET", "/sub/u1", Reply::with(200, "[1,2,3]"));
  primary.on("GET", "/sub/u1", Reply::with(200, kConfig));
  const auto o = fetch_subscription(state_, primary.base(), "/sub/u1?type=singbox");
  const auto& f = fetched(o);
  EXPECT_EQ(f.body, kConfig);
  EXPECT_EQ(f.attempts, 2u) << "the attempts of both passes";
  EXPECT_EQ(f.source_kind, SourceEndpointKind::primary);
  EXPECT_EQ(listed.hits("/sub/u1"), 1u) << "not asked again in the second pass";
  // The listed entry answered first, yet the sticky base ends on the entry whose body was
  // accepted.
  EXPECT_EQ(sticky_base(state_), primary.base());
}

TEST_F(SubscriptionFetch, WhenEveryEntryIsExcludedTheFetchIsUnreachable) {
  // The opening brace is not enough: the text is cut off, so it does not parse as an object.
  primary.on("GET", "/sub/u1", Reply::with(200, R"({"cut": )"));
  const auto o = fetch_subscription(state_, primary.base(), "/sub/u1");
  const auto* u = o.as<Outcome::Unreachable>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->attempts, 1u);
  // An answer did arrive, so no specific transport failure applies and the kind is Other.
  EXPECT_EQ(u->kind, TransportErrorKind::Other);
  EXPECT_EQ(sticky_base(state_), std::nullopt) << "the excluded entry was the sticky base";
  // The recorder is called only for a body the fetch accepts.
  EXPECT_TRUE(recorded.empty());
}

TEST_F(SubscriptionFetch, AnExcludedEntryLeavesAnotherStickyBaseAlone) {
  // An HTML page is held while later entries are tried, so it answers without becoming the sticky base: the
  // sticky base stays the one an earlier request chose, here an entry the list no longer holds.
  const std::string other = "https://127.0.0.1:" + std::to_string(orla::test::refused_port());
  save_sticky_base(state_, other);
  primary.on("GET", "/sub/u1", Reply::with(200, "<html>captive portal</html>").type("text/html; charset=utf-8"));
  const auto o = fetch_subscription(state_, primary.base(), "/sub/u1");
  const auto* u = o.as<Outcome::Unreachable>();
  ASSERT_NE(u, nullptr);
  // One attempt, the primary's: the stored sticky base is not in the entry list, so it is not
  // asked although it is set.
  EXPECT_EQ(u->attempts, 1u);
  EXPECT_EQ(primary.hits("/sub/u1"), 1u);
  EXPECT_EQ(sticky_base(state_), other) << "only the excluded entry may stop being the sticky base";
}

TEST_F(SubscriptionFetch, StopsOnceMoreBasesAreExcludedThanTheEntryListHolds) {
  // Ten bootstrap endpoints and the primary answer with a body that is no object. While the eighth is asked
  // the stored list shrinks to the last two, so the entry list holds at most 2 + 6 entries from then on: the
  // ninth exclusion ends the fetch although two entries were never asked.
  const OneEntryAtATime one_at_a_time{state_};
  // Held by pointer so that each server keeps its address while the vector grows.
  std::vector<std::unique_ptr<TestServer>> listed;
  std::vector<std::string> bases;
  for (int i = 0; i < 10; ++i) {
    listed.push_back(std::make_unique<TestServer>());
    bases.push_back(listed.back()->base());
    // The eighth server (index 7) gets no fixed route, because its answer must also change the
    // stored list.
    if (i != 7) listed.back()->on("GET", "/sub/u1", Reply::with(200, "[]"));
  }
  // Runs while the fetch is waiting for the eighth answer, so the list changes between two passes.
  // The last two bases stay listed, which leaves the ninth entry to be asked.
  listed[7]->otherwise([this, &bases](const orla::test::SeenRequest&) {
    save_bootstrap_endpoints(state_, {bases[8], bases[9]}, std::nullopt);
    return Reply::with(200, "[]");
  });
  save_bootstrap_endpoints(state_, bases, std::nullopt);
  primary.on("GET", "/sub/u1", Reply::with(200, "[]"));

  const auto o = fetch_subscription(state_, primary.base(), "/sub/u1");
  const auto* u = o.as<Outcome::Unreachable>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->kind, TransportErrorKind::Other);
  // With the shrunken list the limit is 2 + 6 = 8. Eight exclusions are not more than 8, so a
  // ninth pass runs; its exclusion makes 9 and ends the fetch. With the full list of ten the limit
  // would have been 16.
  EXPECT_EQ(u->attempts, 9u) << "one entry per pass, nine passes";
  for (int i = 0; i < 9; ++i) EXPECT_EQ(listed[i]->hits("/sub/u1"), 1u) << "entry " << i;
  EXPECT_EQ(listed[9]->hits("/sub/u1"), 0u) << "no pass after the ninth exclusion";
  EXPECT_EQ(primary.hits("/sub/u1"), 0u);
}

TEST_F(SubscriptionFetch, AServerListEntryIsNamedSo) {
  const OneEntryAtATime one_at_a_time{state_};  // the primary is never asked beside it
  TestServer listed;
  save_bootstrap_endpoints(state_, {listed.base()}, std::nullopt);
  listed.on("GET", "/sub/u1", Reply::with(200, kConfig));
  // The outcome is a temporary here; it lives until the end of the full expression, long enough
  // for the helper's reference to be read.
  EXPECT_EQ(fetched(fetch_subscription(state_, primary.base(), "/sub/u1")).source_kind,
            SourceEndpointKind::server_list);
}

// One row of the status table: the answer the primary gives and the outcome it must lead to.
struct StatusCase {
  const char* name;
  int status;
  const char* body;
  std::optional<std::string> rejected;  // the message of a Rejected outcome; none: Unreachable
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure; without
// it the struct would be dumped as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to the existing fixture, so the rows run with the same
// server and recorder as the plain tests.
class FetchStatus : public SubscriptionFetch, public ::testing::WithParamInterface<StatusCase> {};

// Rejected needs both a status of 401, 403 or 404 and a message that is not blank. With either
// missing the outcome is Unreachable of kind Other, so the message of a 402 or 418 is dropped.
TEST_P(FetchStatus, RejectedOnlyWithAMessageOf401403404) {
  const auto& c = GetParam();
  primary.on("GET", "/sub/u1", Reply::with(c.status, c.body));
  const auto o = fetch_subscription(state_, primary.base(), "/sub/u1");
  if (c.rejected) {
    const auto* r = o.as<Outcome::Rejected>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->http, c.status);
    EXPECT_EQ(r->message, *c.rejected);
  } else {
    const auto* u = o.as<Outcome::Unreachable>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->kind, TransportErrorKind::Other);
  }
}

// Blanks decide only whether a message exists: three spaces count as none, while the text of
// NotFoundUntrimmed keeps its two spaces on both sides. The names become test name suffixes, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FetchStatus,
    ::testing::Values(StatusCase{"NotFoundUntrimmed", 404, R"({"error":{"message":"  链接已重置  "}})",
                                 "  链接已重置  "},
                      StatusCase{"Unauthorized", 401, R"({"error":{"message":"过期"}})", "过期"},
                      StatusCase{"Forbidden", 403, R"({"error":{"message":"封禁","code":"banned"}})", "封禁"},
                      StatusCase{"BlankMessage", 404, R"({"error":{"message":"   "}})", std::nullopt},
                      StatusCase{"NoMessage", 401, "nope", std::nullopt},
                      StatusCase{"PaymentRequired", 402, R"({"error":{"message":"欠费"}})", std::nullopt},
                      StatusCase{"NotModified", 304, "", std::nullopt},
                      StatusCase{"Teapot", 418, R"({"error":{"message":"x"}})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on the port, so here the kind is the connection failure itself and not the Other
// given for an unusable answer.
TEST_F(SubscriptionFetch, NoEntryAnswering) {
  const auto o =
      fetch_subscription(state_, "https://127.0.0.1:" + std::to_string(orla::test::refused_port()), "/sub/u1");
  const auto* u = o.as<Outcome::Unreachable>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->attempts, 1u);
  EXPECT_EQ(u->kind, TransportErrorKind::ConnectRefused);
}

// ---- the link choice and the command ----

constexpr const char* kStaleLink = "https://elsewhere.example/sub/tok_1?type=clash&lang=zh";

// Only the token and the query of the link are used: its host is ignored and both requests go to
// the primary. In the first, type=clash becomes type=singbox and lang=zh is kept. The 404 with a
// message then leads to a second fetch by user id, whose query holds nothing from the link.
TEST_F(SubscriptionFetch, AStaleLinkFallsBackToTheUserId) {
  primary.on("GET", "/sub/tok_1", Reply::with(404, R"({"error":{"message":"订阅链接已重置"}})"));
  primary.on("GET", "/sub/uuid-1", Reply::with(200, kConfig));
  const auto answer = fetch_subscription_command(state_, primary.base(), "uuid-1", kStaleLink);
  EXPECT_EQ(answer, json(kConfig).dump()) << "the body as one JSON string";
  const auto seen = primary.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/sub/tok_1");
  EXPECT_EQ(seen[0].query, "type=singbox&lang=zh");
  EXPECT_EQ(seen[1].path, "/sub/uuid-1");
  EXPECT_EQ(seen[1].query, "type=singbox");
}

// Once the fallback is taken its result is final, even a rejection: the caller gets the message of
// the 403, not that of the first 404.
TEST_F(SubscriptionFetch, TheFallbackAnswersWhateverTheUserIdGives) {
  primary.on("GET", "/sub/tok_1", Reply::with(404, R"({"error":{"message":"订阅链接已重置"}})"));
  primary.on("GET", "/sub/uuid-1", Reply::with(403, R"({"error":{"message":"账户已停用"}})"));
  const auto fetched = fetch_subscription_command(state_, primary.base(), "uuid-1", kStaleLink);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(), "账户已停用");
}

// One row: a link, the answer to whatever is requested, and the error text that must come out of a
// single fetch.
struct NoFallbackCase {
  const char* name;
  const char* link;
  int status;
  const char* body;
  std::string message;  // the error's user text
};

void PrintTo(const NoFallbackCase& c, std::ostream* os) { *os << c.name; }

class NoFallback : public SubscriptionFetch, public ::testing::WithParamInterface<NoFallbackCase> {};

// The fallback needs a 404 with a message and a link path that differs from the user id's own
// path. Each row breaks one of these conditions, so exactly one request may be seen.
TEST_P(NoFallback, OneFetch) {
  const auto& c = GetParam();
  // Answers on every path, so a second request under the user id would be counted too and fail the
  // test.
  primary.otherwise([&c](const orla::test::SeenRequest&) { return Reply::with(c.status, c.body); });
  const auto fetched = fetch_subscription_command(state_, primary.base(), "uuid-1", c.link);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(), c.message);
  EXPECT_EQ(primary.requests().size(), 1u);
}

// A 404 without a message is Unreachable and shows the general text; a 403 is rejected but is no
// 404; a link that already names /sub/uuid-1 would only repeat itself; a 402 is Unreachable in
// spite of its message.
INSTANTIATE_TEST_SUITE_P(Table, NoFallback,
                         ::testing::Values(NoFallbackCase{"NotFoundWithoutMessage", kStaleLink, 404, "",
                                                          unreachable_message()},
                                           NoFallbackCase{"ForbiddenWithMessage", kStaleLink, 403,
                                                          R"({"error":{"message":"封禁"}})", "封禁"},
                                           NoFallbackCase{"LinkIsTheUserIdPath", "https://h.example/sub/uuid-1", 404,
                                                          R"({"error":{"message":"无"}})", "无"},
                                           NoFallbackCase{"PaymentRequired", kStaleLink, 402,
                                                          R"({"error":{"message":"欠费"}})", unreachable_message()}),
                         [](const auto& info) { return std::string(info.param.name); });

// The page comes with status 200, yet the next entry's answer wins. No OneEntryAtATime is held, so
// the primary may be asked beside the listed entry, and only the listed entry's hits are checked.
TEST_F(SubscriptionFetch, AnHtmlPageOnTheFirstEntryMovesOnToTheNext) {
  TestServer listed;
  save_bootstrap_endpoints(state_, {listed.base()}, std::nullopt);
  listed.on("GET", "/sub/uuid-1", Reply::with(200, "<html>captive portal</html>").type("text/html; charset=utf-8"));
  primary.on("GET", "/sub/uuid-1", Reply::with(200, kConfig));
  EXPECT_EQ(fetch_subscription_command(state_, primary.base(), "uuid-1", std::nullopt), json(kConfig).dump());
  EXPECT_EQ(listed.hits("/sub/uuid-1"), 1u);
}

// The links are: none, empty, a path outside /sub/, a token with a dot, one with an escape, and
// one of 129 characters. Each goes straight to the user id. The server is shared by the loop, so 6
// hits out of 6 requests prove that no bad token was ever requested.
TEST_F(SubscriptionFetch, UnusableLinksFetchTheUserIdPathOnce) {
  primary.on("GET", "/sub/uuid-1", Reply::with(200, kConfig));
  for (const std::optional<std::string>& link :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("https://h/x/tok"),
        std::optional<std::string>("https://h/sub/a.b"), std::optional<std::string>("https://h/sub/a%41"),
        std::optional<std::string>("https://h/sub/" + std::string(129, 'a'))}) {
    EXPECT_EQ(fetch_subscription_command(state_, primary.base(), "uuid-1", link), json(kConfig).dump());
  }
  EXPECT_EQ(primary.hits("/sub/uuid-1"), 6u);
  EXPECT_EQ(primary.requests().size(), 6u);
}

TEST_F(SubscriptionFetch, TheBundledRuleSetsAreAnnounced) {
  const orla::test::TempDir dir;
  for (const char* name : {"geoip-cn.srs", "geosite-cn.srs", "notes.txt"}) std::ofstream(dir.path() / name) << "x";
  // The callback refers to the local directory, so it is cleared again below before the directory
  // goes out of scope.
  set_rulesets_dir_source(state_, [&dir] { return std::optional<fs::path>(dir.path()); });
  primary.on("GET", "/sub/u1", Reply::with(200, kConfig));
  (void)fetch_subscription(state_, primary.base(), "/sub/u1");
  set_rulesets_dir_source(state_, {});
  // The names come without their .srs ending and joined by commas; notes.txt is no rule set and is
  // left out.
  EXPECT_EQ(primary.requests().at(0).header("x-orla-bundled-rulesets"), "geoip-cn,geosite-cn");
}

}  // namespace
}  // namespace orla::api::test
