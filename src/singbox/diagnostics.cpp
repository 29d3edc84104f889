#include "singbox/diagnostics.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/client_config.h"
#include "api/request.h"
#include "singbox/core.h"
#include "util/http.h"
#include "util/pause.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::singbox {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kProbeDeadline = 8s;
constexpr int kTestProxyAttempts = 4;
constexpr std::size_t kEgressProbeUrls = 3;
// The probes look at the status alone; the trace page is a few hundred bytes.
constexpr std::size_t kProbeBodyBound = 64 * 1024;

constexpr auto kTestProxyPause = 2s;

runtime::Pause test_proxy_pause{kTestProxyPause};

// The limit of each egress probe request, a build setting: 5 s in the product. A test build may make it shorter,
// so that its tests of lines that never answer wait less; a value that is no number of milliseconds above 0 (a
// test's own override) gives the built-in one.
std::chrono::milliseconds egress_probe_deadline() {
  const auto milliseconds = [](std::string_view text) -> std::optional<std::chrono::milliseconds> {
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size() || ms == 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
  };
  if (const auto moved = milliseconds(ORLA_SETTING(ORLA_EGRESS_PROBE_TIMEOUT_MS))) return *moved;
  return milliseconds(ORLA_EGRESS_PROBE_TIMEOUT_MS).value_or(5s);
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The core's mixed inbound, read once per command.
std::string local_proxy() { return fmt::format("http://127.0.0.1:{}", process_core().mixed_port()); }

// A GET through the local proxy that ends once the answer's head is in (or the deadline passes).
http::Request proxied_get(std::string_view url, const std::string& proxy, std::chrono::milliseconds deadline) {
  http::Request r;
  r.method = "GET";
  r.url = std::string(url);
  r.proxy = proxy;
  r.connect_timeout = deadline;
  r.head_timeout = deadline;
  r.follow_redirects = true;
  r.follow_to_other_origins = true;  // a bare probe: no credentials to keep from another host
  r.max_body_bytes = kProbeBodyBound;
  return r;
}

enum class FailureClass { Timeout, Connect, Other };

FailureClass classify(const http::TransportError& e) {
  switch (e.kind()) {
    case http::ErrorKind::Timeout:
      return FailureClass::Timeout;
    case http::ErrorKind::ConnectRefused:
    case http::ErrorKind::Dns:  // the proxy's own address
      return FailureClass::Connect;
    default:
      return FailureClass::Other;
  }
}

// The status of the answer's head, or the failure. The body is never waited for.
tl::expected<std::uint16_t, http::TransportError> head_status(http::Request request,
                                                              std::chrono::milliseconds deadline) {
  auto transfer = http::Transfer::start(std::move(request));
  switch (transfer->wait_head(deadline + 500ms)) {
    case http::Transfer::State::Head:
    case http::Transfer::State::Done:
      return transfer->head().status;
    case http::Transfer::State::Failed:
      return tl::unexpected(transfer->error());
    case http::Transfer::State::Pending:
      break;
  }
  return tl::unexpected(http::TransportError{http::ErrorKind::Timeout, "no answer before the deadline"});
}

bool core_alive() { return process_core().is_connected(); }

bool is_2xx(std::uint16_t code) { return code >= 200 && code <= 299; }

}  // namespace

nlohmann::ordered_json TestProxyResult::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["latency_ms"] = latency_ms;
  j["ok"] = ok;
  if (reason) j["reason"] = *reason;
  j["singbox_alive"] = singbox_alive;
  return j;
}

nlohmann::ordered_json ProbeSiteResult::to_json() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["status"] = status;
  j["latency_ms"] = latency_ms;
  if (reason) j["reason"] = *reason;
  return j;
}

ProbeResult proxy_connectivity_test(api::ApiState& api_state, std::string_view proxy_url) {
  const auto start = Clock::now();
  ProbeResult r;
  if (auto valid = http::check_proxy_url(proxy_url); !valid) {
    r.message = fmt::format("代理 URL 无效: {}", valid.error().message());
    return r;
  }
  const std::string proxy(proxy_url);
  auto urls = api::load_egress_probe_urls(api_state);
  if (urls.size() > kEgressProbeUrls) urls.resize(kEgressProbeUrls);
  const auto deadline = egress_probe_deadline();
  for (const auto& url : urls) {
    // Each request is a transfer of its own: nothing of a probe through an earlier line is reused.
    auto status = head_status(proxied_get(url, proxy, deadline), deadline);
    r.elapsed_ms = elapsed_ms(start);
    if (status) {
      r.status = *status;
      r.message.reset();
      if (is_2xx(*status)) return r;
      continue;
    }
    r.status = 0;
    switch (classify(status.error())) {
      case FailureClass::Timeout:
        r.message = "请求超时（5s）— 节点 / DNS 卡住，所有 outbound 都没在 5s 内响应";
        break;
      case FailureClass::Connect:
        r.message = "无法建立到节点的连接 — 所有 outbound 都不可达（节点 IP 被封 / DNS 卡死 / GFW 阻断）";
        break;
      case FailureClass::Other:
        r.message = status.error().message();
        break;
    }
  }
  if (urls.empty()) r.elapsed_ms = elapsed_ms(start);
  return r;
}

TestProxyResult cmd_test_proxy(api::ApiState& api_state) {
  const std::string proxy = local_proxy();
  ProbeResult last;
  for (int attempt = 1; attempt <= kTestProxyAttempts; ++attempt) {
    last = proxy_connectivity_test(api_state, proxy);
    if (is_2xx(last.status) || !core_alive() || attempt == kTestProxyAttempts) break;
    test_proxy_pause();
  }
  TestProxyResult r;
  r.singbox_alive = core_alive();
  r.code = last.status;
  r.latency_ms = last.elapsed_ms;
  r.ok = is_2xx(last.status);
  if (!r.ok) {
    if (!r.singbox_alive)
      r.reason = "sing-box 进程已退出 — 请重新连接，并查看日志确认原因";
    else if (last.status != 0)
      r.reason = fmt::format("节点返回 HTTP {}", last.status);
    else
      r.reason = last.message;
  }
  return r;
}

ProbeSiteResult cmd_probe_site(std::string_view url) {
  const auto start = Clock::now();
  ProbeSiteResult r;
  // The page may pass any text: the client fetches http and https only and refuses every other scheme
  // (file: included) before anything is read.
  auto status = head_status(proxied_get(url, local_proxy(), kProbeDeadline), kProbeDeadline);
  r.latency_ms = elapsed_ms(start);
  if (status) {
    r.ok = true;
    r.status = *status;
    return r;
  }
  switch (classify(status.error())) {
    case FailureClass::Timeout:
      r.reason = "超时(8s)";
      break;
    case FailureClass::Connect:
      r.reason = "连接失败";
      break;
    case FailureClass::Other:
      r.reason = status.error().message();
      break;
  }
  return r;
}

nlohmann::json parse_trace(std::string_view text) {
  std::string address, location;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("ip="))
      address = std::string(text::trim(line.substr(3)));
    else if (line.starts_with("loc="))
      location = std::string(text::trim(line.substr(4)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (address.empty()) return nullptr;
  return nlohmann::json::array({address, location});
}

nlohmann::json cmd_exit_ip() {
  const std::string proxy = local_proxy();
  auto request = proxied_get(ORLA_SETTING(ORLA_EXIT_IP_TRACE_URL), proxy, kProbeDeadline);
  request.total_timeout = 2 * kProbeDeadline;  // the head within 8 s, the short body after it
  auto answer = http::perform(request);
  if (!answer) return nullptr;
  // The trace page is ASCII; any other bytes are replaced rather than trusted.
  return parse_trace(text::utf8_lossy(answer->body));
}

Result<std::uint32_t> ping_node_probe(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return fail(
        fmt::format("解析失败: {}", rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  if (found == nullptr) return fail("无法解析地址");

  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return fail(std::system_category().message(errno));
  const auto start = Clock::now();
  int err = 0;
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
    } else {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 3000);
      if (ready == 0) {
        err = ETIMEDOUT;
      } else if (ready < 0) {
        err = errno;
      } else {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
  }
  const auto ms = elapsed_ms(start);
  ::close(fd);
  if (err != 0) return fail(std::system_category().message(err));
  return static_cast<std::uint32_t>(ms);
}

Result<std::uint32_t> cmd_ping_node(const std::string& host, std::uint16_t port) {
  // The command already runs as a task of its own: the probe blocks this worker. Handing it to another task
  // and waiting for that one would let a burst of pings take every worker while their probes wait behind
  // them.
  try {
    return ping_node_probe(host, port);
  } catch (const std::exception& e) {
    return fail(fmt::format("任务失败: {}", e.what()));
  }
}

ProbeSiteResult cmd_ping_api(api::ApiState& api_state, const std::string& api_base) {
  const auto start = Clock::now();
  ProbeSiteResult r;
  api::ApiRequest request;
  request.method = "GET";
  request.base = api_base;
  request.path = "/api/v1/plans";
  auto answer = api::api_request(api_state, request);
  r.latency_ms = elapsed_ms(start);
  if (!answer) {
    r.reason = answer.error().message();
    return r;
  }
  if (is_2xx(answer->status)) {
    r.ok = true;
    r.status = 200;
  } else {
    r.reason = fmt::format("HTTP {}", answer->status);
  }
  return r;
}

#ifdef ORLA_TEST_HOOKS
void set_test_proxy_pause_for_test(std::function<void(std::chrono::milliseconds)> pause) {
  test_proxy_pause.stand_in_for_test(std::move(pause));
}
#endif

}  // namespace orla::singbox
