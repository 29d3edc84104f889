/*
 * Accepts proxy clients on one port, works out from their first bytes where they want to go, dials
 * that destination through the router and relays bytes both ways. Each connection runs as one
 * session coroutine: read_opening picks the SOCKS5 or HTTP reader, both return an Opening, and
 * from there the session is the same except for the reply the client expects. Readers share one
 * buffer, because a read may bring more than the handshake; the surplus travels on in
 * Opening::forward. listen must succeed before start, and the server must outlive its sessions,
 * which use its references.
 */
#include "mixed_inbound.h"

#include <array>

#include "http.h"
#include "log.h"

namespace standin {
namespace {

// Bounds only the reading of the opening; dialing and relaying do not run under it.
constexpr Millis kHandshakeTimeout = 30s;

enum class Kind { http_connect, http_forward, socks };

// What a client asked for, read from its first bytes.
struct Opening {
  Kind kind = Kind::http_connect;
  std::string host;
  std::uint16_t port = 0;
  std::string link;     // what observation records as the probed link
  // Must be written to the destination before the relay starts, since these bytes were already
  // taken from the client's socket and no later read will return them.
  std::string forward;  // bytes for the destination before relaying (a rewritten request head, early data)
};

// Reads from `socket` until `buffer` holds at least `size` bytes.
asio::awaitable<void> fill(tcp::socket& socket, std::string& buffer, std::size_t size) {
  std::array<char, 4096> chunk;
  // A read can append more than was asked for, so callers must treat size as a minimum and keep
  // the rest. A closed connection throws here, which ends the session through its catch.
  while (buffer.size() < size) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    buffer.append(chunk.data(), n);
  }
}

// Takes the bytes by value: they live in this coroutine's frame until the write is done.
asio::awaitable<void> send(tcp::socket& socket, std::string bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

std::string simple_response(int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::reason(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// SOCKS5 (RFC 1928): method negotiation without authentication, then one CONNECT request.
asio::awaitable<std::optional<Opening>> read_socks(tcp::socket& client, std::string& buffer) {
  co_await fill(client, buffer, 2);
  // The greeting is version, method count, then that many method bytes: 05 01 00 gives methods =
  // 1, so 3 bytes are needed. The unsigned cast keeps counts above 127 from turning negative.
  const std::size_t methods = static_cast<unsigned char>(buffer[1]);
  co_await fill(client, buffer, 2 + methods);
  const bool no_auth = buffer.substr(2, methods).find('\0') != std::string::npos;
  // Dropping just the greeting leaves any request bytes the client sent along with it at the
  // front, so the offsets below start at 0.
  buffer.erase(0, 2 + methods);
  if (!no_auth) {
    co_await send(client, std::string("\x05\xff", 2));
    co_return std::nullopt;
  }
  // The explicit length matters: built from the literal alone, the string would stop at the zero
  // byte.
  co_await send(client, std::string("\x05\x00", 2));

  // Five bytes reach the first address byte, which for a domain name is its length and is needed
  // to know how much more to read.
  co_await fill(client, buffer, 5);
  const auto command = static_cast<unsigned char>(buffer[1]);
  const auto address_type = static_cast<unsigned char>(buffer[3]);
  std::size_t address_end = 0;
  Opening opening;
  opening.kind = Kind::socks;
  if (address_type == 1) {
    address_end = 4 + 4;
    co_await fill(client, buffer, address_end + 2);
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(buffer.begin() + 4, 4, bytes.begin());
    opening.host = asio::ip::make_address_v4(bytes).to_string();
  } else if (address_type == 3) {
    // For "example.com" the length byte is 11, so the address ends at 16 and the request needs 18
    // bytes with its port.
    address_end = 5 + static_cast<unsigned char>(buffer[4]);
    co_await fill(client, buffer, address_end + 2);
    opening.host = buffer.substr(5, address_end - 5);
  } else if (address_type == 4) {
    address_end = 4 + 16;
    co_await fill(client, buffer, address_end + 2);
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(buffer.begin() + 4, 16, bytes.begin());
    opening.host = asio::ip::make_address_v6(bytes).to_string();
  } else {
    co_await send(client, std::string("\x05\x08\x00\x01\0\0\0\0\0\0", 10));  // address type not supported
    co_return std::nullopt;
  }
  if (buffer[0] != 5 || command != 1) {
    co_await send(client, std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10));  // command not supported
    co_return std::nullopt;
  }
  // The port is in network byte order: bytes 01 BB give 1 * 256 + 187 = 443. Without the unsigned
  // casts a byte such as BB could sign-extend and spoil the result.
  opening.port = static_cast<std::uint16_t>(static_cast<unsigned char>(buffer[address_end]) << 8 |
                                            static_cast<unsigned char>(buffer[address_end + 1]));
  opening.link = host_port(opening.host, opening.port);
  opening.forward = buffer.substr(address_end + 2);
  co_return opening;
}

asio::awaitable<std::optional<Opening>> read_http(tcp::socket& client, std::string& buffer) {
  std::size_t head_end;
  std::array<char, 4096> chunk;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Checked only while the blank line is still missing and before each read, so the buffer can
    // pass the limit by at most one chunk.
    if (buffer.size() > http::kMaxHead) {
      co_await send(client, simple_response(400, "request head too large"));
      co_return std::nullopt;
    }
    std::size_t n = co_await client.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    buffer.append(chunk.data(), n);
  }
  // The two extra bytes keep the line break that ends the last header line, while the blank line
  // itself stays out.
  auto request = http::parse_head(std::string_view(buffer).substr(0, head_end + 2));
  std::string early = buffer.substr(head_end + 4);
  if (!request) {
    co_await send(client, simple_response(400, "malformed request"));
    co_return std::nullopt;
  }
  Opening opening;
  if (request->method == "CONNECT") {
    auto target = split_host_port(request->target);
    if (!target) {
      co_await send(client, simple_response(400, "bad CONNECT target"));
      co_return std::nullopt;
    }
    opening.kind = Kind::http_connect;
    std::tie(opening.host, opening.port) = *target;
    opening.link = host_port(opening.host, opening.port);
    opening.forward = std::move(early);
    co_return opening;
  }
  bool https = false;
  auto url = http::parse_http_url(request->target, &https);
  if (!url || https) {
    // An https URL would need TLS to the destination, which the client has to run itself through a
    // CONNECT tunnel.
    co_await send(client, simple_response(400, https ? "use CONNECT for https" : "not a proxy request"));
    co_return std::nullopt;
  }
  // One request per proxied connection: the destination is told to close after its answer, and the
  // relay ends the client's connection with it, so a next request never reaches the wrong host.
  std::string head = request->method + " " + url->path_and_query + " " + request->version + "\r\n";
  bool has_host = false;
  for (const auto& [name, value] : request->headers) {
    // These headers concern the client's connection to the proxy, not the destination. Dropping
    // them keeps proxy credentials from being passed on and avoids contradicting the "Connection:
    // close" added below.
    if (http::iequals(name, "Proxy-Connection") || http::iequals(name, "Proxy-Authorization") ||
        http::iequals(name, "Connection") || http::iequals(name, "Keep-Alive")) {
      continue;
    }
    has_host = has_host || http::iequals(name, "Host");
    head += name + ": " + value + "\r\n";
  }
  // A Host header from the client is kept as sent; only a request without one gets it from the
  // URL.
  if (!has_host) head += "Host: " + host_port(url->host, url->port) + "\r\n";
  head += "Connection: close\r\n\r\n";
  opening.kind = Kind::http_forward;
  opening.host = url->host;
  opening.port = url->port;
  opening.link = request->target;
  // The early bytes are the start of a request body, if there is one; the relay carries whatever
  // part has not arrived yet.
  opening.forward = head + early;
  co_return opening;
}

asio::awaitable<std::optional<Opening>> read_opening(tcp::socket& client) {
  std::string buffer;
  co_await fill(client, buffer, 1);
  // The byte stays in the buffer, as both readers parse from the very beginning. 5 is the SOCKS
  // version, which cannot start an HTTP method.
  if (buffer[0] == 5) co_return co_await read_socks(client, buffer);
  if (buffer[0] == 4) co_return std::nullopt;  // SOCKS4 is not served
  co_return co_await read_http(client, buffer);
}

// Copies one direction until it ends, then passes the end on. With `end_both`, the end of this direction
// also ends the other one (the answer of a forwarded request is complete when the destination closes).
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::uint64_t& counter, bool end_both) {
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    // Errors come back as values instead of exceptions, so the shutdown below runs however the
    // copying ends.
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(chunk), use_tuple);
    if (read_error) break;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), use_tuple);
    if (write_error) break;
    counter += written;
  }
  asio::error_code ignored;
  // Closes only the sending side, so a client that has finished sending can still receive the rest
  // of the answer.
  to.shutdown(tcp::socket::shutdown_send, ignored);
  // Closing the socket also fails the read the opposite pump has pending on it, which is what lets
  // that pump finish.
  if (end_both) to.close(ignored);
}

// Meant for a dial that gave no socket. Blocked is tested first, so it wins over whatever outcome
// is set.
std::uint8_t socks_reply(const Dialed& dialed) {
  if (dialed.blocked) return 0x02;                           // connection not allowed by ruleset
  if (dialed.outcome == ProbeOutcome::timeout) return 0x06;  // TTL expired
  return 0x05;                                               // connection refused
}

}  // namespace

MixedInboundServer::MixedInboundServer(asio::io_context& io, MixedInbound options, Router& router, Observer& observer,
                                       Traffic& traffic)
    : options_(std::move(options)), acceptor_(io), router_(router), observer_(observer), traffic_(traffic) {}

std::string MixedInboundServer::name() const {
  return "inbound/mixed" + (options_.tag.empty() ? std::string() : "[" + options_.tag + "]");
}

std::optional<std::string> MixedInboundServer::listen() {
  return listen_tcp(acceptor_, options_.listen, options_.port);
}

// Needs a successful listen. The endpoint is read back from the acceptor, so with a configured
// port of 0 the line names the port really in use. The accept loop captures this, so the object
// must stay in place while the loop runs.
void MixedInboundServer::start() {
  const auto endpoint = acceptor_.local_endpoint();
  log::info(name() + ": tcp server started at " + host_port(endpoint.address().to_string(), endpoint.port()));
  asio::co_spawn(acceptor_.get_executor(),
                 accept_each(acceptor_, [this](tcp::socket socket) { return session(std::move(socket)); }),
                 asio::detached);
}

asio::awaitable<void> MixedInboundServer::session(tcp::socket client) {
  try {
    auto opening = co_await with_timeout(read_opening(client), kHandshakeTimeout);
    // The outer value is empty when the time limit passed, the inner one when the reader turned
    // the client away; any reply was already sent there.
    if (!opening || !*opening) co_return;
    const Opening& open = **opening;
    log::info(name() + ": inbound connection to " + host_port(open.host, open.port));

    Dialed dialed = co_await router_.dial(router_.entry_tag(), open.host, open.port);
    // Blocked dials and dials without a line are not recorded. A failed dial is recorded with its
    // outcome but without a delay.
    if (!dialed.blocked && !dialed.line.empty()) {
      observer_.record(dialed.line, open.link, dialed.outcome,
                       dialed.socket ? std::optional<int>(dialed.delay_ms) : std::nullopt);
    }
    if (!dialed.socket) {
      log::error(name() + ": open connection to " + host_port(open.host, open.port) + ": " + dialed.error);
      if (open.kind == Kind::socks) {
        const char reply[10] = {5, static_cast<char>(socks_reply(dialed)), 0, 1, 0, 0, 0, 0, 0, 0};
        co_await send(client, std::string(reply, sizeof reply));
      } else {
        co_await send(client, simple_response(dialed.outcome == ProbeOutcome::timeout ? 504 : 502, dialed.error));
      }
      co_return;
    }
    tcp::socket& remote = *dialed.socket;
    if (open.kind == Kind::socks) {
      co_await send(client, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    } else if (open.kind == Kind::http_connect) {
      // A forwarded HTTP request gets no reply from here, because the destination's own answer is
      // the reply.
      co_await send(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    // These bytes came with the dial and belong to the client. They go after the handshake reply,
    // which the client must see first, and before the relay, to keep the stream in order.
    if (!dialed.early.empty()) {
      co_await send(client, dialed.early);
      traffic_.down += dialed.early.size();
    }
    if (!open.forward.empty()) {
      co_await send(remote, open.forward);
      traffic_.up += open.forward.size();
    }
    using namespace asio::experimental::awaitable_operators;
    const bool forward = open.kind == Kind::http_forward;
    // Waits for both directions. In a tunnel each side ends on its own; for a forwarded request
    // the end of the answer closes the client and so stops the upload too.
    co_await (pump(client, remote, traffic_.up, false) && pump(remote, client, traffic_.down, forward));
  } catch (const std::exception&) {
    // The client went away during the handshake; the sockets close with this frame.
  }
}

}  // namespace standin
