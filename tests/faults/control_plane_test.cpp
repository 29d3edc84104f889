// A control plane that misbehaves on the wire: a connection reset in the middle of the body, a body cut short
// under a longer announced length, a body that stops until the whole-request limit, a certificate nobody
// trusts, and a redirect from HTTPS to plain HTTP. Each request answers the error its command maps such a
// failure to, and nothing of a partial answer is kept: not the client configuration, not the bootstrap list,
// not the sticky base, not a revision of the measurement files.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/account.h"
#include "api/client.h"
#include "api/client_config.h"
#include "api/entries.h"
#include "api/errors.h"
#include "api/refresh_cache.h"
#include "api/state.h"
#include "api/subscription_fetch.h"
#include "faults/raw_server.h"
#include "n3/revision.h"
#include "support/test_server.h"
#include "util/files.h"
#include "util/settings.h"

namespace orla::faults {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Reply;

constexpr const char* kUser = "7d0c5a3e-1b2f-4c6d-9e8a-0f1e2d3c4b5a";
const std::string kLoginBody =
    R"({"access_token":"A","refresh_token":"R","expires_in":3600,"user_id":7,"email":"u@example.org",)"
    R"("bootstrap_endpoints":["https://partial.example"],"client_config":{"from":"partial"}})";
const std::string kConfigBody = R"({"from":"partial","bootstrap_endpoints":["https://partial.example"]})";
const std::string kSubscriptionBody = R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{}})";

enum class Fault { Truncated, Reset, Stall, WrongCertificate, RedirectToHttp };
enum class Call { RefreshConfig, SignIn, Subscription };

struct WireCase {
  std::string name;
  Fault fault;
  Call call;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

std::vector<WireCase> wire_cases() {
  const std::pair<const char*, Fault> faults[] = {{"Truncated", Fault::Truncated},
                                                  {"Reset", Fault::Reset},
                                                  {"Stall", Fault::Stall},
                                                  {"WrongCertificate", Fault::WrongCertificate},
                                                  {"RedirectToHttp", Fault::RedirectToHttp}};
  const std::pair<const char*, Call> calls[] = {
      {"RefreshConfig", Call::RefreshConfig}, {"SignIn", Call::SignIn}, {"Subscription", Call::Subscription}};
  std::vector<WireCase> out;
  for (const auto& [call_name, call] : calls) {
    for (const auto& [fault_name, fault] : faults)
      out.push_back({fmt::format("{}_{}", call_name, fault_name), fault, call});
  }
  return out;
}

// What a call answers: a result or the error as the interface gets it.
using Answer = tl::expected<std::string, std::string>;

struct Route {
  std::string method;
  std::string path;
  std::string body;
};

Route route_of(Call call) {
  switch (call) {
    case Call::RefreshConfig:
      return {"GET", "/api/v1/client/config", kConfigBody};
    case Call::SignIn:
      return {"POST", "/api/v1/auth/login", kLoginBody};
    case Call::Subscription:
      break;
  }
  return {"GET", std::string("/sub/") + kUser, kSubscriptionBody};
}

class ControlPlaneFaults : public testing::TestWithParam<WireCase> {
 protected:
  void SetUp() override {
    override_setting_for_test("ORLA_API_SEEDS", "");
    api_.config_revision_recorder = n3::record_config_revision;
    // What an earlier run kept, which a partial answer must not replace.
    api::ApiState earlier;
    api::apply_server_config(earlier, json{{"kept", true}});
  }
  void TearDown() override { clear_setting_overrides_for_test(); }

  api::RefreshCache renewals;

  Answer call(Call which, const std::string& base) {
    switch (which) {
      case Call::RefreshConfig: {
        const auto config = api::refresh_client_config(api_, base, "T");
        if (config.is_null()) return tl::unexpected(std::string("null"));
        return config.dump();
      }
      case Call::SignIn: {
        const auto& row = api::account_command("cmd_login");
        std::promise<api::CommandOutcome> answer;
        api::run_account_command(api_, renewals, row,
                                 {{"apiBase", base}, {"email", "u@example.org"}, {"password", "pw-secret"}},
                                 [&answer](api::CommandOutcome o) { answer.set_value(std::move(o)); });
        auto outcome = answer.get_future().get();
        if (!outcome) return tl::unexpected(api::account_error_value(row, outcome.error()));
        return std::move(*outcome);
      }
      case Call::Subscription:
        break;
    }
    // The text answer the command boundary makes of the failure.
    auto fetched = api::fetch_subscription_command(api_, base, kUser, std::nullopt);
    if (!fetched) return tl::unexpected(json(fetched.error().message()).dump());
    return std::move(*fetched);
  }

  // The error each call maps an unreadable answer to, and the one for an entry that does not answer.
  static std::string body_error_of(Call which) {
    switch (which) {
      case Call::RefreshConfig:
        return "null";
      case Call::SignIn:
        return api::command_error_value(api::CommandError{"login: parse", {}, {}, {}});
      case Call::Subscription:
        break;
    }
    return json(api::unreachable_message()).dump();
  }
  static std::string unreachable_of(Call which) {
    switch (which) {
      case Call::RefreshConfig:
        return "null";
      case Call::SignIn:
        return api::command_error_value(api::CommandError{api::unreachable_message(), {}, {}, {}});
      case Call::Subscription:
        break;
    }
    return json(api::unreachable_message()).dump();
  }

  // The data folder holds what it held before: the kept configuration alone.
  void expect_nothing_kept() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folders_.user_dir())) {
      if (entry.path().filename() != "install_id") names.push_back(entry.path().filename());  // the device id
    }
    EXPECT_EQ(names, std::vector<std::string>{"clientcfg.json"});
    EXPECT_EQ(files::read(folders_.user_dir() / "clientcfg.json"), R"({"kept":true})");
    EXPECT_EQ(api::sticky_base(api_), std::nullopt);
  }

  test::DataFolders folders_;
  api::ApiState api_;  // a fresh start: the kept configuration is read from its file
};

TEST_P(ControlPlaneFaults, AnswerTheMappedErrorAndKeepNothing) {
  const auto [name, fault, which] = GetParam();
  const Route route = route_of(which);
  Answer answer;
  switch (fault) {
    case Fault::Truncated:
    case Fault::Reset:
    case Fault::Stall: {
      const WireFault wire = fault == Fault::Truncated ? WireFault::Truncated
                             : fault == Fault::Reset   ? WireFault::Reset
                                                       : WireFault::Stall;
      RawServer server(wire, 200, "application/json", route.body);
      const auto started = std::chrono::steady_clock::now();
      answer = call(which, server.base());
      if (fault == Fault::Stall) {
        // Given up at the whole-request limit: not before it, and on the one connection, without a second
        // attempt that would wait for the limit again.
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, api::kWholeRequestTimeout - std::chrono::seconds(1));
        EXPECT_LT(took, 2 * api::kWholeRequestTimeout);
        EXPECT_EQ(server.connections(), 1);
      }
      EXPECT_GE(server.connections(), 1);
      EXPECT_EQ(answer, tl::unexpected(body_error_of(which)));
      break;
    }
    case Fault::WrongCertificate: {
      test::TestServer server(test::Tls::Untrusted);
      server.on(route.method, route.path, Reply::with(200, route.body));
      answer = call(which, server.base());
      EXPECT_EQ(server.hits(route.path), 0u) << "a request went out over a connection nobody vouched for";
      EXPECT_EQ(answer, tl::unexpected(unreachable_of(which)));
      break;
    }
    case Fault::RedirectToHttp: {
      test::TestServer plain(test::Tls::None);
      plain.on(route.method, route.path, Reply::with(200, route.body));
      test::TestServer server(test::Tls::Root1);
      server.on(route.method, route.path, Reply::with(307).header("Location", plain.base() + route.path));
      answer = call(which, server.base());
      EXPECT_EQ(server.hits(route.path), 1u);
      EXPECT_EQ(plain.requests().size(), 0u) << "the request was sent again in the clear";
      EXPECT_EQ(answer, tl::unexpected(unreachable_of(which)));
      break;
    }
  }
  expect_nothing_kept();
}

INSTANTIATE_TEST_SUITE_P(Table, ControlPlaneFaults, testing::ValuesIn(wire_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orla::faults
