#pragma once
// The program's one HTTP client: a small wrapper over libcurl (OpenSSL back end).
//
// Every transfer sets each option explicitly: a proxy or an explicit direct connection (environment and
// system proxy settings are consulted only where a request asks for them), http and https only (redirects
// included), the connect timeout,
// the wait for the response head, the whole-request timeout, the extra trusted roots (added to the system's
// store, never in place of it), the headers, a body size bound and a cancellation flag.
//
//   auto r = orla::http::perform({.method = "GET", .url = "http://127.0.0.1:9090/version"});
//   if (r) use(r->status, r->body); else log(r.error().message());
//
// perform() runs a whole exchange on the calling thread. Transfer runs one on its own thread and reports the
// response head as soon as it has arrived, so that a caller can decide on the status and headers while the
// body is still coming (the control-plane executor races entries on the head).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "util/error.h"

namespace orla::http {

// Why an exchange got no answer, decided from libcurl's result code (never from words in a message).
enum class ErrorKind { Timeout, ConnectRefused, Dns, Tls, Other };

// "Timeout", "ConnectRefused", "Dns", "Tls", "Other".
[[nodiscard]] std::string_view to_string(ErrorKind kind);

// Why an exchange failed: its kind, and one line for people (what failed, the URL, libcurl's detail).
using TransportError = KindedError<ErrorKind>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive), or none.
[[nodiscard]] std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Root certificates parsed once from PEM text and shared by every transfer that trusts them.
class TrustedRoots {
 public:
  // Every certificate of the PEM text; fails when the text holds none or one does not parse.
  [[nodiscard]] static Result<std::shared_ptr<const TrustedRoots>> from_pem(std::string_view pem);
  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // Adds the certificates to an OpenSSL X509_STORE (passed as void* to keep OpenSSL out of this header).
  void add_to_store(void* x509_store) const;
  [[nodiscard]] std::size_t size() const { return certs_.size(); }

 private:
  TrustedRoots() = default;
  std::vector<void*> certs_;  // X509*
};

inline constexpr std::size_t kDefaultMaxBody = std::size_t{32} * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Proxy URL for every scheme ("http://127.0.0.1:2080"); none: a direct connection, unless
  // `proxy_from_environment` asks for the environment's proxy settings (https_proxy, no_proxy and their
  // kin, as libcurl reads them).
  std::optional<std::string> proxy;
  bool proxy_from_environment = false;
  std::chrono::milliseconds connect_timeout{5000};
  // Longest wait from the start for the response head; none: bounded by total_timeout only.
  std::optional<std::chrono::milliseconds> head_timeout;
  // Longest time for the whole exchange, body included; none: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Up to 10, http and https only; never from https down to http; and only within the URL's origin (scheme,
  // host, port): a redirect elsewhere fails the exchange (Other) unless `follow_to_other_origins`, for a
  // request that carries nothing of the user's.
  bool follow_redirects = false;
  bool follow_to_other_origins = false;
  std::size_t max_body_bytes = kDefaultMaxBody;
  // Trusted in addition to the system's roots.
  std::vector<std::shared_ptr<const TrustedRoots>> extra_roots;
  // Set by another thread to abandon the exchange; it then fails as Other "cancelled".
  const std::atomic<bool>* cancel = nullptr;
  // Called on the exchange's thread with the size of each piece of the final answer's body as it arrives
  // (for progress reports); it must not block.
  std::function<void(std::size_t)> on_body_bytes;
#ifdef ORLA_TEST_HOOKS
  // Replaces the system's root store with this bundle, so that tests can stand in for "the system".
  std::optional<std::filesystem::path> system_roots_for_test;
#endif
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;  // of the final response, in arrival order, names as sent
  std::string body;
  // The value of the first header named `name` (ASCII case-insensitive), or none.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// A proxy URL a transfer can use: it parses, names a host, and its scheme is http, https or a socks one.
// The error is libcurl's description of the fault.
[[nodiscard]] Result<void> check_proxy_url(std::string_view url);

// Runs one exchange to its end on the calling thread.
[[nodiscard]] KindedResult<Response, ErrorKind> perform(const Request& request);

// One exchange on its own thread. The destructor cancels it and waits for the thread (promptly: the transfer
// loop wakes up on cancellation).
class Transfer {
 public:
  enum class State { Pending, Head, Done, Failed };

  // Starts the exchange. `on_change`, when given, is called on the transfer's thread whenever the state
  // moves (head arrived, finished, failed); it must not block.
  [[nodiscard]] static std::unique_ptr<Transfer> start(Request request, std::function<void()> on_change = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] State state() const;
  // Waits until the head is there (or the exchange failed) and answers the state then; Pending after `wait`.
  State wait_head(std::chrono::milliseconds wait);
  // The status and headers; only valid once the state is Head or Done.
  [[nodiscard]] Response head() const;
  // The failure; only valid in state Failed.
  [[nodiscard]] TransportError error() const;
  // Waits for the end of the exchange and answers the whole response, or the failure (a body cut short by
  // the whole-request timeout fails as Timeout).
  [[nodiscard]] KindedResult<Response, ErrorKind> finish();
  void cancel();

  struct Shared;

 private:
  explicit Transfer(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

#ifdef ORLA_TEST_HOOKS
namespace testing {
// The classification of a libcurl result code (CURLcode as int).
ErrorKind classify_curl_code(int code);
}  // namespace testing
#endif

}  // namespace orla::http
