// Requests over the entry endpoints: the GET race, the walk of other methods, the second pass, the sticky
// base, timeouts and deadlines. Timings are real (the behaviour is about seconds); passes that would take
// the full policy use a shortened policy through api_request_over_entries. No test bounds a time the machine's
// load can stretch: the pause before a second pass is recorded rather than timed, and where a limit must have
// cut a wait short, the bound lies far beyond that limit and far below the wait it cut.
#include "api/request.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "api/client.h"
#include "api/client_config.h"
#include "api/entries.h"
#include "api/errors.h"
#include "api/records.h"
#include "fixture.h"
#include "support/case_names.h"
#include "util/files.h"

namespace orla::api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ApiRequest req(std::string method, std::string base, std::string path) {
  ApiRequest r;
  r.method = std::move(method);
  r.base = std::move(base);
  r.path = std::move(path);
  return r;
}

// Where a test checks that a limit of a fraction of a second cut a wait short: a delay or timeout longer than
// any limit, so that only the client's whole-request limit would end the wait without the one under test, and
// a bound half that limit, which tells the two apart with room for a loaded machine.
constexpr auto kFarBeyond = 60s;
constexpr auto kCutShort = std::chrono::milliseconds(kWholeRequestTimeout) / 2;

// The pauses before second passes, recorded instead of slept (or given `during` to run) for the life of the
// object.
class SecondPassPauses {
 public:
  explicit SecondPassPauses(std::function<void()> during = {}) {
    set_second_pass_pause_for_test([this, during = std::move(during)](std::chrono::milliseconds pause) {
      {
        std::lock_guard lock(mutex_);
        taken_.push_back(pause);
      }
      if (during) during();
    });
  }
  ~SecondPassPauses() { set_second_pass_pause_for_test({}); }
  SecondPassPauses(const SecondPassPauses&) = delete;
  SecondPassPauses& operator=(const SecondPassPauses&) = delete;
  [[nodiscard]] std::vector<std::chrono::milliseconds> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> taken_;
};

std::string refused_base() { return "https://127.0.0.1:" + std::to_string(orla::test::refused_port()); }

Answered answered(RequestOutcome o) {
  EXPECT_TRUE(std::holds_alternative<Answered>(o));
  if (!std::holds_alternative<Answered>(o)) return {};
  return std::get<Answered>(std::move(o));
}

class Executor : public ApiTest {
 protected:
  Executor() { set_seeds({}); }
  std::optional<std::string> sticky_on_disk() {
    const auto bytes = files::read(user_dir() / "sticky.json");
    if (!bytes) return std::nullopt;
    const auto s = read_sticky_file(*bytes);
    return s ? std::optional<std::string>(s->base) : std::nullopt;
  }
};

TEST(Policy, FollowsTheMethod) {
  const auto get = policy_for("GET");
  EXPECT_EQ(get.attempt_timeout, 6s);
  EXPECT_EQ(get.last_attempt_timeout, 6s);
  EXPECT_EQ(get.stagger, 2s);
  EXPECT_EQ(get.overall_deadline, 20s);
  EXPECT_EQ(get.max_in_flight, 3u);
  EXPECT_TRUE(get.race);
  for (const char* m : {"POST", "DELETE"}) {
    const auto p = policy_for(m);
    EXPECT_EQ(p.attempt_timeout, 6s);
    EXPECT_EQ(p.last_attempt_timeout, 8s);
    EXPECT_EQ(p.stagger, 0s);
    EXPECT_EQ(p.overall_deadline, 60s);
    EXPECT_EQ(p.max_in_flight, 1u);
    EXPECT_FALSE(p.race);
  }
}

struct NextCase {
  std::string name;
  std::string method;
  std::uint16_t status;
  std::optional<std::string> content_type;
  bool next;
};
class TryNext : public ::testing::TestWithParam<NextCase> {};
TEST_P(TryNext, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(should_try_next_entry(c.method, c.status, c.content_type), c.next);
}
INSTANTIATE_TEST_SUITE_P(
    Table, TryNext,
    ::testing::Values(NextCase{"APostIsNeverRetried", "POST", 503, std::nullopt, false},
                      NextCase{"AGetAfterServiceUnavailable", "GET", 503, std::nullopt, true},
                      NextCase{"AGetAfterARateLimit", "GET", 429, std::nullopt, true},
                      NextCase{"AGetAfterTheLastServerError", "GET", 599, std::nullopt, true},
                      NextCase{"AGetThatSucceeded", "GET", 200, std::nullopt, false},
                      NextCase{"AGetWithAJsonNotFound", "GET", 404, "application/json", false},
                      NextCase{"AGetAnsweredWithAnHtmlPage", "GET", 200, "Text/HTML; charset=utf-8", true},
                      NextCase{"AGetWithAControlCharacterInItsType", "GET", 200, "text/html\x7f", false},
                      NextCase{"AGetWithANonAsciiType", "GET", 200, "text/html\xc3\xa9", false},
                      NextCase{"AGetWithATabBeforeAParameter", "GET", 200, "text/html;\tq=1", true},
                      NextCase{"ADeleteAnsweredWithAnHtmlPage", "DELETE", 200, "text/html", false}),
    orla::test::CaseName());

// GET: entry 1 answers 503 at once, entry 2 answers 200 at about 2.3 s.
TEST_F(Executor, RaceTakesTheLaterSuccessAndMakesItSticky) {
  TestServer first(Tls::Root1), second(Tls::Root2);
  first.on("GET", "/api/v1/plans", Reply::with(503, "busy"));
  second.on("GET", "/api/v1/plans", Reply::with(200, "[1]").head_after(300ms));
  save_bootstrap_endpoints(state_, {first.base(), second.base()}, std::nullopt);

  const auto started = Clock::now();
  const auto outcome = send_with_endpoint_choice(state_, req("GET", first.base(), "/api/v1/plans"), {}, {});
  const auto a = answered(outcome);
  EXPECT_EQ(a.response.status, 200);
  EXPECT_EQ(a.response.body, "[1]");
  EXPECT_EQ(a.entry, second.base());
  EXPECT_EQ(a.attempts, 2u);
  EXPECT_GE(Clock::now() - started, 2s);
  EXPECT_EQ(sticky_base(state_), second.base());
  EXPECT_EQ(sticky_on_disk(), second.base());

  // The next request starts with the sticky entry, whose answer ends the race before the first entry is asked.
  second.on("GET", "/api/v1/plans", Reply::with(200, "[2]"));
  EXPECT_EQ(entry_endpoints(state_, first.base()).front(), second.base());
  const OneEntryAtATime one_at_a_time{state_};
  const auto next = api_request(state_, req("GET", first.base(), "/api/v1/plans"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "[2]");
  EXPECT_EQ(first.hits("/api/v1/plans"), 1u);
}

TEST_F(Executor, GetAnsweredWithA5xxRunsASecondPassAfterOneAndAHalfSeconds) {
  TestServer server(Tls::Root1);
  std::atomic<int> calls{0};
  server.otherwise(
      [&](const orla::test::SeenRequest&) { return ++calls == 1 ? Reply::with(502, "down") : Reply::with(200, "up"); });
  const auto started = Clock::now();
  const auto a = answered(send_with_endpoint_choice(state_, req("GET", server.base(), "/x"), {}, {}));
  EXPECT_GE(Clock::now() - started, 1500ms);
  EXPECT_EQ(a.response.status, 200);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(Executor, AnUnreachableSecondPassKeepsTheFirstPassAnswer) {
  TestServer server(Tls::Root1);
  server.on("GET", "/x", Reply::with(429, "{}"));
  const SecondPassPauses pauses([&] { server.stop(); });  // the second pass finds nobody
  const auto outcome = send_with_endpoint_choice(state_, req("GET", server.base(), "/x"), {}, {});
  EXPECT_EQ(answered(outcome).response.status, 429);
  EXPECT_EQ(server.hits("/x"), 1u);
  EXPECT_EQ(pauses.taken(), std::vector<std::chrono::milliseconds>{kSecondPassDelay});
}

TEST_F(Executor, AnHtmlPageAloneIsReturnedWithoutSecondPassOrStickyChange) {
  TestServer server(Tls::Root1);
  server.on("GET", "/x", Reply::with(200, "<html></html>").type("text/html; charset=utf-8"));
  save_sticky_base(state_, "https://elsewhere.example");
  const SecondPassPauses pauses;
  const auto a = answered(send_with_endpoint_choice(state_, req("GET", server.base(), "/x"), {}, {}));
  EXPECT_EQ(pauses.taken(), std::vector<std::chrono::milliseconds>{});
  EXPECT_EQ(a.response.status, 200);
  EXPECT_EQ(server.hits("/x"), 1u);
  EXPECT_EQ(sticky_base(state_), "https://elsewhere.example");
}

TEST_F(Executor, AGet404EndsTheRaceAtOnceWithoutStickySave) {
  const OneEntryAtATime one_at_a_time{state_};  // the other entry is asked only if the 404 does not end the race
  TestServer server(Tls::Root1), other(Tls::Root1);
  server.on("GET", "/x", Reply::with(404, R"({"error":{"message":"no"}})"));
  save_bootstrap_endpoints(state_, {server.base(), other.base()}, std::nullopt);
  const auto a = answered(send_with_endpoint_choice(state_, req("GET", server.base(), "/x"), {}, {}));
  EXPECT_EQ(a.response.status, 404);
  EXPECT_EQ(a.attempts, 1u);
  EXPECT_EQ(other.hits("/x"), 0u);
  EXPECT_EQ(sticky_base(state_), std::nullopt);
}

TEST_F(Executor, PostWalksPastARefusalAndSavesTheAnsweringEntry) {
  TestServer server(Tls::Root1);
  server.on("POST", "/api/v1/auth/login", Reply::with(201, "{}"));
  const std::string down = refused_base();
  save_bootstrap_endpoints(state_, {down, server.base()}, std::nullopt);
  ApiRequest r = req("POST", down, "/api/v1/auth/login");
  r.body = nlohmann::json{{"email", "u@example.com"}};
  const auto a = answered(send_with_endpoint_choice(state_, r, {}, {}));
  EXPECT_EQ(a.response.status, 201);
  EXPECT_EQ(a.attempts, 2u);
  EXPECT_EQ(a.entry, server.base());
  EXPECT_EQ(sticky_base(state_), server.base());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"email":"u@example.com"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST_F(Executor, APostAnswered503ContactsNoOtherEntryAndMakesNoSecondPass) {
  TestServer server(Tls::Root1), other(Tls::Root1);
  server.on("POST", "/x", Reply::with(503));
  save_bootstrap_endpoints(state_, {server.base(), other.base()}, std::nullopt);
  const SecondPassPauses pauses;
  const auto a = answered(send_with_endpoint_choice(state_, req("POST", server.base(), "/x"), {}, {}));
  EXPECT_EQ(pauses.taken(), std::vector<std::chrono::milliseconds>{});
  EXPECT_EQ(a.response.status, 503);
  EXPECT_EQ(a.attempts, 1u);
  EXPECT_EQ(server.hits("/x"), 1u);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(sticky_base(state_), std::nullopt);
}

TEST_F(Executor, AllEntriesDownGiveTheUnreachableMessageAndForgetTheStickyBaseInMemory) {
  const std::string a = refused_base(), b = refused_base();
  save_bootstrap_endpoints(state_, {a, b}, std::nullopt);
  save_sticky_base(state_, b);
  ASSERT_EQ(sticky_on_disk(), b);
  const auto res = api_request(state_, req("POST", a, "/x"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), unreachable_message());
  EXPECT_EQ(sticky_base(state_), std::nullopt);
  EXPECT_EQ(sticky_on_disk(), b);

  const auto outcome = send_with_endpoint_choice(state_, req("DELETE", a, "/x"), {}, {});
  ASSERT_TRUE(std::holds_alternative<Unreachable>(outcome));
  EXPECT_EQ(std::get<Unreachable>(outcome).attempts, 2u);
  EXPECT_EQ(std::get<Unreachable>(outcome).kind, TransportErrorKind::ConnectRefused);
}

TEST_F(Executor, ExcludingEveryEntryIsUnreachableWithoutTouchingTheStickyBase) {
  const std::string a = refused_base();
  save_sticky_base(state_, a);
  const auto outcome = send_with_endpoint_choice(state_, req("GET", a, "/x"), {}, {a});
  ASSERT_TRUE(std::holds_alternative<Unreachable>(outcome));
  EXPECT_EQ(std::get<Unreachable>(outcome).attempts, 0u);
  EXPECT_EQ(std::get<Unreachable>(outcome).kind, TransportErrorKind::Other);
  EXPECT_EQ(sticky_base(state_), a);
}

TEST_F(Executor, ExtraHeadersGoWithEveryAttempt) {
  TestServer server(Tls::Root1);
  server.on("GET", "/sub/t", Reply::with(200, "{}"));
  const auto a =
      answered(send_with_endpoint_choice(state_, req("GET", server.base(), "/sub/t"),
                                         {{"x-orla-bundled-rulesets", "a,b"}, {"if-none-match", "\"r1\""}}, {}));
  EXPECT_EQ(a.response.status, 200);
  EXPECT_EQ(server.requests().at(0).header("x-orla-bundled-rulesets"), "a,b");
  EXPECT_EQ(server.requests().at(0).header("if-none-match"), "\"r1\"");
}

TEST_F(Executor, ACertificateOfNoTrustedRootFailsAsTls) {
  TestServer server(Tls::Untrusted);
  const auto outcome = send_with_endpoint_choice(state_, req("GET", server.base(), "/x"), {}, {});
  ASSERT_TRUE(std::holds_alternative<Unreachable>(outcome));
  EXPECT_EQ(std::get<Unreachable>(outcome).kind, TransportErrorKind::Tls);
  EXPECT_EQ(std::get<Unreachable>(outcome).attempts, 1u);
}

TEST_F(Executor, ATunnelEntryWithoutACoreFailsAtOnceAsConnectRefused) {
  const RequestPolicy fast{1s, 1s, 0ms, 5s, 1, false};
  const auto outcome = api_request_over_entries(state_, {"tunnel+https://127.0.0.1:1"}, fast, req("GET", "", "/x"), {});
  ASSERT_TRUE(std::holds_alternative<Unreachable>(outcome));
  EXPECT_EQ(std::get<Unreachable>(outcome).kind, TransportErrorKind::ConnectRefused);
}

TEST_F(Executor, AnEntryThatFormsNoUrlFailsAsOther) {
  const RequestPolicy fast{1s, 1s, 0ms, 5s, 1, false};
  const auto outcome = api_request_over_entries(state_, {"https://[::1"}, fast, req("GET", "", "/x"), {});
  ASSERT_TRUE(std::holds_alternative<Unreachable>(outcome));
  EXPECT_EQ(std::get<Unreachable>(outcome).kind, TransportErrorKind::Other);
}

// Shortened policies: the same rules, in fractions of a second.
TEST_F(Executor, AHeadAfterTheAttemptTimeoutIsAbandonedForTheNextEntry) {
  TestServer slow(Tls::Root1), fine(Tls::Root1);
  for (const char* m : {"GET", "POST"}) {
    slow.on(m, "/x", Reply::with(200, "slow").head_after(kFarBeyond));
    fine.on(m, "/x", Reply::with(200, "fine"));
  }
  // Only the first entry's own timeout is short: the last entry's and the pass's would wait for its head.
  const RequestPolicy one_at_a_time{400ms, kFarBeyond, 100ms, 2 * kFarBeyond, 1, true};
  const auto started = Clock::now();
  const auto a = answered(
      api_request_over_entries(state_, {slow.base(), fine.base()}, one_at_a_time, req("GET", slow.base(), "/x"), {}));
  EXPECT_LT(Clock::now() - started, kCutShort);
  EXPECT_EQ(a.entry, fine.base());
  EXPECT_EQ(a.response.body, "fine");
  EXPECT_EQ(a.attempts, 2u);

  const RequestPolicy walk{400ms, kFarBeyond, 0ms, 2 * kFarBeyond, 1, false};
  const auto walked = Clock::now();
  const auto w =
      answered(api_request_over_entries(state_, {slow.base(), fine.base()}, walk, req("POST", "", "/x"), {}));
  EXPECT_LT(Clock::now() - walked, kCutShort);
  EXPECT_EQ(w.entry, fine.base());
}

TEST_F(Executor, AHeadInTimeWithASlowBodyIsReadPastTheAttemptTimeout) {
  // The product's own head wait, which even a handshake on a loaded machine stays well inside. The body follows
  // once that wait has run out since the server saw the request, so surely after the attempt's wait ran out.
  const auto head_wait = policy_for("GET").attempt_timeout;
  TestServer server(Tls::Root1);
  server.on("GET", "/x", Reply::with(200, "the body").body_after(head_wait + 500ms));
  const RequestPolicy tight{head_wait, head_wait, 100ms, kFarBeyond, 3, true};
  const auto a = answered(api_request_over_entries(state_, {server.base()}, tight, req("GET", "", "/x"), {}));
  EXPECT_EQ(a.response.body, "the body");
  EXPECT_EQ(a.response.body_error, std::nullopt);
}

TEST_F(Executor, StalledEntriesNeverHoldAGetBeyondItsOverallDeadline) {
  TestServer a(Tls::Root1), b(Tls::Root1), c(Tls::Root1);
  for (auto* s : {&a, &b, &c}) s->on("GET", "/x", Reply::with(200).head_after(kFarBeyond));
  save_sticky_base(state_, a.base());
  // All three are launched long before the deadline, and each would wait far longer on its own.
  const RequestPolicy deadline{kFarBeyond, kFarBeyond, 100ms, 2s, 3, true};
  const auto started = Clock::now();
  const auto outcome =
      api_request_over_entries(state_, {a.base(), b.base(), c.base()}, deadline, req("GET", "", "/x"), {});
  EXPECT_GE(Clock::now() - started, 2s);
  EXPECT_LT(Clock::now() - started, kCutShort);
  ASSERT_TRUE(std::holds_alternative<Unreachable>(outcome));
  EXPECT_EQ(std::get<Unreachable>(outcome).attempts, 3u);
  EXPECT_EQ(std::get<Unreachable>(outcome).kind, TransportErrorKind::Timeout);
  EXPECT_EQ(sticky_base(state_), std::nullopt);
}

TEST_F(Executor, TheWalkLooksAtItsDeadlineOnlyBetweenAttempts) {
  TestServer b(Tls::Root1), c(Tls::Root1);
  b.on("POST", "/x", Reply::with(200).head_after(kFarBeyond));
  c.on("POST", "/x", Reply::with(200, "asked after the deadline"));
  // The first entry refuses at once, far inside the deadline. The second starts before the deadline and, stalled,
  // runs to its own timeout of twice the deadline (ample for a handshake on a loaded machine): the deadline
  // passes while it runs, so the third entry, which would answer, is never asked.
  const RequestPolicy walk{6s, 6s, 0ms, 3s, 1, false};
  const auto started = Clock::now();
  const auto outcome =
      api_request_over_entries(state_, {refused_base(), b.base(), c.base()}, walk, req("POST", "", "/x"), {});
  EXPECT_GE(Clock::now() - started, walk.attempt_timeout);  // not cut short at the deadline
  ASSERT_TRUE(std::holds_alternative<Unreachable>(outcome));
  EXPECT_EQ(std::get<Unreachable>(outcome).attempts, 3u);  // the list length
  EXPECT_EQ(std::get<Unreachable>(outcome).kind, TransportErrorKind::Timeout);
  EXPECT_EQ(b.hits("/x"), 1u);
  EXPECT_EQ(c.hits("/x"), 0u);
}

TEST_F(Executor, AFinalAnswerCancelsTheAttemptsStillInFlight) {
  TestServer stalled(Tls::Root1), fine(Tls::Root1);
  stalled.on("GET", "/x", Reply::with(200).head_after(kFarBeyond));
  fine.on("GET", "/x", Reply::with(200, "fine"));
  const RequestPolicy race{kFarBeyond, kFarBeyond, 200ms, 2 * kFarBeyond, 3, true};
  const auto started = Clock::now();
  const auto a =
      answered(api_request_over_entries(state_, {stalled.base(), fine.base()}, race, req("GET", "", "/x"), {}));
  EXPECT_LT(Clock::now() - started, kCutShort);  // the stalled attempt did not hold the pass
  EXPECT_EQ(a.entry, fine.base());
  EXPECT_EQ(a.attempts, 2u);
}

TEST_F(Executor, ARaceLaunchesAtMostThreeAtOnce) {
  // Four entries, no stagger; no attempt times out and the pass has no deadline to meet, so the order of events
  // alone decides. The second and third stall. The first answers 503 (held while the race goes on) once both
  // have been asked and a race without its cap has had a while to launch the fourth beside them; only that
  // answer frees a place for the fourth, whose answer ends the race.
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    bool second = false, third = false, fourth = false;
    bool first_answered = false;
    std::optional<bool> first_answered_when_fourth_asked;
  } seen;
  const auto note = [&seen](auto&& change) {
    {
      std::lock_guard lock(seen.mutex);
      change();
    }
    seen.cv.notify_all();
  };
  TestServer first(Tls::Root1), second(Tls::Root1), third(Tls::Root1), fourth(Tls::Root1);
  first.otherwise([&](const orla::test::SeenRequest&) {
    std::unique_lock lock(seen.mutex);
    seen.cv.wait_for(lock, kFarBeyond, [&] { return (seen.second && seen.third) || seen.fourth; });
    seen.cv.wait_for(lock, 1s, [&] { return seen.fourth; });  // a race without its cap shows here
    seen.first_answered = true;
    return Reply::with(503, "busy");
  });
  for (auto [server, flag] : {std::pair{&second, &seen.second}, std::pair{&third, &seen.third}}) {
    server->otherwise([&note, flag](const orla::test::SeenRequest&) {
      note([flag] { *flag = true; });
      return Reply::with(200, "stalled").head_after(kFarBeyond);
    });
  }
  fourth.otherwise([&](const orla::test::SeenRequest&) {
    note([&] {
      seen.fourth = true;
      seen.first_answered_when_fourth_asked = seen.first_answered;
    });
    return Reply::with(200, "fourth");
  });
  const RequestPolicy race{kFarBeyond, kFarBeyond, 0ms, 2 * kFarBeyond, 3, true};
  const auto a = answered(api_request_over_entries(state_, {first.base(), second.base(), third.base(), fourth.base()},
                                                   race, req("GET", "", "/x"), {}));
  EXPECT_EQ(a.entry, fourth.base());
  EXPECT_EQ(a.response.body, "fourth");
  EXPECT_EQ(a.attempts, 4u);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.first_answered_when_fourth_asked, true) << "the fourth was launched beside three in flight";
}

TEST_F(Executor, ARaceWaitsOneStaggerBetweenLaunches) {
  // The first two stall, the third answers at once. A launch never comes sooner than a stagger after the one
  // before, however fast the handshakes: the third is asked no sooner than two staggers after the start. The
  // stagger is the product's own, longer than a handshake takes, so launches without it show.
  TestServer first(Tls::Root1), second(Tls::Root1), third(Tls::Root1);
  std::mutex mutex;
  std::optional<Clock::time_point> second_asked, third_asked;
  for (auto [server, asked] : {std::pair{&first, static_cast<std::optional<Clock::time_point>*>(nullptr)},
                               std::pair{&second, &second_asked}, std::pair{&third, &third_asked}}) {
    server->otherwise([&mutex, asked, answers = server == &third](const orla::test::SeenRequest&) {
      if (asked != nullptr) {
        std::lock_guard lock(mutex);
        *asked = Clock::now();
      }
      return answers ? Reply::with(200, "third") : Reply::with(200, "stalled").head_after(kFarBeyond);
    });
  }
  const RequestPolicy race{kFarBeyond, kFarBeyond, policy_for("GET").stagger, 2 * kFarBeyond, 3, true};
  const auto started = Clock::now();
  const auto a = answered(
      api_request_over_entries(state_, {first.base(), second.base(), third.base()}, race, req("GET", "", "/x"), {}));
  EXPECT_EQ(a.entry, third.base());
  EXPECT_EQ(a.attempts, 3u);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(second_asked && third_asked);
  EXPECT_GE(*second_asked - started, race.stagger);
  EXPECT_GE(*third_asked - started, 2 * race.stagger);
}

}  // namespace
}  // namespace orla::api::test
