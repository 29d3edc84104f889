// The account, subscription and line-role rows through the dispatcher: answers as the interface receives
// them, renewals that wait without holding the command pool, and the revision store the fetch fills.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api/fixture.h"
#include "api/refresh_cache.h"
#include "api/state.h"
#include "app/command_table.h"
#include "app/dispatch.h"
#include "app/fake_host.h"
#include "n3/revision.h"
#include "secrets/secrets.h"
#include "singbox/core.h"
#include "support/eventually.h"
#include "tray/tray.h"
#include "util/files.h"

namespace orla::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orla::test::Reply;
using orla::test::TestServer;

// Members are built in the order they are declared, so the table is made from finished services
// and the dispatcher from a finished host and table. They go in reverse order: the server first,
// the host last.
class AccountCommands : public api::test::ApiTest {
 protected:
  // The table already exists when this body runs. The recorder is therefore set on an api_state
  // that has been passed to the rows, and it has to be in place before a test fetches a
  // subscription.
  AccountCommands() {
    set_seeds({});
    api_state.config_revision_recorder = n3::record_config_revision;  // as the program's start-up does
  }

  // A name that matches no row fails the test but does not stop it. The caller then gets a default
  // Answer, so its own checks still run and report.
  Answer call(const std::string& name, json args) {
    auto a = host.call(dispatcher, name, std::move(args));
    EXPECT_TRUE(a) << name;
    return a.value_or(Answer{});
  }

  testing::FakeHost host;
  singbox::Core core;
  api::ApiState api_state;
  api::RefreshCache renewals;
  tray::Tray tray;
  secrets::SecretsCache secrets_cache;
  const std::vector<Command> table = build_command_table(core, api_state, renewals, tray, secrets_cache);
  Dispatcher dispatcher{host, table};
  TestServer server;
};

const std::string kConfig = R"({"outbounds":[{"type":"vless","tag":"香港 01","server":"127.0.0.1","server_port":443},)"
                            R"({"type":"trojan","tag":"B","server":"127.0.0.1","server_port":443}]})";

TEST_F(AccountCommands, ASubscriptionWithLineRolesFeedsTheLineRoleCommand) {
  // The roles header gives 1c235509 the role ai and df7e70e5 the role game. The answer expected
  // below ties the first to 香港 01 and the second to B.
  server.on("GET", "/sub/uuid-1",
            Reply::with(200, kConfig)
                .header("x-orla-line-roles", "1;1c235509=ai,df7e70e5=game")
                .header("x-orla-path-map", "1;1c235509:p-hk"));
  // With a null subUrl the request goes to /sub/ plus the user's id on the API base, which is the
  // path served above.
  const auto fetched =
      call("cmd_fetch_subscription", {{"apiBase", server.base()}, {"userUuid", "uuid-1"}, {"subUrl", nullptr}});
  ASSERT_TRUE(fetched.ok) << fetched.json;
  EXPECT_EQ(fetched.json, json(kConfig).dump());
  // The answer is the body as one JSON string. Parsing it gives back the exact text the page would
  // hold, and that text is what gets hashed.
  const auto body = json::parse(fetched.json).get<std::string>();

  const auto stored = n3::read_revision_store(files::read(user_dir() / "n3-revisions.json").value_or(""));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->revisions.contains(n3::config_revision_hash(body)));

  const auto roles = call("cmd_n3_line_roles", {{"configJson", body}});
  ASSERT_TRUE(roles.ok);
  EXPECT_EQ(json::parse(roles.json), json::parse(R"({"香港 01":"ai","B":"game"})"));
  // One added newline changes the hash, so no stored revision matches. The command answers an
  // empty object for that, not an error.
  EXPECT_EQ(call("cmd_n3_line_roles", {{"configJson", body + "\n"}}).json, "{}");
}

TEST_F(AccountCommands, AnswersAreTheRecordsAndErrorValuesAsWritten) {
  server.on("POST", "/api/v1/auth/login",
            Reply::with(401, R"({"error":{"message":"需要两步验证码","code":"totp_required"}})"));
  const auto refused = call("cmd_login", {{"apiBase", server.base()}, {"email", "e"}, {"password", "p"}});
  EXPECT_FALSE(refused.ok);
  // Compared as text, so the field order counts too. The status comes from the HTTP reply, and
  // device_limit is written as null although the server sent none.
  EXPECT_EQ(refused.json, R"({"message":"需要两步验证码","code":"totp_required","status":401,"device_limit":null})");
  server.on("POST", "/api/v1/auth/register", Reply::with(200, R"({"user_id":3,"need_email_verified":true})"));
  EXPECT_EQ(call("cmd_register", {{"apiBase", server.base()}, {"email", "e"}, {"password", "p"}}).json,
            R"({"user_id":3,"need_email_verified":true})");
  server.on("GET", "/api/v1/client/config", Reply::with(500, ""));
  const auto config = call("cmd_refresh_client_config", {{"apiBase", server.base()}, {"accessToken", "  tok  "}});
  // A server failure here is not a command failure: the 500 becomes a successful null answer.
  EXPECT_TRUE(config.ok);
  EXPECT_EQ(config.json, "null");
  // The blanks around the token are dropped before it goes into the header.
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok");
}

// Many renewals queued behind a slow one hold no pool thread: another task command still answers at once.
TEST_F(AccountCommands, WaitingRenewalsDoNotStarveTheCommandPool) {
  // The delay keeps the renewal in flight for 1.5 seconds, which is the time the plans request has
  // to overtake it.
  server.on("POST", "/api/v1/auth/refresh",
            Reply::with(200, R"({"access_token":"A","refresh_token":"R1","expires_in":60})").head_after(1500ms));
  server.on("GET", "/api/v1/plans", Reply::with(200, R"({"items":[]})"));

  constexpr int kRenewals = 200;  // far more than the pool has threads
  std::mutex mutex;
  std::vector<Answer> renewals;
  std::optional<Answer> plans;
  std::size_t renewals_before_plans = 0;
  // ASSERT_TRUE returns from this lambda only, so a refused call is reported and the test goes on.
  auto invoke = [&](const std::string& name, json args, std::function<void(Answer)> on_answer) {
    ASSERT_TRUE(dispatcher.invoke(Call{name, std::move(args), "main", std::move(on_answer)}));
  };
  for (int i = 0; i < kRenewals; ++i) {
    invoke("cmd_refresh", {{"apiBase", server.base()}, {"refreshToken", "R0"}}, [&](Answer a) {
      std::lock_guard lock(mutex);
      renewals.push_back(std::move(a));
    });
  }
  // Ask for the plans only once a renewal has reached the server. Before that, an early plans
  // answer would prove nothing about waiting renewals.
  ASSERT_TRUE(orla::test::eventually([&] { return server.hits("/api/v1/auth/refresh") > 0; }));
  invoke("cmd_fetch_plans", {{"apiBase", server.base()}}, [&](Answer a) {
    std::lock_guard lock(mutex);
    renewals_before_plans = renewals.size();
    plans = std::move(a);
  });
  // Answers come back through the main thread: run it until every call is answered.
  ASSERT_TRUE(orla::test::eventually(
      [&] {
        // The posted callbacks lock the same mutex, so they have to run before it is taken here.
        // The other way round this thread would block on itself.
        host.run_posted();
        std::lock_guard lock(mutex);
        return plans && renewals.size() == kRenewals;
      },
      60s))
      << "not every call was answered";
  EXPECT_EQ(renewals_before_plans, 0u) << "the plans answered while the renewal was still in flight";
  EXPECT_EQ(plans->json, R"({"items":[]})");
  // All 200 calls carry the token R0 and share one request, and each of them gets that request's
  // token pair.
  EXPECT_EQ(server.hits("/api/v1/auth/refresh"), 1u);
  for (const auto& r : renewals) EXPECT_EQ(r.json, R"({"access_token":"A","refresh_token":"R1","expires_in":60})");
}

}  // namespace
}  // namespace orla::app
