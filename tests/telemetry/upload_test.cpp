// The telemetry upload commands against a loopback control plane: the flush of the local queue (what it
// sends, what it removes, what survives a failure or a push during the upload) and the paywall events.
#include "telemetry/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>

#include "api/errors.h"
#include "api/fixture.h"
#include "api/refresh_cache.h"
#include "app/command_table.h"
#include "app/dispatch.h"
#include "app/fake_host.h"
#include "secrets/secrets.h"
#include "singbox/core.h"
#include "telemetry/queue.h"
#include "tray/tray.h"
#include "util/files.h"

namespace orla::telemetry {
namespace {

using nlohmann::json;
using test::Reply;
using test::TestServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds an event with fixed contents, so two calls with the same at and kind compare equal and at
// serves as the event's identity in the tests. The kind picks which optional fields are filled:
// "config_refresh" gets the refresh pair, any other kind the connection pair. The rest stay unset.
Event queued(std::uint64_t at, std::string kind = "connect_outcome") {
  Event e;
  e.kind = std::move(kind);
  e.at = at;
  e.client_version = "0.5.26";
  e.platform = "linux";
  if (e.kind == "config_refresh") {
    e.refresh_outcome = "pending_saved";
    e.refresh_reason = "connected";
  } else {
    e.connection_source = "LIVE_CONFIG";
    e.endpoint_attempt_count = 2;
  }
  return e;
}

// The queue functions take no object, so their state is shared by the whole process. It is reset
// before and after each test, so events left in memory by one test cannot turn up in the next.
class EventUpload : public api::test::ApiTest {
 protected:
  EventUpload() { reset_telemetry_queue_for_test(); }
  ~EventUpload() override { reset_telemetry_queue_for_test(); }

  [[nodiscard]] std::filesystem::path file() const { return user_dir() / "telemetry.json"; }
  // Returns copies of the requests seen on the events path only. Tests that must prove nothing at
  // all was sent look at service.requests() instead.
  [[nodiscard]] std::vector<test::SeenRequest> uploads() const {
    std::vector<test::SeenRequest> out;
    for (auto& r : service.requests()) {
      if (r.path == kEventsPath) out.push_back(r);
    }
    return out;
  }
  // Runs a command through the command table, as the interface calls it.
  app::Answer call(std::string name, json args) {
    // Each call gets its own host and dispatcher and shares only the table, which lets two threads
    // call at once.
    testing::FakeHost host;
    app::Dispatcher dispatcher(host, table_);
    auto answer = host.call(dispatcher, std::move(name), std::move(args));
    EXPECT_TRUE(answer);
    // A missing answer has already failed the expectation above; the default value lets the caller
    // go on without reading an empty result.
    return answer.value_or(app::Answer{});
  }
  app::Answer flush(const std::string& token = "tok") {
    return call("cmd_telemetry_flush", {{"apiBase", service.base()}, {"accessToken", token}});
  }
  // Stage and source are json rather than strings so that a test can pass nullptr and send the
  // argument as null.
  app::Answer client_event(const std::string& kind, json stage, json source, const std::string& token = "tok") {
    return call("cmd_client_event", {{"apiBase", service.base()},
                                     {"accessToken", token},
                                     {"kind", kind},
                                     {"stage", std::move(stage)},
                                     {"connectionSource", std::move(source)}});
  }

  TestServer service;
  singbox::Core core_;
  api::RefreshCache renewals_;
  tray::Tray tray_;
  secrets::SecretsCache secrets_;
  // The rows over this test's client.
  const std::vector<app::Command> table_ = app::build_command_table(core_, state_, renewals_, tray_, secrets_);
};

// With no events the token makes no difference: the answer is the count 0 and no request goes out
// on any path.
TEST_F(EventUpload, AnEmptyQueueSendsNothing) {
  for (const char* token : {"tok", ""}) {
    const auto answer = flush(token);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "0");
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(EventUpload, AFlushSendsTheQueueInUploadFormAndEmptiesIt) {
  // Mixed kinds, so both sets of optional fields pass through the upload form.
  const std::vector<Event> events = {queued(1), queued(2, "config_refresh"), queued(3)};
  save_telemetry_queue(events);
  service.on("POST", std::string(kEventsPath), Reply::with(200, R"({"accepted":3})"));

  const auto answer = flush();
  EXPECT_TRUE(answer.ok);
  // The answer is the number of events sent, as JSON text.
  EXPECT_EQ(answer.json, "3");
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  json expected_events = json::array();
  for (const auto& e : events) expected_events.push_back(event_to_json_value(e));
  // Byte for byte: every object of the body has its keys in sorted order.
  EXPECT_EQ(sent[0].body, json({{"events", expected_events}}).dump());
  // Fixes the start of the text itself: "at" sorts first, and a field the event never set is
  // written as null rather than left out.
  EXPECT_THAT(sent[0].body, ::testing::StartsWith(R"({"events":[{"at":1,"candidate_rejected":null,)"));
  // After a flush the file holds an empty list; it is not deleted.
  EXPECT_EQ(files::read(file()), "[]");
  EXPECT_TRUE(load_telemetry_queue().empty());
}

TEST_F(EventUpload, AFailedFlushLeavesTheQueueAsItWas) {
  save_telemetry_queue({queued(1), queued(2), queued(3)});
  // The file is compared by its bytes, so even a rewrite of the same events in another form would
  // fail the test.
  const auto before = files::read(file());
  // For status 500 the body "oops" is ignored and the unreachable message is answered, unlike the
  // 422 case further down, where a plain body becomes the text.
  service.on("POST", std::string(kEventsPath), Reply::with(500, "oops"));

  const auto answer = flush();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, json(api::unreachable_message()).dump());
  EXPECT_EQ(files::read(file()), before);
  EXPECT_EQ(load_telemetry_queue().size(), 3u);
}

TEST_F(EventUpload, AnEventPushedDuringTheUploadStaysQueued) {
  save_telemetry_queue({queued(1), queued(2)});
  // The handler runs after the flush has read the queue and before it sees the reply. A flush that
  // simply cleared the queue on success would lose event 99 here; it has to remove only what it
  // sent.
  service.otherwise([](const test::SeenRequest&) {
    push_telemetry_event(queued(99));  // a connect ends while the upload is on its way
    return Reply::with(200, "{}");
  });
  const auto answer = flush();
  // Two events were sent, so the answer is 2 although three were queued at some moment. The reply
  // "{}" carries no count, so the number comes from the client's side.
  EXPECT_EQ(answer.json, "2");
  EXPECT_THAT(load_telemetry_queue(), ElementsAre(queued(99)));
  // The file has to agree with memory, or the event would be lost or sent again after a restart.
  EXPECT_EQ(files::read(file()), write_event_list({queued(99)}));
}

TEST_F(EventUpload, TwoFlushesAtOnceRemoveEachEventOnce) {
  save_telemetry_queue({queued(1), queued(2)});
  // Neither reply leaves until both requests have arrived, so both flushes have read the queue
  // before either removes anything. If flushes waited for each other, the first would block here
  // for good.
  std::latch both_sent(2);
  service.otherwise([&both_sent](const test::SeenRequest&) {
    both_sent.arrive_and_wait();  // both uploads carry the same two events
    return Reply::with(200, "{}");
  });
  std::thread other([this] { EXPECT_TRUE(flush().ok); });
  EXPECT_TRUE(flush().ok);
  other.join();
  // Pushed after both removals have finished. Finding exactly this event shows that events 1 and 2
  // are gone and that the second removal, which had nothing left to take, does not swallow a later
  // event.
  push_telemetry_event(queued(3));
  EXPECT_THAT(load_telemetry_queue(), ElementsAre(queued(3)));
}

// A flush does not need a token, whereas a client event with an empty token is dropped. The 204
// reply has no body, and the answer is still the count of events sent.
TEST_F(EventUpload, AnEmptyTokenStillFlushes) {
  save_telemetry_queue({queued(1)});
  service.on("POST", std::string(kEventsPath), Reply::with(204));
  EXPECT_EQ(flush("").json, "1");
  ASSERT_EQ(uploads().size(), 1u);
  // Only the prefix is compared, so it does not matter whether the blank after it survives header
  // parsing.
  EXPECT_THAT(uploads()[0].header("authorization"), ::testing::StartsWith("Bearer"));
}

// One failing reply and the message both commands must give for it. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores; text is the message before it
// is quoted as JSON.
struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  std::string text;
};

class ErrorAnswer : public EventUpload, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorAnswer, BothCommandsAnswerThePlainText) {
  service.on("POST", std::string(kEventsPath), Reply::with(GetParam().status, GetParam().body));
  // The flush needs an event to send: on an empty queue it would answer 0 without reaching the
  // server, and the error would never be seen.
  save_telemetry_queue({queued(1)});
  const auto flushed = flush();
  EXPECT_FALSE(flushed.ok);
  EXPECT_EQ(flushed.json, json(GetParam().text).dump());
  const auto sent = client_event("paywall_buy", "expired", "connect_tap");
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.json, json(GetParam().text).dump());
}

// The four ways the text is chosen: an empty body gives the general failure text, a JSON body
// gives its error.message, a plain body is used with its outer whitespace trimmed, and an HTML
// page is replaced by the unreachable message.
INSTANTIATE_TEST_SUITE_P(Answers, ErrorAnswer,
                         ::testing::Values(ErrorCase{"BadRequestEmpty", 400, "", "上报失败"},
                                           ErrorCase{"ServiceMessage", 401,
                                                     R"({"error":{"message":"登录已过期","code":"x"}})", "登录已过期"},
                                           ErrorCase{"PlainBody", 422, "  bad events \n", "bad events"},
                                           ErrorCase{"HtmlPage", 403, "<html>blocked</html>",
                                                     api::unreachable_message()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on the refused port, so the request fails without any status. The message is the
// same as for a 500, and the event stays queued for a later flush.
TEST_F(EventUpload, NoServiceAnswersTheUnreachableMessage) {
  save_telemetry_queue({queued(1)});
  const auto answer =
      call("cmd_telemetry_flush",
           {{"apiBase", "https://127.0.0.1:" + std::to_string(test::refused_port())}, {"accessToken", "tok"}});
  EXPECT_EQ(answer.json, json(api::unreachable_message()).dump());
  EXPECT_EQ(load_telemetry_queue().size(), 1u);
}

TEST_F(EventUpload, AClientEventIsSentAtOnceAndNeverQueued) {
  service.on("POST", std::string(kEventsPath), Reply::with(200, "{}"));
  const auto answer = client_event("paywall_shown", "trial_ended", "app_open");
  EXPECT_TRUE(answer.ok);
  // Success carries no value here, unlike the flush, which answers a count.
  EXPECT_EQ(answer.json, "null");
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const auto body = json::parse(sent[0].body);
  ASSERT_EQ(body["events"].size(), 1u);
  auto event = body["events"][0];
  // The time comes from the clock, so it is only checked against a lower bound and then erased.
  // The rest is compared as a whole, which also fails on an extra key.
  EXPECT_GT(event["at"].get<std::uint64_t>(), 1'600'000'000u);
  event.erase("at");
  EXPECT_EQ(event, json({{"client_version", "0.5.26"},
                         {"connection_source", "app_open"},
                         {"kind", "paywall_shown"},
                         {"platform", "linux"},
                         {"stage", "trial_ended"}}));
  EXPECT_TRUE(load_telemetry_queue().empty());
}

// The kind is checked before the token: with an empty token a known kind would answer success, but
// this one still fails. The match is case-sensitive, as the capital P is all that sets it apart
// from "paywall_shown".
TEST_F(EventUpload, UnknownKindsFailBeforeAnythingElse) {
  for (const std::string token : {"tok", ""}) {
    const auto answer = client_event("Paywall_shown", nullptr, nullptr, token);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json("unknown event kind: Paywall_shown").dump());
  }
  EXPECT_TRUE(service.requests().empty());
}

// The kind is a known one, so only the empty token stops the event. That counts as success, not as
// an error for the interface to show.
TEST_F(EventUpload, AnEmptyTokenSendsNoClientEvent) {
  const auto answer = client_event("renewal_banner_click", nullptr, "banner", "");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  EXPECT_TRUE(service.requests().empty());
}

struct LabelCase {
  const char* name;
  json value;  // the argument as the interface sends it (null: absent)
  json sent;
};

class Label : public EventUpload, public ::testing::WithParamInterface<LabelCase> {};

// The same value goes into both fields, so one case checks that stage and source are treated
// alike.
TEST_P(Label, StageAndSourceFollowTheLabelRule) {
  service.on("POST", std::string(kEventsPath), Reply::with(200, "{}"));
  EXPECT_TRUE(client_event("paywall_dismiss", GetParam().value, GetParam().value).ok);
  ASSERT_EQ(uploads().size(), 1u) << "the event is sent whatever its labels";
  const auto event = json::parse(uploads()[0].body)["events"][0];
  // The event is const, and reading a const object needs the key to exist. A rejected label is
  // therefore expected as an explicit null, not as a missing key.
  EXPECT_EQ(event["stage"], GetParam().sent);
  EXPECT_EQ(event["connection_source"], GetParam().sent);
}

// A label passes up to 40 bytes of lower-case letters, digits and underscores. A rejected one
// becomes null as a whole; it is not shortened or cleaned up, as the 41-byte case shows. The
// non-ASCII value is only six bytes long, so it fails on its characters, not its length.
INSTANTIATE_TEST_SUITE_P(
    Values, Label,
    ::testing::Values(LabelCase{"FortyBytes", std::string(40, 'a'), std::string(40, 'a')},
                      LabelCase{"FortyOneBytes", std::string(41, 'a'), nullptr},
                      LabelCase{"DigitsAndUnderscore", "traffic_exhausted_2", "traffic_exhausted_2"},
                      LabelCase{"Empty", "", nullptr}, LabelCase{"UpperCase", "Expired", nullptr},
                      LabelCase{"Hyphen", "trial-ended", nullptr}, LabelCase{"Blank", "trial ended", nullptr},
                      LabelCase{"NonAscii", "\xe8\xaf\x95\xe7\x94\xa8", nullptr},
                      LabelCase{"Absent", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the rule directly at its edges: one character is enough, digits alone are enough, and an
// absent label does not pass.
TEST(LabelRule, Bounds) {
  EXPECT_TRUE(passes_label_rule("a"));
  EXPECT_FALSE(passes_label_rule(std::nullopt));
  EXPECT_TRUE(passes_label_rule(std::string(40, '9')));
  EXPECT_FALSE(passes_label_rule(std::string(41, '9')));
}

}  // namespace
}  // namespace orla::telemetry
