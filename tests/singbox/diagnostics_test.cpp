// The diagnostics commands: through the stand-in core to loopback servers, with the core stopped, a TCP
// connect to a listener and to a closed port, and the control-plane ping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client_config.h"
#include "api/state.h"
#include "singbox/core.h"
#include "singbox/diagnostics.h"
#include "support/environment.h"
#include "support/test_server.h"
#include "util/settings.h"

namespace orla::singbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

// The data folders and the in-memory desktop proxy settings, set before anything reads them.
struct Environment {
  test::DataFolders folders;
  Environment() { test::use_memory_desktop_proxy(); }
};

// The function-local static is built on the first call and kept until the program ends, so every
// caller shares one set of folders.
const Environment& env() {
  static Environment e;
  return e;
}
// The comma operator runs env() for its side effects and then yields true. The flag reads false
// until that has happened, so asserting on it proves that the environment was set up first.
const bool kEnvironmentReady = (env(), true);

// The expected value is an array of address and location, or null when the page gives no address.
// The name becomes part of the gtest name, so it must be unique and hold only letters, digits and
// underscores.
struct TraceCase {
  const char* name;
  const char* page;
  json expected;
};

class TracePage : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TracePage, ReadsTheLastAddressAndLocationLines) { EXPECT_EQ(parse_trace(GetParam().page), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TracePage,
    ::testing::Values(TraceCase{"both", "fl=1\nip=203.0.113.5\nts=1\nloc=NL\n", json::array({"203.0.113.5", "NL"})},
                      TraceCase{"blanks_no_loc", "ip=  203.0.113.5 \r\nh=x\r\n", json::array({"203.0.113.5", ""})},
                      TraceCase{"second_ip_wins", "ip=1.1.1.1\nip=2.2.2.2\nloc=DE", json::array({"2.2.2.2", "DE"})},
                      TraceCase{"no_ip", "loc=NL\nvisit_scheme=https\n", json(nullptr)},
                      TraceCase{"blank_ip", "ip=   \nloc=NL\n", json(nullptr)},
                      TraceCase{"prefix_must_start_the_line", " ip=1.1.1.1\nxip=2.2.2.2\n", json(nullptr)}),
    [](const auto& info) { return std::string(info.param.name); });

// The dumped text is compared so that key order counts. The second record is the telling one: ok,
// status, latency_ms is not alphabetical, so an object that sorts its keys would fail here.
TEST(DiagnosticsRecords, FieldsKeepTheirOrderAndAnAbsentReasonIsLeftOut) {
  EXPECT_EQ(TestProxyResult({204, 12, true, std::nullopt, true}).to_json().dump(),
            R"({"code":204,"latency_ms":12,"ok":true,"singbox_alive":true})");
  EXPECT_EQ(TestProxyResult({0, 0, false, "x", false}).to_json().dump(),
            R"({"code":0,"latency_ms":0,"ok":false,"reason":"x","singbox_alive":false})");
  EXPECT_EQ(ProbeSiteResult({true, 404, 3, std::nullopt}).to_json().dump(),
            R"({"ok":true,"status":404,"latency_ms":3})");
  EXPECT_EQ(ProbeSiteResult({false, 0, 8000, "连接失败"}).to_json().dump(),
            R"({"ok":false,"status":0,"latency_ms":8000,"reason":"连接失败"})");
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEnvironmentReady);
    ASSERT_TRUE(fs::exists(test::standin_core())) << "the stand-in core is built as <bin>/sing-box";
    test::use_standin_core(env().folders.path());
    test::serve_egress_probe(site_);
    site_.on("GET", "/missing", test::Reply::with(404, "no such page"));
    // The page is served with status 500 on purpose: the address and location must be read from
    // the body all the same. The blanks around the address check the trimming over a real request.
    site_.on("GET", "/cdn-cgi/trace", test::Reply::with(500, "fl=1\nip= 198.51.100.7 \nloc=SG\n").type("text/plain"));
    override_setting_for_test("ORLA_EXIT_IP_TRACE_URL", site_.base() + "/cdn-cgi/trace");
  }
  // The core, the pause hook and the setting overrides belong to the process and not to the
  // fixture, so what one test leaves behind would reach the next. Stopping must also succeed when
  // the test has already stopped the core itself.
  void TearDown() override {
    EXPECT_TRUE(process_core().stop_singbox());
    set_test_proxy_pause_for_test({});
    clear_setting_overrides_for_test();
  }

  // The route ends at the selector, its default is nodeA, and nodeA's server is the loopback test
  // server. In these nested lists nlohmann::json makes an object where every element is a pair led
  // by a string, and an array otherwise.
  std::string server_config() const {
    return json{
        {"outbounds",
         {{{"type", "selector"}, {"tag", "select"}, {"outbounds", {"nodeA"}}, {"default", "nodeA"}},
          {{"type", "vless"}, {"tag", "nodeA"}, {"server", "127.0.0.1"}, {"server_port", site_.port()}, {"uuid", "x"}},
          {{"type", "direct"}, {"tag", "direct"}}}},
        {"route", {{"final", "select"}}}}
        .dump();
  }

  test::TestServer site_{test::Tls::None};
  api::ApiState api_;  // the client whose configuration names the probe URLs
};

TEST_F(Diagnostics, ThroughTheRunningCore) {
  ASSERT_TRUE(process_core().start_singbox(server_config(), false));

  const auto test = cmd_test_proxy(api_);
  EXPECT_EQ(test.code, 204);
  EXPECT_TRUE(test.ok);
  EXPECT_TRUE(test.singbox_alive);
  EXPECT_FALSE(test.reason);
  EXPECT_FALSE(test.to_json().contains("reason"));
  // A single hit shows that a success on the first attempt is not followed by another.
  EXPECT_EQ(site_.hits("/generate_204"), 1u);

  // Here ok means that some HTTP answer came back, not that it was a 2xx: a 404 passes, with its
  // status reported and no reason.
  const auto probe = cmd_probe_site(site_.base() + "/missing");
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.status, 404);
  EXPECT_FALSE(probe.reason);

  // The status of the trace page is not looked at.
  EXPECT_EQ(cmd_exit_ip(), json::array({"198.51.100.7", "SG"}));
}

TEST_F(Diagnostics, ARunningCoreIsAskedFourTimesTwoSecondsApartUntilItsLineAnswers) {
  ASSERT_TRUE(process_core().start_singbox(server_config(), false));
  site_.on("GET", "/generate_204", test::Reply::with(503));
  std::vector<std::chrono::milliseconds> pauses;
  // The hook records the pause instead of sleeping, so the test doesn't spend the six seconds. It
  // refers to a local vector, so it must not be called once the test body has returned; TearDown
  // replaces it.
  set_test_proxy_pause_for_test([&pauses](std::chrono::milliseconds pause) { pauses.push_back(pause); });
  auto test = cmd_test_proxy(api_);
  // Four attempts have three gaps between them: no pause follows the last failure.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 2s));
  EXPECT_EQ(site_.hits("/generate_204"), 4u);
  EXPECT_FALSE(test.ok);
  EXPECT_TRUE(test.singbox_alive);
  EXPECT_EQ(test.code, 503);
  EXPECT_EQ(test.reason, "节点返回 HTTP 503");

  // An answer during a pause ends the attempts.
  pauses.clear();
  set_test_proxy_pause_for_test([this, &pauses](std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    site_.on("GET", "/generate_204", test::Reply::with(204));
  });
  site_.on("GET", "/generate_204", test::Reply::with(503));
  test = cmd_test_proxy(api_);
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_TRUE(test.ok);
  EXPECT_EQ(test.code, 204);
  // Hits add up over the whole test: four from the first run, then one 503 and one 204 from the
  // second.
  EXPECT_EQ(site_.hits("/generate_204"), 6u);
}

TEST_F(Diagnostics, ProbeSiteFetchesHttpAndHttpsOnly) {
  ASSERT_TRUE(process_core().start_singbox(server_config(), false));
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "not a url"}) {
    const auto probe = cmd_probe_site(url);
    EXPECT_FALSE(probe.ok) << url;
    EXPECT_EQ(probe.status, 0) << url;
    ASSERT_TRUE(probe.reason) << url;
    // The reason must differ from the one for a failed connection: these URLs are turned down for
    // what they are, and the check after the loop shows that no request went out.
    EXPECT_THAT(*probe.reason, ::testing::Not(HasSubstr("连接失败"))) << url;
  }
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(Diagnostics, WithTheCoreStopped) {
  ASSERT_TRUE(process_core().stop_singbox());
  // A second attempt would first pause: a dead core gets none.
  std::vector<std::chrono::milliseconds> pauses;
  set_test_proxy_pause_for_test([&pauses](std::chrono::milliseconds pause) { pauses.push_back(pause); });
  const auto test = cmd_test_proxy(api_);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{});
  EXPECT_FALSE(test.ok);
  EXPECT_FALSE(test.singbox_alive);
  EXPECT_EQ(test.code, 0);
  EXPECT_EQ(test.reason, "sing-box 进程已退出 — 请重新连接，并查看日志确认原因");

  const auto probe = cmd_probe_site(site_.base() + "/missing");
  EXPECT_FALSE(probe.ok);
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.reason, "连接失败");
  EXPECT_TRUE(cmd_exit_ip().is_null());
  // The test server is listening all this while, so a request that bypassed the stopped core would
  // have arrived and been counted here.
  EXPECT_TRUE(site_.requests().empty());
}

// The egress probe of the smart connect: up to three probe URLs through the local proxy, the first 2xx wins,
// else the last outcome counts.
class EgressProbe : public Diagnostics {
 protected:
  void SetUp() override {
    Diagnostics::SetUp();
    // Six seconds is longer than every time limit these tests set, so a request to this path times
    // out instead of succeeding.
    site_.on("GET", "/slow", test::Reply::with(204).head_after(6s));
    site_.on("GET", "/unavailable", test::Reply::with(503));
  }
  // The URLs reach the probe the way a server's configuration would, through the client state.
  // Their order is the order of asking, and each call replaces the earlier list.
  void probe_urls(const std::vector<std::string>& paths) {
    json urls = json::array();
    for (const auto& p : paths) urls.push_back(site_.base() + p);
    api::apply_server_config(api_, {{"egress_probe_urls", urls}});
  }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(process_core().mixed_port()); }
};

// The text names 5 s whatever limit is in force: the test with a 1000 ms limit expects the same
// words.
const char* const kTimeoutText = "请求超时（5s）— 节点 / DNS 卡住，所有 outbound 都没在 5s 内响应";
const char* const kConnectText = "无法建立到节点的连接 — 所有 outbound 都不可达（节点 IP 被封 / DNS 卡死 / GFW 阻断）";

TEST_F(EgressProbe, FirstSuccessEndsTheProbeAndLaterUrlsNeedTheirTurn) {
  ASSERT_TRUE(process_core().start_singbox(server_config(), false));
  probe_urls({"/generate_204", "/missing"});
  auto r = proxy_connectivity_test(api_, proxy());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.message, std::nullopt);
  // The first URL already answered 204, so the second was not asked.
  EXPECT_EQ(site_.hits("/missing"), 0u);

  // Three failures: the fourth URL is never asked, the third's outcome is the result.
  probe_urls({"/missing", "/missing", "/unavailable", "/generate_204"});
  r = proxy_connectivity_test(api_, proxy());
  EXPECT_EQ(r.status, 503);
  // A message comes with a request that got no answer. An HTTP status, even a failing one, stands
  // alone.
  EXPECT_EQ(r.message, std::nullopt);
  // The one hit is from the first probe above; the second list stopped before its fourth entry.
  EXPECT_EQ(site_.hits("/generate_204"), 1u);
}

TEST_F(EgressProbe, TheLastOutcomeWinsNotTheBest) {
  ASSERT_TRUE(process_core().start_singbox(server_config(), false));
  override_setting_for_test("ORLA_EGRESS_PROBE_TIMEOUT_MS", "5000");  // the product's limit
  probe_urls({"/unavailable", "/slow"});
  const auto r = proxy_connectivity_test(api_, proxy());
  // The 503 from the first URL is dropped, although it says more than a timeout: the later outcome
  // replaces it.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.message, kTimeoutText);
  EXPECT_GE(r.elapsed_ms, 5000u);

  probe_urls({"/slow", "/generate_204"});
  const auto late = proxy_connectivity_test(api_, proxy());
  EXPECT_EQ(late.status, 204);
  EXPECT_GT(late.elapsed_ms, 5000u);  // counted from the start of the whole probe
}

// Each request waits as long as the build setting says (the test build's is shorter than the product's 5 s); a
// value that is no number of milliseconds gives the built-in one.
TEST_F(EgressProbe, EachRequestWaitsAsLongAsItsSettingSays) {
  ASSERT_TRUE(process_core().start_singbox(server_config(), false));
  probe_urls({"/slow"});  // its answer would come after 6 s
  override_setting_for_test("ORLA_EGRESS_PROBE_TIMEOUT_MS", "1000");
  auto r = proxy_connectivity_test(api_, proxy());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.message, kTimeoutText);
  EXPECT_GE(r.elapsed_ms, 1000u);
  // The upper bound shows that the 1000 ms setting was used, since a 5 s limit would end later
  // than this.
  EXPECT_LT(r.elapsed_ms, 4500u);

  // The build's value has to stay below the 6 s of /slow, or the answer would arrive and no
  // timeout text would be seen.
  const std::uint64_t built_in = std::stoul(ORLA_EGRESS_PROBE_TIMEOUT_MS);
  // Zero is refused as a limit, and so is a number with a unit behind it: "1500ms" is not read as
  // 1500.
  for (const char* bad : {"0", "1500ms"}) {
    override_setting_for_test("ORLA_EGRESS_PROBE_TIMEOUT_MS", bad);
    r = proxy_connectivity_test(api_, proxy());
    EXPECT_EQ(r.message, kTimeoutText) << bad;
    EXPECT_GE(r.elapsed_ms, built_in) << bad;
  }
}

TEST_F(EgressProbe, WithoutACoreOrWithABadProxyUrl) {
  ASSERT_TRUE(process_core().stop_singbox());
  auto r = proxy_connectivity_test(api_, "http://127.0.0.1:0");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.message, kConnectText);
  r = proxy_connectivity_test(api_, "http://127.0.0.1:" + std::to_string(test::refused_port()));
  EXPECT_EQ(r.message, kConnectText);
  // A bad proxy URL is rejected before any request starts, hence the elapsed time of exactly 0 and
  // a message of its own kind.
  for (const std::string bad : {"", "ftp://127.0.0.1:21", "http://"}) {
    r = proxy_connectivity_test(api_, bad);
    EXPECT_EQ(r.status, 0) << bad;
    EXPECT_EQ(r.elapsed_ms, 0u) << bad;
    ASSERT_TRUE(r.message) << bad;
    EXPECT_THAT(*r.message, ::testing::StartsWith("代理 URL 无效: ")) << bad;
  }
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(EgressProbe, ALineMarkedDeadFailsThroughTheCore) {
  {
    // The variable is needed only while the core starts. The probe runs after the block has ended
    // and still finds the line dead.
    test::ScopedEnv dead("ORLA_STANDIN_DEAD_OUTBOUNDS", R"(["nodeA"])");
    ASSERT_TRUE(process_core().start_singbox(server_config(), false));
  }
  const auto r = proxy_connectivity_test(api_, proxy());
  // The 502 is the core's own answer, as the test server saw no request. The probe reports it like
  // any other status.
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(site_.requests().empty());
}

// A listening socket on 127.0.0.1 (any port); its port through `port`.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel for a free one. Only
  // getsockname, after the bind, tells which port that was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The steps run in this order and stop at the first failure. The descriptor is then closed and
  // -1 returned with the port untouched, so callers must check the result first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

TEST(PingNode, ConnectsToAListenerAndReportsARefusal) {
  std::uint16_t port = 0;
  // Nothing ever accepts on this socket: the kernel completes the handshake for the listen queue,
  // which is enough for a ping that only connects.
  const int fd = listen_loopback(port);
  ASSERT_GE(fd, 0);
  const auto started = std::chrono::steady_clock::now();
  auto ms = cmd_ping_node("127.0.0.1", port);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ::close(fd);
  ASSERT_TRUE(ms) << ms.error().message();
  EXPECT_LE(std::int64_t{*ms}, took.count());  // the connect's own time, within the call's

  auto refused = cmd_ping_node("127.0.0.1", test::refused_port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Connection refused");

  // The name fails at resolving, before any connect, and the prefix of the message tells the two
  // kinds of failure apart.
  auto bad_host = cmd_ping_node("bad host name", 80);
  ASSERT_FALSE(bad_host);
  EXPECT_THAT(bad_host.error().message(), ::testing::StartsWith("解析失败: "));
}

TEST(PingApi, NonSuccessStatusIsNotOkWithStatusZero) {
  ASSERT_TRUE(kEnvironmentReady);
  test::TestServer api(test::Tls::None);
  api.on("GET", "/api/v1/plans", test::Reply::with(429, R"({"message":"slow down"})"));
  override_setting_for_test("ORLA_API_SEEDS", "");  // only the server above answers
  api::ApiState api_state;
  const auto r = cmd_ping_api(api_state, api.base());
  EXPECT_FALSE(r.ok);
  // The 429 appears only in the reason text; the status field stays 0 unless the call succeeded.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.reason, "HTTP 429");
  EXPECT_GE(api.hits("/api/v1/plans"), 1u);

  // The same client state is used again, so this also shows that an earlier failure does not
  // stick.
  api.on("GET", "/api/v1/plans", test::Reply::with(200, "[]"));
  const auto ok = cmd_ping_api(api_state, api.base());
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.reason);
  // This test has no fixture to tidy up after it, so it has to drop its override itself.
  clear_setting_overrides_for_test();
}

}  // namespace
}  // namespace orla::singbox
