/*
 * Turns host and port text into listening or connected TCP sockets, and failures into readable
 * messages. host_port and split_host_port convert between the joined and separate forms, and the
 * socket functions use host_port to name the address in their errors. Failures are returned as
 * values: listen_tcp gives an error text or nothing, connect_tcp a Connected with either a socket
 * or a failure kind and text.
 */
#include "net.h"

#include <cctype>

namespace standin {

std::string error_text(const asio::error_code& ec) {
  std::string text = ec.message();
  // Lowers a leading capital unless a second one follows, so "Connection refused" becomes
  // "connection refused" while an acronym stays intact.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  // A colon in the host means an IPv6 address, which needs brackets to set the port apart: "::1"
  // and 443 give "[::1]:443".
  std::string out = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return out + ":" + std::to_string(port);
}

std::optional<std::string> listen_tcp(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port) {
  const std::string address = host_port(host, port);
  asio::error_code ec;
  // Accepts only a literal IP address; a host name sets ec and is reported below without any
  // lookup.
  tcp::endpoint endpoint(asio::ip::make_address(host, ec), port);
  if (ec) return "listen tcp " + address + ": " + error_text(ec);
  if (acceptor.open(endpoint.protocol(), ec); ec) return "listen tcp " + address + ": socket: " + error_text(ec);
  // Has to come after open, which creates the socket, and before bind, which is where the option
  // takes effect.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return "listen tcp " + address + ": bind: " + error_text(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return "listen tcp " + address + ": listen: " + error_text(ec);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  // The last colon is used, so those inside "[::1]:443" stay with the host. At most five digits
  // are let through, so the sum below cannot exceed 99999 or overflow before the range check.
  if (colon == std::string_view::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

namespace {

asio::awaitable<Connected> resolve_and_connect(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  Connected out;
  const std::string address = host_port(host, port);
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (rec || endpoints.empty()) {
    out.failure = DialFailure::resolve;
    out.error = "lookup " + host + ": " + (rec ? error_text(rec) : std::string("no such host"));
    co_return out;
  }
  tcp::socket socket(executor);
  // Tries the resolved addresses in turn until one accepts, so cec is set only when none did.
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (cec) {
    out.failure = DialFailure::refused;
    out.error = "dial tcp " + address + ": " + error_text(cec);
    co_return out;
  }
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  out.socket = std::move(socket);
  co_return out;
}

}  // namespace

asio::awaitable<Connected> connect_tcp(std::string host, std::uint16_t port, Millis limit) {
  // Built before the host is moved away, since the timeout message still needs it.
  const std::string address = host_port(host, port);
  // One limit covers the name lookup and the connection attempts together; an empty result means
  // it ran out.
  auto result = co_await with_timeout(resolve_and_connect(std::move(host), port), limit);
  if (result) co_return std::move(*result);
  Connected out;
  out.failure = DialFailure::timeout;
  out.error = "dial tcp " + address + ": i/o timeout";
  co_return out;
}

}  // namespace standin
