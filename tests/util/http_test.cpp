// The HTTP wrapper: trust, proxies, protocols, timeouts and the classification of failures.
#include "util/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "support/case_names.h"
#include "support/test_server.h"

namespace orla::http {
namespace {

using namespace std::chrono_literals;
using orla::test::Reply;
using orla::test::TestServer;
using orla::test::Tls;

// An ASSERT macro can only be used in a function that returns void, so a certificate that does not
// parse is reported here by EXPECT, together with the name of the fixture.
std::shared_ptr<const TrustedRoots> roots(const std::string& name) {
  auto r = TrustedRoots::from_pem(orla::test::cert_pem(name));
  EXPECT_TRUE(r) << name;
  return *r;
}

// Limits far beyond a loopback exchange, also a TLS handshake under the sanitizers on a loaded machine: no case
// here ends by them unless it sets its own.
Request get(const std::string& url) {
  Request r;
  r.url = url;
  r.connect_timeout = 30s;
  r.total_timeout = 60s;
  return r;
}

// One row of the table below. The name becomes part of the test's own name, so GoogleTest needs it
// to be unique in the table and to hold only letters, digits and underscores.
struct CodeCase {
  const char* name;
  CURLcode code;
  ErrorKind kind;
};
class Classification : public ::testing::TestWithParam<CodeCase> {};
// The code goes straight to the classifier without a transfer, which covers failures that are hard
// to provoke on loopback, such as a proxy that does not resolve.
TEST_P(Classification, FollowsTheCurlCode) { EXPECT_EQ(testing::classify_curl_code(GetParam().code), GetParam().kind); }
// Several codes share a kind: a host and a proxy that do not resolve are both Dns, and a failed
// verification, a failed handshake and an unreadable CA bundle are all Tls. A malformed URL, an
// unsupported protocol and a receive error have no kind of their own and end as Other.
INSTANTIATE_TEST_SUITE_P(
    CurlCodes, Classification,
    ::testing::Values(CodeCase{"ATimeOut", CURLE_OPERATION_TIMEDOUT, ErrorKind::Timeout},
                      CodeCase{"ARefusedConnection", CURLE_COULDNT_CONNECT, ErrorKind::ConnectRefused},
                      CodeCase{"AHostThatDoesNotResolve", CURLE_COULDNT_RESOLVE_HOST, ErrorKind::Dns},
                      CodeCase{"AProxyThatDoesNotResolve", CURLE_COULDNT_RESOLVE_PROXY, ErrorKind::Dns},
                      CodeCase{"APeerThatFailsVerification", CURLE_PEER_FAILED_VERIFICATION, ErrorKind::Tls},
                      CodeCase{"ATlsHandshakeFailure", CURLE_SSL_CONNECT_ERROR, ErrorKind::Tls},
                      CodeCase{"AnUnreadableCaBundle", CURLE_SSL_CACERT_BADFILE, ErrorKind::Tls},
                      CodeCase{"AMalformedUrl", CURLE_URL_MALFORMAT, ErrorKind::Other},
                      CodeCase{"AnUnsupportedProtocol", CURLE_UNSUPPORTED_PROTOCOL, ErrorKind::Other},
                      CodeCase{"AReceiveError", CURLE_RECV_ERROR, ErrorKind::Other}),
    orla::test::CaseName());

TEST(PrintedForm, NamesTheKinds) {
  EXPECT_EQ(to_string(ErrorKind::Timeout), "Timeout");
  EXPECT_EQ(to_string(ErrorKind::ConnectRefused), "ConnectRefused");
  EXPECT_EQ(to_string(ErrorKind::Dns), "Dns");
  EXPECT_EQ(to_string(ErrorKind::Tls), "Tls");
  EXPECT_EQ(to_string(ErrorKind::Other), "Other");
}

TEST(Trust, ACertificateChainingOnlyToAnExtraRootIsAccepted) {
  TestServer server(Tls::Root1);
  server.on("GET", "/x", Reply::with(200, "ok"));
  auto r = get(server.base() + "/x");
  // The root that matters comes second, so the case also fails if only the first entry of the list
  // is loaded.
  r.extra_roots = {roots("root2"), roots("root1")};
  const auto res = perform(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
}

TEST(Trust, WithoutTheExtraRootTheSameServerFailsAsTls) {
  TestServer server(Tls::Root1);
  // No route is registered: the handshake has to fail before a request is sent. With the case
  // above this shows that the acceptance there comes from the extra roots and not from the
  // machine's own store.
  const auto res = perform(get(server.base() + "/x"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::Tls);
}

TEST(Trust, ACertificateChainingToNoTrustedRootFailsAsTls) {
  TestServer server(Tls::Untrusted);
  auto r = get(server.base() + "/x");
  r.extra_roots = {roots("root1"), roots("root2")};
  const auto res = perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::Tls);
  // Zero hits shows that verification ended the exchange before the request reached the server,
  // not after a reply was received and thrown away.
  EXPECT_EQ(server.hits("/x"), 0u);
}

// The extra roots join the system's store rather than replacing it: with a stand-in "system" bundle, a
// server of the system's root and one of an extra root are both trusted by the same request settings.
TEST(Trust, SystemRootsStillWorkBesideExtraRoots) {
  TestServer system_server(Tls::System);
  TestServer pinned_server(Tls::Root1);
  system_server.on("GET", "/x", Reply::with(200, "system"));
  pinned_server.on("GET", "/x", Reply::with(200, "pinned"));
  for (auto* s : {&system_server, &pinned_server}) {
    auto r = get(s->base() + "/x");
    r.extra_roots = {roots("root1")};
    // Takes the place of the machine's store for this request, so the outcome does not depend on
    // the certificates installed where the tests run.
    r.system_roots_for_test = orla::test::cert_dir() / "system-root.pem";
    const auto res = perform(r);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
}

TEST(Proxy, EnvironmentProxiesAreIgnoredForDirectRequests) {
  // A port that refuses connections: a request that obeyed one of these variables would end as
  // ConnectRefused instead of returning 204.
  const std::string dead = "http://127.0.0.1:" + std::to_string(orla::test::refused_port());
  orla::test::ScopedEnv a("http_proxy", dead), b("https_proxy", dead), c("HTTPS_PROXY", dead), d("ALL_PROXY", dead);
  // An exemption for loopback inherited from the environment would bypass the dead proxy and let
  // the case pass without proving anything, so both spellings are removed.
  orla::test::ScopedEnv e("no_proxy", std::nullopt), f("NO_PROXY", std::nullopt);
  TestServer server(Tls::None);
  server.on("GET", "/x", Reply::with(204));
  const auto res = perform(get(server.base() + "/x"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 204);
}

TEST(Proxy, AGivenProxyCarriesPlainRequests) {
  TestServer proxy(Tls::None);  // answers the absolute-form request a proxy receives
  proxy.otherwise([](const orla::test::SeenRequest&) { return Reply::with(200, "via proxy"); });
  // Names under .invalid are reserved never to resolve, so a reply can only come if the name is
  // passed on to the proxy instead of being looked up here.
  auto r = get("http://service.invalid/x");
  r.proxy = proxy.base();
  const auto res = perform(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
}

TEST(Protocols, OnlyHttpAndHttpsAreAllowedAlsoOnRedirects) {
  // The scheme is refused in two places. Here it stands in the URL itself; below, the request
  // starts as plain HTTP and meets the file scheme only in the Location header, where libcurl
  // applies a separate list of protocols.
  EXPECT_EQ(perform(get("file:///etc/passwd")).error().kind(), ErrorKind::Other);
  TestServer server(Tls::None);
  server.on("GET", "/r", Reply::with(302).header("Location", "file:///etc/passwd"));
  auto r = get(server.base() + "/r");
  r.follow_redirects = true;
  const auto res = perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::Other);
}

TEST(Redirects, AreFollowedWhenAsked) {
  TestServer server(Tls::None);
  server.on("GET", "/r", Reply::with(302).header("Location", "/final"));
  server.on("GET", "/final", Reply::with(200, "there"));
  auto r = get(server.base() + "/r");
  r.follow_redirects = true;
  const auto res = perform(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "there");
  // Without following, the redirect is an ordinary finished exchange: the result holds a value
  // with status 302 and is not an error.
  r.follow_redirects = false;
  EXPECT_EQ(perform(r)->status, 302);
}

TEST(Redirects, NeverLeaveHttpsForPlainHttp) {
  TestServer plain(Tls::None);
  plain.on("POST", "/login", Reply::with(200, "in the clear"));
  TestServer secure(Tls::Root1);
  // Status 307 keeps the method and the body, so following this redirect would send the password
  // again, this time unencrypted.
  secure.on("POST", "/login", Reply::with(307).header("Location", plain.base() + "/login"));
  // The counterpart from HTTPS to HTTPS runs with the same method, body and settings, so the
  // refusal can only be due to the change of scheme.
  secure.on("POST", "/moved", Reply::with(307).header("Location", secure.base() + "/final"));
  secure.on("POST", "/final", Reply::with(200, "still secure"));
  auto r = get(secure.base() + "/login");
  r.method = "POST";
  r.body = R"({"password":"pw"})";
  r.extra_roots = {roots("root1")};
  r.follow_redirects = true;
  const auto refused = perform(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  // The error kind alone would not tell whether the body had already gone out; the empty list of
  // requests does.
  EXPECT_TRUE(plain.requests().empty());
  r.url = secure.base() + "/moved";
  const auto followed = perform(r);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->body, "still secure");
}

TEST(Failures, ARefusedConnectionIsConnectRefused) {
  const auto res = perform(get("http://127.0.0.1:" + std::to_string(orla::test::refused_port()) + "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::ConnectRefused);
  // The text names the origin but never the path (paths may carry tokens).
  EXPECT_EQ(res.error().message().find("/sub/"), std::string::npos);
}

// Where a limit of a fraction of a second must cut a wait short: what the wait would have taken without it,
// and a bound that tells the two apart however loaded the machine is.
constexpr auto kFarBeyond = 60s;
// 15 s leaves a limit of 300 ms some fifty times its length on a slow machine, yet stays far below
// the 60 s that the wait would last if nothing cut it short.
constexpr auto kCutShort = 15s;

TEST(Timeouts, AHeadLaterThanTheHeadTimeoutIsATimeout) {
  TestServer server(Tls::None);
  server.on("GET", "/slow", Reply::with(200).head_after(2 * kFarBeyond));
  auto r = get(server.base() + "/slow");
  r.head_timeout = 300ms;
  r.total_timeout = kFarBeyond;  // would end the wait too, as a timeout, but much later
  const auto started = std::chrono::steady_clock::now();
  const auto res = perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::Timeout);
  // Both limits end as Timeout, so the kind cannot tell which of them fired. The elapsed time can:
  // the total limit would fire at 60 s and the head would come at 120 s, so only the 300 ms limit
  // ends the wait within 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kCutShort);
}

// The head timeout stops counting once the head is in: the body comes after 800 ms, past the 300
// ms limit, and only the 60 s total set by get still applies to it.
TEST(Timeouts, ABodyAfterTheHeadTimeoutIsStillReadWithinTheWholeRequestLimit) {
  TestServer server(Tls::None);
  server.on("GET", "/body", Reply::with(200, "late body").body_after(800ms));
  auto r = get(server.base() + "/body");
  r.head_timeout = 300ms;
  const auto res = perform(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "late body");
}

// The total limit covers the body too. It ends at 500 ms while the body is due after 3 s, and the
// result is an error even though a status of 200 was on its way.
TEST(Timeouts, ABodyBeyondTheWholeRequestLimitIsATimeout) {
  TestServer server(Tls::None);
  server.on("GET", "/body", Reply::with(200, "late body").body_after(3s));
  auto r = get(server.base() + "/body");
  r.total_timeout = 500ms;
  const auto res = perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::Timeout);
}

TEST(Transfer, ReportsTheHeadBeforeTheBodyAndCancelsPromptly) {
  TestServer server(Tls::None);
  server.on("GET", "/body", Reply::with(503, "x").header("Retry-After", "1").body_after(kFarBeyond));
  auto r = get(server.base() + "/body");
  r.total_timeout = kFarBeyond;
  auto t = Transfer::start(r);
  // Head means that the status and the headers can be read while the body is still outstanding,
  // here for another 60 s.
  ASSERT_EQ(t->wait_head(kFarBeyond), Transfer::State::Head);
  EXPECT_EQ(t->head().status, 503);
  // Header names are matched without regard to case: sent as Retry-After, found as retry-after.
  EXPECT_EQ(t->head().header("retry-after"), "1");
  // The clock starts only after the head has arrived, so what is measured is the teardown alone.
  const auto started = std::chrono::steady_clock::now();
  t.reset();  // cancels and joins, without waiting for the body
  EXPECT_LT(std::chrono::steady_clock::now() - started, kCutShort);
}

TEST(Transfer, ReportsTheBodyInPiecesAsItArrives) {
  TestServer server(Tls::None);
  // 300 KiB is far more than libcurl passes to a write callback at once (16 KiB by default), so
  // the body has to arrive in several pieces.
  const std::string body(300 * 1024, 'b');
  server.on("GET", "/big", Reply::with(200, body).type("application/octet-stream"));
  auto r = get(server.base() + "/big");
  std::vector<std::size_t> pieces;
  r.on_body_bytes = [&pieces](std::size_t n) { pieces.push_back(n); };
  const auto res = perform(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, body);
  EXPECT_GT(pieces.size(), 1u);
  // The sum equals the body size only if each call reports the length of its own piece; running
  // totals would add up to more.
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::size_t{0}), body.size());
}

TEST(Limits, ABodyLargerThanTheBoundFails) {
  TestServer server(Tls::None);
  server.on("GET", "/big", Reply::with(200, std::string(4096, 'x')));
  auto r = get(server.base() + "/big");
  // The server sends 4096 bytes against a bound of 1000. The whole request fails then; the caller
  // does not get the first 1000 bytes as if they were the body.
  r.max_body_bytes = 1000;
  const auto res = perform(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::Other);
}

TEST(Requests, SendMethodHeadersAndBody) {
  TestServer server(Tls::None);
  server.on("DELETE", "/d", Reply::with(200));
  server.on("POST", "/p", Reply::with(201));
  auto r = get(server.base() + "/p");
  r.method = "POST";
  r.body = R"({"a":1})";
  r.headers = {{"content-type", "application/json"}, {"x-test", "v"}};
  EXPECT_EQ(perform(r)->status, 201);
  // Built anew rather than changed, so that the body and headers of the POST do not carry over
  // into the DELETE.
  r = get(server.base() + "/d");
  r.method = "DELETE";
  EXPECT_EQ(perform(r)->status, 200);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("x-test"), "v");
  EXPECT_EQ(seen[1].method, "DELETE");
}

TEST(TestServerLifetime, StopsEvenRightAfterItStarted) {
  // Stopped at once, before its listening loop has had a chance to run: the destructor still returns and
  // the port is closed.
  for (int i = 0; i < 50; ++i) {
    // The port is copied out as a number before the temporary is destroyed at the end of the
    // statement. The fifty rounds give the race between starting and stopping many chances to
    // show.
    const std::uint16_t port = TestServer(Tls::None).port();  // the temporary is stopped on this line
    const auto res = perform(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::ConnectRefused);
  }
}

TEST(TrustedRootsParsing, RefusesTextWithoutCertificates) {
  // Text that holds no certificate is an error rather than an empty set of roots, so a caller
  // learns of it before making a request.
  EXPECT_FALSE(TrustedRoots::from_pem("not a certificate"));
  EXPECT_FALSE(TrustedRoots::from_pem(""));
  const auto two = TrustedRoots::from_pem(orla::test::cert_pem("root1") + orla::test::cert_pem("root2"));
  ASSERT_TRUE(two);
  // The size counts certificates, not PEM texts: one text with two of them joined gives 2.
  EXPECT_EQ((*two)->size(), 2u);
}

}  // namespace
}  // namespace orla::http
