#pragma once
// The client side of the proxy protocols the stand-in really speaks to a line: SOCKS5 (RFC 1928, with the
// username/password method of RFC 1929) for "socks" outbounds and HTTP CONNECT for "http" outbounds.
#include <cstdint>
#include <string>

#include "net.h"

namespace standin {

enum class UpstreamProtocol { socks5, http_connect };

// How a line is spoken to, read from its outbound.
struct Upstream {
  UpstreamProtocol protocol = UpstreamProtocol::socks5;
  std::string username;  // empty: no authentication
  std::string password;
};

struct Opened {
  std::string error;       // empty once the line has connected to the destination
  bool timed_out = false;  // the line did not answer within the limit
  std::string early;       // bytes of the destination the line sent along with its answer
};

// On `line`, a socket connected to the line's server, asks the line to connect to host:port within `limit`.
asio::awaitable<Opened> open_through(tcp::socket& line, const Upstream& upstream, std::string host, std::uint16_t port,
                                     Millis limit);

}  // namespace standin
