#include "util/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orla::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Dns;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::Tls;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return ErrorKind::ConnectRefused;
    default:
      return ErrorKind::Other;
  }
}

// Scheme, host and port of a URL: error texts end up in logs, and paths or queries may carry tokens.
std::string url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "<invalid url>";
  const auto rest = url.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(url.substr(0, scheme_end + 3)) + std::string(authority);
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host:port" of `location` read against `base`, in lower case and with the scheme's default port
// written out; none when it does not parse.
std::optional<std::string> resolved_origin(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (!location.empty() && curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  std::string origin;
  for (const auto& [part, separator] :
       {std::pair{CURLUPART_SCHEME, ""}, std::pair{CURLUPART_HOST, "://"}, std::pair{CURLUPART_PORT, ":"}}) {
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK || value == nullptr) return std::nullopt;
    origin += separator;
    origin += value;
    curl_free(value);
  }
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

}  // namespace

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Timeout:
      return "Timeout";
    case ErrorKind::ConnectRefused:
      return "ConnectRefused";
    case ErrorKind::Dns:
      return "Dns";
    case ErrorKind::Tls:
      return "Tls";
    case ErrorKind::Other:
      return "Other";
  }
  return "Other";
}

// ---- trusted roots ----

Result<std::shared_ptr<const TrustedRoots>> TrustedRoots::from_pem(std::string_view pem) {
  std::shared_ptr<TrustedRoots> roots(new TrustedRoots());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail("out of memory");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The certificates are shared by every transfer's TLS store: OpenSSL's lazily filled caches of them (key
    // identifiers, extensions) are filled here, once, before any other thread can read them.
    X509_check_purpose(cert, -1, 0);
    roots->certs_.push_back(cert);
  }
  BIO_free(bio);
  // The loop ends on an end-of-data error (or a real one); either way the queue must not leak into others.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (roots->certs_.empty()) {
    char text[256] = "no certificate in PEM text";
    if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) ERR_error_string_n(last, text, sizeof text);
    return fail(text);
  }
  return std::shared_ptr<const TrustedRoots>(std::move(roots));
}

TrustedRoots::~TrustedRoots() {
  for (void* c : certs_) X509_free(static_cast<X509*>(c));
}

void TrustedRoots::add_to_store(void* x509_store) const {
  auto* store = static_cast<X509_STORE*>(x509_store);
  for (void* c : certs_) X509_STORE_add_cert(store, static_cast<X509*>(c));  // a repeat is harmless
  ERR_clear_error();
}

// ---- response ----

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

// ---- proxy URLs ----

Result<void> check_proxy_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return fail("out of memory");
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("no scheme");
  const std::string name(scheme);
  curl_free(scheme);
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), name) == std::end(kSchemes))
    return fail(fmt::format("unsupported proxy scheme {}", name));
  return {};
}

// ---- the exchange ----

struct Transfer::Shared {
  Request request;
  std::function<void()> on_change;

  mutable std::mutex mutex;
  std::condition_variable cv;
  State state = State::Pending;
  Response response;                           // status and headers from the head on; body complete in Done
  TransportError error{ErrorKind::Other, {}};  // set when the state moves to Failed
  CURLM* multi = nullptr;                      // for wake-ups on cancellation, while the loop runs
  std::atomic<bool> cancelled{false};

  // Used by the transfer's thread only.
  std::uint16_t block_status = 0;
  Headers block_headers;
  bool block_has_location = false;
  bool head_published = false;
  bool too_large = false;
  std::optional<std::string> refused_redirect;  // the other origin a redirect pointed to
  std::string body;

  void move_to(State next) {
    {
      std::lock_guard lock(mutex);
      state = next;
    }
    cv.notify_all();
    if (on_change) on_change();
  }

  void publish_head() {
    if (head_published) return;
    head_published = true;
    {
      std::lock_guard lock(mutex);
      response.status = block_status;
      response.headers = block_headers;
    }
    move_to(State::Head);
  }
};

namespace {

using Shared = Transfer::Shared;

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Shared*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response block: an interim 1xx, a redirect that is followed, or the final answer.
    s.block_status = 0;
    s.block_headers.clear();
    s.block_has_location = false;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const auto code = line.substr(sp + 1, 3);
      unsigned value = 0;
      if (std::from_chars(code.data(), code.data() + code.size(), value).ec == std::errc{})
        s.block_status = static_cast<std::uint16_t>(value);
    }
    return n;
  }
  const auto content = trim_ascii(line);
  if (content.empty()) {
    // End of a block. Interim answers and followed redirects are not the head the caller waits for.
    if (s.block_status >= 100 && s.block_status < 200) return n;
    // A redirect to another origin is not followed: the request's body and headers (a password, a token)
    // would go out again to a host the caller never chose. The exchange ends here, before libcurl follows.
    if (s.request.follow_redirects && !s.request.follow_to_other_origins && s.block_status >= 300 &&
        s.block_status < 400 && s.block_has_location) {
      const auto target = resolved_origin(s.request.url, std::string(*find_header(s.block_headers, "location")));
      if (target != resolved_origin(s.request.url, {})) {
        s.refused_redirect = target.value_or("<invalid url>");
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
      }
    }
    if (s.request.follow_redirects && is_redirect(s.block_status) && s.block_has_location) return n;
    s.publish_head();
    return n;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trim_ascii(content.substr(0, colon)));
  std::string value(trim_ascii(content.substr(colon + 1)));
  if (iequals(name, "location")) s.block_has_location = true;
  s.block_headers.emplace_back(std::move(name), std::move(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Shared*>(user);
  const std::size_t n = size * count;
  s.publish_head();
  if (s.body.size() + n > s.request.max_body_bytes) {
    s.too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  s.body.append(data, n);
  if (s.request.on_body_bytes) s.request.on_body_bytes(n);
  return n;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto& roots = *static_cast<const std::vector<std::shared_ptr<const TrustedRoots>>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& r : roots) r->add_to_store(store);
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

void fail_with(Shared& s, ErrorKind kind, std::string message) {
  {
    std::lock_guard lock(s.mutex);
    s.error = TransportError{kind, std::move(message)};
  }
  s.move_to(Transfer::State::Failed);
}

using Describe = std::function<std::string(std::string_view)>;

// The request's header lines as a libcurl list.
std::unique_ptr<curl_slist, SlistDeleter> header_list(const Request& r) {
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : r.headers) add_header(value.empty() ? name + ";" : name + ": " + value);
  add_header("Expect:");  // no 100-continue round trip before a body

  return headers;
}

// Sets every option of the exchange on `e`; false when libcurl refuses one.
bool set_options(CURL* e, Shared& s, curl_slist* headers, char* errbuf) {
  const Request& r = s.request;
  bool ok = true;
  const auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never takes an HTTPS exchange down to plain HTTP: its body and headers (a password, a token)
  // would go out again in the clear.
  const bool secure = r.url.size() >= 8 && iequals(std::string_view(r.url).substr(0, 8), "https://");
  set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  // The proxy given, else the environment's only when the request asks for it, else none at all.
  if (r.proxy) {
    set(CURLOPT_PROXY, r.proxy->c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else if (!r.proxy_from_environment) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, r.connect_timeout.count())));
  set(CURLOPT_TIMEOUT_MS,
      r.total_timeout ? static_cast<long>(std::max<std::int64_t>(1, r.total_timeout->count())) : 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Each exchange gets its own store, so the extra roots never leak into another transfer's cache.
  set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
#ifdef ORLA_TEST_HOOKS
  if (r.system_roots_for_test) {
    set(CURLOPT_CAINFO, r.system_roots_for_test->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
#endif
  if (!r.extra_roots.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(&r.extra_roots)));
  }
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&s));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&s));
  set(CURLOPT_HTTPHEADER, headers);
  if (r.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (r.body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      set(CURLOPT_POSTFIELDS, r.body->data());
    } else if (r.method == "POST") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      set(CURLOPT_POSTFIELDS, "");
    }
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  return ok;
}

// Drives the exchange until it ends: none, or why it was abandoned (cancelled, no head in time, libcurl
// failed).
std::optional<TransportError> drive(CURLM* multi, Shared& s, const Describe& describe) {
  const Request& r = s.request;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      return TransportError{ErrorKind::Other, describe("libcurl multi interface failed")};
    }
    if (running == 0) return std::nullopt;
    if (s.cancelled.load() || (r.cancel != nullptr && r.cancel->load())) {
      return TransportError{ErrorKind::Other, describe("cancelled")};
    }
    auto wait = std::chrono::milliseconds(1000);
    if (r.cancel != nullptr) wait = std::chrono::milliseconds(50);  // an outside flag cannot wake us up
    if (r.head_timeout && !s.head_published) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + *r.head_timeout -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return TransportError{ErrorKind::Timeout,
                              describe(fmt::format("no response within {} ms", r.head_timeout->count()))};
      }
      wait = std::min(wait, left);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, wait.count())), nullptr);
  }
}

// Publishes how the exchange ended: its failure, or its response.
void finish(Shared& s, CURLcode code, const char* errbuf, const Describe& describe) {
  if (code != CURLE_OK) {
    if (s.too_large)
      return fail_with(s, ErrorKind::Other,
                       describe(fmt::format("response body larger than {} bytes", s.request.max_body_bytes)));
    if (s.refused_redirect)
      return fail_with(s, ErrorKind::Other,
                       describe(fmt::format("HTTP {} redirect to another origin ({}) not followed", s.block_status,
                                            *s.refused_redirect)));
    std::string detail = curl_easy_strerror(code);
    if (errbuf[0] != '\0') detail += fmt::format(" ({})", trim_ascii(errbuf));
    return fail_with(s, classify(code), describe(detail));
  }
  s.publish_head();  // a response without a final blank line still has its status
  {
    std::lock_guard lock(s.mutex);
    s.response.body = std::move(s.body);
  }
  s.move_to(Transfer::State::Done);
}

// Runs the exchange of `s` to its end on the calling thread.
void run(Shared& s) {
  global_init();
  const Request& r = s.request;
  const std::string origin = url_origin(r.url);
  const Describe describe = [&](std::string_view what) { return fmt::format("{} {}: {}", r.method, origin, what); };

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail_with(s, ErrorKind::Other, describe("cannot create a libcurl handle"));
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  const auto headers = header_list(r);
  if (!set_options(e, s, headers.get(), errbuf)) {
    return fail_with(s, ErrorKind::Other, describe("unusable request options"));
  }

  curl_multi_add_handle(multi.get(), e);
  {
    std::lock_guard lock(s.mutex);
    s.multi = multi.get();
  }
  const std::optional<TransportError> abandoned = drive(multi.get(), s, describe);
  CURLcode code = CURLE_OK;
  if (!abandoned) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  {
    std::lock_guard lock(s.mutex);
    s.multi = nullptr;
  }
  curl_multi_remove_handle(multi.get(), e);

  if (abandoned) return fail_with(s, abandoned->kind(), abandoned->message());
  finish(s, code, errbuf, describe);
}

}  // namespace

KindedResult<Response, ErrorKind> perform(const Request& request) {
  Shared s;
  s.request = request;
  run(s);
  if (s.state == Transfer::State::Failed) return tl::unexpected(s.error);
  return std::move(s.response);
}

// ---- Transfer ----

Transfer::Transfer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::unique_ptr<Transfer> Transfer::start(Request request, std::function<void()> on_change) {
  auto shared = std::make_shared<Shared>();
  shared->request = std::move(request);
  shared->on_change = std::move(on_change);
  std::unique_ptr<Transfer> t(new Transfer(shared));
  t->thread_ = std::thread([shared] { run(*shared); });
  return t;
}

Transfer::~Transfer() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void Transfer::cancel() {
  shared_->cancelled.store(true);
  std::lock_guard lock(shared_->mutex);
  if (shared_->multi != nullptr) curl_multi_wakeup(shared_->multi);
}

Transfer::State Transfer::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

Transfer::State Transfer::wait_head(std::chrono::milliseconds wait) {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait_for(lock, wait, [&] { return shared_->state != State::Pending; });
  return shared_->state;
}

Response Transfer::head() const {
  std::lock_guard lock(shared_->mutex);
  Response r;
  r.status = shared_->response.status;
  r.headers = shared_->response.headers;
  return r;
}

TransportError Transfer::error() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->error;
}

KindedResult<Response, ErrorKind> Transfer::finish() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(shared_->mutex);
  if (shared_->state == State::Failed) return tl::unexpected(shared_->error);
  return shared_->response;
}

#ifdef ORLA_TEST_HOOKS
namespace testing {
ErrorKind classify_curl_code(int code) { return classify(static_cast<CURLcode>(code)); }
}  // namespace testing
#endif

}  // namespace orla::http
