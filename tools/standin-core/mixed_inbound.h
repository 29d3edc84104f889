#pragma once
// The "mixed" inbound: an HTTP proxy (CONNECT and absolute-form requests) and SOCKS5 (no authentication,
// CONNECT) on one port, told apart by the first byte a client sends.
#include <optional>
#include <string>

#include "config.h"
#include "net.h"
#include "observation.h"
#include "router.h"

namespace standin {

class MixedInboundServer {
 public:
  MixedInboundServer(asio::io_context& io, MixedInbound options, Router& router, Observer& observer, Traffic& traffic);

  // Binds the listener; the error reads like sing-box's ("listen tcp 127.0.0.1:2080: bind: address already
  // in use").
  [[nodiscard]] std::optional<std::string> listen();
  void start();

  [[nodiscard]] std::string name() const;  // "inbound/mixed[mixed-in]"
  [[nodiscard]] tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::awaitable<void> session(tcp::socket client);

  MixedInbound options_;
  tcp::acceptor acceptor_;
  Router& router_;
  Observer& observer_;
  Traffic& traffic_;
};

}  // namespace standin
