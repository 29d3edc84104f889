/*
 * Runs an HTTP/1.1 server on one TCP listener that reports and changes the router's state,
 * measures delays and streams byte counts. After listen() and then start(), each connection gets
 * its own session() loop: read_request() takes one request off the connection's buffer, handle()
 * applies the origin, preflight and secret checks in that order, and route() picks the action.
 * Actions return a Response for session() to write, except the traffic stream, which is only
 * flagged and then takes over the socket. Delay tests go through url_test(), which feeds both the
 * observer and history_, and proxy_json() reads history_ back.
 */
#include "control_api.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>

#include "log.h"

namespace standin {
namespace {

using nlohmann::json;

// Covers the whole first request, head and body together, because session() puts one timeout
// around the complete read_request() call.
constexpr Millis kFirstRequestTimeout = 30s;
// Applies from the second request on a kept connection, and includes the quiet time before that
// request begins.
constexpr Millis kIdleTimeout = 60s;
// Checked against the announced Content-Length before any further body bytes are read, so an
// oversized body is refused with 413 without being collected.
constexpr std::size_t kMaxBody = 1024 * 1024;
// Upper bound for the client's own "timeout" value; delay_query() lowers larger values to it
// instead of refusing them.
constexpr int kMaxDelayTimeoutMs = 30000;

// Leaves the headers empty and the stream flag off; handle() adds the cross-origin headers
// afterwards, so the actions need not know about them.
ControlApi::Response json_response(int status, const json& body) { return {status, body.dump(), {}, false}; }

ControlApi::Response message(int status, std::string_view text) {
  return json_response(status, json{{"message", text}});
}

// The empty body goes with the status: serialize() leaves out the content headers and the body
// whenever it sees 204.
ControlApi::Response no_content() { return {204, {}, {}, false}; }

// Clash's names of the outbound types, as sing-box reports them.
std::string clash_type(std::string_view type) {
  // The views point at string literals, so the static map owns no text. A type without an entry is
  // reported as it is written in the configuration, so it still gets a non-empty name.
  static const std::map<std::string_view, std::string_view> names = {{"direct", "Direct"},
                                                                     {"block", "Reject"},
                                                                     {"dns", "DNS"},
                                                                     {"selector", "Selector"},
                                                                     {"urltest", "URLTest"},
                                                                     {"socks", "Socks"},
                                                                     {"http", "HTTP"},
                                                                     {"shadowsocks", "Shadowsocks"},
                                                                     {"vmess", "VMess"},
                                                                     {"trojan", "Trojan"},
                                                                     {"wireguard", "WireGuard"},
                                                                     {"hysteria", "Hysteria"},
                                                                     {"hysteria2", "Hysteria2"},
                                                                     {"vless", "VLESS"},
                                                                     {"shadowtls", "ShadowTLS"},
                                                                     {"tuic", "TUIC"},
                                                                     {"anytls", "AnyTLS"},
                                                                     {"ssh", "SSH"},
                                                                     {"tor", "Tor"},
                                                                     {"naive", "Naive"}};
  auto it = names.find(type);
  return std::string(it != names.end() ? it->second : type);
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the local tm, unlike gmtime, whose result lives in storage shared by the whole process.
  gmtime_r(&now, &tm);
  // The format gives 20 characters for a four-digit year, plus the terminating null, which leaves
  // room in the 32.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Compares without an early exit, so that the answer time does not tell how much of a guess was right.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // Different lengths end here, which also keeps b[i] within range in the loop below.
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  // XOR yields 0 only for equal bytes and OR keeps each bit once set, so a single difference
  // anywhere leaves diff nonzero to the end.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Builds the complete answer in one string. A kept connection depends on the exact Content-Length,
// since the client finds the start of the next answer by it. A 204 has no body by definition, so
// it goes out with neither content header and ends at the blank line.
std::string serialize(const ControlApi::Response& response, bool keep_alive) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(http::reason(response.status)) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (response.status != 204) {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (response.status != 204) out += response.body;
  return out;
}

// The delay-test query: a http(s) URL and a timeout in milliseconds.
std::optional<std::pair<std::string, Millis>> delay_query(const http::Request& request) {
  auto params = http::query_params(request.target);
  auto url = params.find("url");
  auto timeout = params.find("timeout");
  // url_test() dereferences the parsed URL without a check of its own, so a URL that does not
  // parse must be turned away here.
  if (url == params.end() || !http::parse_http_url(url->second) || timeout == params.end()) return std::nullopt;
  const std::string& t = timeout->second;
  // Nine digits at most give 999999999, which fits an int, so std::stoi below cannot throw for
  // range; the digit check rules out signs and blanks.
  if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  // "0" becomes 1 ms and "45000" becomes 30000 ms; neither is an error.
  int ms = std::clamp(std::stoi(t), 1, kMaxDelayTimeoutMs);
  return std::pair{url->second, Millis(ms)};
}

}  // namespace

ControlApi::ControlApi(asio::io_context& io, ClashApiOptions options, std::string app_origin, Router& router,
                       Observer& observer, Traffic& traffic, std::uint16_t mixed_port)
    : options_(std::move(options)),
      app_origin_(std::move(app_origin)),
      acceptor_(io),
      router_(router),
      observer_(observer),
      traffic_(traffic),
      mixed_port_(mixed_port) {}

// Has to come before start(), which asks the acceptor for its local endpoint and begins accepting
// on it.
std::optional<std::string> ControlApi::listen() { return listen_tcp(acceptor_, options_.host, options_.port); }

void ControlApi::start() {
  // Taken from the socket and not from the options, so that a configured port 0 is logged as the
  // port the system picked.
  const auto endpoint = acceptor_.local_endpoint();
  log::info("clash-api: restful api listening at " + host_port(endpoint.address().to_string(), endpoint.port()));
  // The accept loop and the sessions it opens hold `this` and run detached, so this object must
  // outlive the work on its executor.
  asio::co_spawn(acceptor_.get_executor(),
                 accept_each(acceptor_, [this](tcp::socket socket) { return session(std::move(socket)); }),
                 asio::detached);
}

namespace {

// Reads one request (head and Content-Length body) from the connection; the buffer keeps what follows it.
// nullopt: the peer closed, or sent something this server answers with 400 and a close (`error_status`).
asio::awaitable<std::optional<http::Request>> read_request(tcp::socket& socket, std::string& buffer,
                                                           int& error_status) {
  std::array<char, 4096> chunk;
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the buffer can pass the limit by at most one chunk of 4096
    // bytes.
    if (buffer.size() > http::kMaxHead) {
      error_status = 400;
      co_return std::nullopt;
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    // error_status stays 0 here, which tells session() to close without writing an answer.
    if (ec) co_return std::nullopt;
    buffer.append(chunk.data(), n);
  }
  // The +2 keeps the line break of the last header line and drops the blank line. Parsing comes
  // before the erase because parse_head() reads from a view into this buffer.
  auto request = http::parse_head(std::string_view(buffer).substr(0, head_end + 2));
  buffer.erase(0, head_end + 4);
  if (!request) {
    error_status = 400;
    co_return std::nullopt;
  }
  // Without a length there is no telling where the body ends and the next request begins, so the
  // connection cannot go on after this answer.
  if (request->header("Transfer-Encoding")) {
    error_status = 411;  // bodies come with a Content-Length here
    co_return std::nullopt;
  }
  std::size_t length = 0;
  if (auto value = request->header("Content-Length")) {
    // Up to nine digits always fit std::stoul's result, so the conversion cannot throw; the real
    // size limit follows. With no such header the length stays 0 and the body is empty.
    if (value->empty() || value->size() > 9 ||
        !std::all_of(value->begin(), value->end(), [](unsigned char c) { return std::isdigit(c); })) {
      error_status = 400;
      co_return std::nullopt;
    }
    length = std::stoul(std::string(*value));
    if (length > kMaxBody) {
      error_status = 413;
      co_return std::nullopt;
    }
  }
  // Part or all of the body may have arrived with the head, in which case fewer reads or none are
  // needed.
  while (buffer.size() < length) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) co_return std::nullopt;
    buffer.append(chunk.data(), n);
  }
  request->body = buffer.substr(0, length);
  // Removes just this body. Bytes of a following request sent early stay in the buffer, and the
  // next call starts with them.
  buffer.erase(0, length);
  co_return request;
}

}  // namespace

asio::awaitable<void> ControlApi::session(tcp::socket socket) {
  // Lives as long as the connection, not the request, because it carries surplus bytes from one
  // request to the next.
  std::string buffer;
  bool first = true;
  try {
    for (;;) {
      int error_status = 0;
      auto request = co_await with_timeout(read_request(socket, buffer, error_status),
                                           first ? kFirstRequestTimeout : kIdleTimeout);
      first = false;
      // Two layers of optional: the outer one is empty when the time ran out, the inner one when
      // read_request() gave up. Only a nonzero error_status gets an answer, so a timeout or a
      // closed peer ends the session silently.
      if (!request || !*request) {
        if (error_status) {
          // A named string, since asio::buffer only points at the text, which must stay alive
          // while the write is suspended.
          const std::string answer = serialize(message(error_status, "Body invalid"), false);
          co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
        }
        co_return;
      }
      Response response = co_await handle(**request);
      const bool keep_alive = (*request)->keep_alive() && !response.traffic_stream;
      // The stream has no known length, so its head is written here by hand with chunked encoding
      // instead of by serialize(). It lasts as long as the connection does, hence the return
      // afterwards.
      if (response.traffic_stream) {
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
        head += "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        co_await stream_traffic(socket, std::move(head));
        co_return;
      }
      const std::string answer = serialize(response, keep_alive);
      co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
      if (!keep_alive) co_return;
    }
  } catch (const std::exception&) {
    // The peer went away; the socket closes with this frame.
  }
}

// Origins are compared byte for byte, scheme and port included. A "*" entry in the configured list
// admits any origin.
bool ControlApi::origin_allowed(std::string_view origin) const {
  if (origin == app_origin_) return true;
  return std::any_of(options_.allowed_origins.begin(), options_.allowed_origins.end(),
                     [&](const std::string& allowed) { return allowed == origin || allowed == "*"; });
}

// With no secret configured every request passes. Otherwise the whole header value must equal
// "Bearer " plus the secret, with that spelling and a single space.
bool ControlApi::authorized(const http::Request& request) const {
  if (options_.secret.empty()) return true;
  auto header = request.header("Authorization");
  return header && constant_time_equal(*header, "Bearer " + options_.secret);
}

asio::awaitable<ControlApi::Response> ControlApi::handle(const http::Request& request) {
  // Cross-origin answers name the one origin asked about (or "*" when the configuration allows every
  // origin); credentials are never allowed. A request from a page of any other origin is refused before it
  // can change anything: without a preflight a page could still send simple requests such as the POST of
  // the observation close.
  std::vector<std::pair<std::string, std::string>> cors;
  auto origin = request.header("Origin");
  if (origin) {
    // Refused before cors is filled, so this answer carries no Access-Control-Allow-Origin.
    if (!origin_allowed(*origin)) co_return message(403, "origin not allowed");
    // Decides between naming the origin and "*": with a list of just "*", the app's own origin is
    // still echoed by name, while any other gets "*".
    const bool exact = *origin == app_origin_ ||
                       std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), *origin) !=
                           options_.allowed_origins.end();
    cors.emplace_back("Access-Control-Allow-Origin", exact ? std::string(*origin) : "*");
    // Tells caches that the answer depends on the Origin header, so one origin's copy is not
    // served to another.
    cors.emplace_back("Vary", "Origin");
  }
  // Answered before authorized() because browsers send a preflight without the Authorization
  // header; a 401 here would block each cross-origin call that needs the secret.
  if (request.method == "OPTIONS") {
    Response response = no_content();
    response.headers = cors;
    // Only an OPTIONS request with both headers is a preflight; a plain one just learns the
    // methods from Allow.
    if (origin && request.header("Access-Control-Request-Method")) {
      response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      response.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
      response.headers.emplace_back("Access-Control-Max-Age", "600");
      auto private_network = request.header("Access-Control-Request-Private-Network");
      if (options_.allow_private_network && private_network && http::iequals(*private_network, "true")) {
        response.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
      }
    } else {
      response.headers.emplace_back("Allow", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    }
    co_return response;
  }
  Response response;
  if (!authorized(request)) {
    response = message(401, "Unauthorized");
  } else if (auto path = http::path_segments(request.target)) {
    response = co_await route(request, *path);
  } else {
    // path_segments() gives nothing when a percent escape in the path is malformed.
    response = message(400, "Body invalid");
  }
  // Added to errors such as 401 as well, since otherwise the browser would hide the status from
  // the calling page.
  response.headers.insert(response.headers.begin(), cors.begin(), cors.end());
  co_return response;
}

// Matches on decoded segments, so a tag containing a slash works when escaped: "/proxies/a%2Fb"
// has n == 2 and path[1] is "a/b". The length is tested before any segment is indexed. A path or
// method that matches nothing falls through to the 404 at the end; only "configs" answers 405.
asio::awaitable<ControlApi::Response> ControlApi::route(const http::Request& request,
                                                        const std::vector<std::string>& path) {
  const std::string& method = request.method;
  const std::size_t n = path.size();
  if (n >= 1 && path[0] == "proxies") {
    if (n == 1 && method == "GET") co_return proxies();
    if (n == 2 && method == "GET") {
      const Outbound* ob = router_.config().find(path[1]);
      co_return ob ? json_response(200, proxy_json(*ob)) : message(404, "Resource not found");
    }
    if (n == 2 && method == "PUT") co_return select(path[1], request);
    if (n == 3 && path[2] == "delay" && method == "GET") co_return co_await proxy_delay(path[1], request);
  } else if (n == 1 && path[0] == "configs") {
    if (method == "GET") co_return configs();
    if (method == "PATCH") co_return patch_configs(request);
    co_return message(405, "Method not allowed");
  } else if (n == 3 && path[0] == "group" && path[2] == "delay" && method == "GET") {
    co_return co_await group_delay(path[1], request);
  } else if (n == 1 && path[0] == "traffic" && method == "GET") {
    Response response;
    // Only raises the flag: route() has no socket, so session() does the streaming once handle()
    // has added its headers.
    response.traffic_stream = true;
    co_return response;
  } else if (n == 4 && path[0] == "orla" && path[1] == "n3" && path[2] == "v1") {
    if (path[3] == "windows" && method == "GET") co_return json_response(200, observer_.snapshot());
    if (path[3] == "close" && method == "POST") co_return close_observation();
  }
  co_return message(404, "Resource not found");
}

// The history is looked up under the leaf the tag currently leads to, so a group shows the last
// delay of the outbound it ends at. It holds one entry at most, and none if the leaf has not been
// tested or its last test failed.
json ControlApi::proxy_json(const Outbound& outbound) const {
  json history = json::array();
  if (auto it = history_.find(router_.leaf_of(outbound.tag)); it != history_.end()) {
    history.push_back(json{{"time", it->second.time}, {"delay", it->second.delay_ms}});
  }
  json record = {{"type", clash_type(outbound.type)}, {"name", outbound.tag}, {"history", std::move(history)}};
  if (outbound.kind == OutboundKind::selector || outbound.kind == OutboundKind::urltest) {
    record["now"] = router_.now(outbound);
    record["all"] = outbound.members;
  }
  return record;
}

ControlApi::Response ControlApi::proxies() const {
  json all = json::object();
  for (const auto& ob : router_.config().outbounds) all[ob.tag] = proxy_json(ob);
  return json_response(200, json{{"proxies", std::move(all)}});
}

ControlApi::Response ControlApi::select(const std::string& group, const http::Request& request) {
  // The false turns exceptions off: malformed JSON yields a discarded value, which is not an
  // object and so ends in the 400 below.
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) return message(400, "Body invalid");
  switch (router_.select(group, body["name"].get<std::string>())) {
    case Router::SelectResult::ok:
      return no_content();
    case Router::SelectResult::unknown_group:
      return message(404, "Resource not found");
    case Router::SelectResult::not_selector:
      return message(400, "Must be a Selector");
    case Router::SelectResult::unknown_member:
      return message(404, "Proxy not found in group " + group);
  }
  // Reached only if the router returns a value outside the cases above.
  return message(500, "internal error");
}

// Only the mixed port and the mode come from live state; the other values are constants. The three
// strings of "mode-list" form a JSON array.
ControlApi::Response ControlApi::configs() const {
  return json_response(200, json{{"port", 0},
                                 {"socks-port", 0},
                                 {"redir-port", 0},
                                 {"tproxy-port", 0},
                                 {"mixed-port", mixed_port_},
                                 {"allow-lan", false},
                                 {"bind-address", "127.0.0.1"},
                                 {"mode", mode_name(router_.mode())},
                                 {"mode-list", {"rule", "global", "direct"}},
                                 {"log-level", "info"},
                                 {"ipv6", false},
                                 {"tun", nullptr}});
}

// "mode" is the one key acted on. Other keys are ignored, and a body without it, even {}, is
// answered with 204 and changes nothing. Setting the current mode again neither calls the router
// nor logs.
ControlApi::Response ControlApi::patch_configs(const http::Request& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return message(400, "Body invalid");
  if (auto it = body.find("mode"); it != body.end()) {
    auto mode = it->is_string() ? parse_mode(it->get<std::string>()) : std::nullopt;
    if (!mode) return message(400, "Body invalid");
    if (*mode != router_.mode()) {
      router_.set_mode(*mode);
      log::info("clash-api: updated mode: " + std::string(mode_name(*mode)));
    }
  }
  return no_content();
}

// Takes tag and url by value, so the coroutine holds its own copies while suspended. The URL must
// already have passed parse_http_url(), as delay_query() ensures. Besides returning the result it
// updates history_, and for most leaf kinds the observer.
asio::awaitable<ControlApi::UrlTest> ControlApi::url_test(std::string tag, std::string url, Millis limit) {
  bool https = false;
  auto target = http::parse_http_url(url, &https);
  // Started before the dial, so the delay includes connecting; the steady clock is not moved by
  // changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  std::string line;

  // One probe: through the outbound to the destination; a plain URL is asked for its status line, an https
  // URL counts once the connection stands (the stand-in speaks no TLS).
  auto probe = [&]() -> asio::awaitable<UrlTest> {
    Dialed dialed = co_await router_.dial(tag, target->host, target->port);
    // Stored outside the probe so that the bookkeeping below knows which outbound was used, even
    // if the time runs out while waiting for the answer.
    line = dialed.line;
    if (!dialed.socket) co_return UrlTest{dialed.outcome, 0};
    if (!https) {
      std::string request = "GET " + target->path_and_query +
                            " HTTP/1.1\r\nHost: " + host_port(target->host, target->port) +
                            "\r\nUser-Agent: sing-box\r\nConnection: close\r\n\r\n";
      auto [write_error, written] = co_await asio::async_write(*dialed.socket, asio::buffer(request), use_tuple);
      // Starts from what the dial already holds in `early`; those bytes may contain part or all of
      // the status line.
      std::string answer = dialed.early;
      std::array<char, 1024> chunk;
      // Stops at the first line break, since only the status line matters, and gives up on a peer
      // that sends 8192 bytes without one.
      while (!write_error && answer.find("\r\n") == std::string::npos && answer.size() < 8192) {
        auto [ec, n] = co_await dialed.socket->async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) break;
        answer.append(chunk.data(), n);
      }
      // Any status code counts as working: "HTTP/1.1 404 Not Found" passes, as it proves that the
      // path carries traffic both ways.
      if (write_error || !answer.starts_with("HTTP/1.") || answer.find("\r\n") == std::string::npos) {
        co_return UrlTest{ProbeOutcome::http_error, 0};
      }
    }
    auto ms = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start).count();
    // A probe under one millisecond is reported as 1, so a success never has a delay of 0.
    co_return UrlTest{ProbeOutcome::success, static_cast<int>(std::max<long long>(1, ms))};
  };

  auto result = co_await with_timeout(probe(), limit);
  UrlTest test = result ? *result : UrlTest{ProbeOutcome::timeout, 0};
  // Still empty when the limit struck before the dial returned; the result is then booked to the
  // leaf the tag leads to now.
  if (line.empty()) line = router_.leaf_of(tag);
  const Outbound* leaf = router_.config().find(line);
  // Block and dns outbounds, and leaves missing from the configuration, are kept out of the
  // observations. history_ below is updated for them all the same.
  if (leaf && leaf->kind != OutboundKind::block && leaf->kind != OutboundKind::dns) {
    observer_.record(line, url, test.outcome,
                     test.outcome == ProbeOutcome::success ? std::optional<int>(test.delay_ms) : std::nullopt);
  }
  if (test.outcome == ProbeOutcome::success) {
    history_[line] = Delay{utc_now(), test.delay_ms};
  } else {
    // A failure removes the older success, so that proxy_json() does not show a stale delay for an
    // outbound that no longer answers.
    history_.erase(line);
  }
  co_return test;
}

// Works for groups too, as url_test() dials whatever the tag leads to. An unknown name is reported
// before the query is looked at. Only running out of time gives 504; the remaining failures share
// 503.
asio::awaitable<ControlApi::Response> ControlApi::proxy_delay(const std::string& name, const http::Request& request) {
  if (!router_.config().find(name)) co_return message(404, "Resource not found");
  auto query = delay_query(request);
  if (!query) co_return message(400, "Body invalid");
  UrlTest test = co_await url_test(name, query->first, query->second);
  if (test.outcome == ProbeOutcome::success) co_return json_response(200, json{{"delay", test.delay_ms}});
  if (test.outcome == ProbeOutcome::timeout) co_return message(504, "Timeout");
  co_return message(503, "An error occurred in the delay test");
}

asio::awaitable<ControlApi::Response> ControlApi::group_delay(const std::string& name, const http::Request& request) {
  // Points into the router's configuration and is used again after the wait, so the configuration
  // must stay in place while the request is open.
  const Outbound* group = router_.config().find(name);
  if (!group) co_return message(404, "Resource not found");
  if (group->kind != OutboundKind::selector && group->kind != OutboundKind::urltest) {
    co_return message(404, "Resource not found");
  }
  auto query = delay_query(request);
  if (!query) co_return message(400, "Body invalid");

  // Every member is tested at once; the last test to finish wakes the waiting request.
  struct Shared {
    // The timer is set to the far end of the clock and never meant to expire; cancelling it is the
    // wake-up signal.
    explicit Shared(asio::any_io_executor ex) : done(ex, std::chrono::steady_clock::time_point::max()) {}
    std::vector<std::optional<int>> delays;
    // A plain counter without a lock, so the tests must not run on several threads at once.
    std::size_t pending = 0;
    asio::steady_timer done;
  };
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  shared->delays.resize(group->members.size());
  shared->pending = group->members.size();
  for (std::size_t i = 0; i < group->members.size(); ++i) {
    asio::co_spawn(
        executor,
        [this, shared, i, member = group->members[i], query = *query]() -> asio::awaitable<void> {
          UrlTest test = co_await url_test(member, query.first, query.second);
          if (test.outcome == ProbeOutcome::success) shared->delays[i] = test.delay_ms;
          if (--shared->pending == 0) shared->done.cancel();
        },
        asio::detached);
  }
  // An empty group has no test that could cancel the timer, so waiting would never end. The
  // cancellation arrives as an error in the tuple, not as an exception.
  if (shared->pending > 0) co_await shared->done.async_wait(use_tuple);

  json answer = json::object();
  std::optional<std::string> first_working;
  for (std::size_t i = 0; i < group->members.size(); ++i) {
    // Members that failed are left out of the answer. With members a, b, c and delays none, 80, 40
    // the answer is {"b": 80, "c": 40}.
    if (!shared->delays[i]) continue;
    answer[group->members[i]] = *shared->delays[i];
    if (!first_working) first_working = group->members[i];
  }
  // Takes the first working member in configuration order, not the quickest: b in that example. A
  // selector keeps its choice, and so does a urltest group where no member worked.
  if (group->kind == OutboundKind::urltest && first_working) router_.set_urltest_now(group->tag, *first_working);
  co_return json_response(200, answer);
}

ControlApi::Response ControlApi::close_observation() {
  // Must run before save_error() is read below, so that the answer describes this attempt. "saved"
  // is true only while the observer is enabled, whatever save() returned.
  const bool saved = observer_.save();
  return json_response(200,
                       json{{"enabled", observer_.enabled()},
                            {"saved", saved && observer_.enabled()},
                            {"save_error", observer_.save_error() ? json(*observer_.save_error()) : json(nullptr)}});
}

asio::awaitable<void> ControlApi::stream_traffic(tcp::socket& socket, std::string head) {
  auto [head_error, written] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
  if (head_error) co_return;
  // One line per second with the bytes of that second; the stream ends when the reader goes away.
  asio::steady_timer tick(socket.get_executor());
  auto next = std::chrono::steady_clock::now();
  Traffic last = traffic_;
  for (;;) {
    // Counts on from the previous deadline instead of from now, so the time spent writing does not
    // add up to a drift. After a slow write the overdue lines follow without a pause.
    next += 1s;
    tick.expires_at(next);
    auto [wait_error] = co_await tick.async_wait(use_tuple);
    if (wait_error) co_return;
    // One copy serves both for the difference and as the next starting point, so no bytes are lost
    // or counted twice between lines.
    const Traffic current = traffic_;
    std::string line = json{{"up", current.up - last.up}, {"down", current.down - last.down}}.dump() + "\n";
    last = current;
    char size[16];
    // Chunked encoding wants the length in hex, without the closing line break of the chunk. An
    // idle second gives {"down":0,"up":0} and a newline, 18 bytes, so the size line reads "12".
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    std::string chunk = size + line + "\r\n";
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
    if (ec) co_return;
  }
}

}  // namespace standin
