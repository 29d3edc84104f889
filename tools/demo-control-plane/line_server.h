#pragma once
// One line of the demo's subscription: a small forwarding proxy on 127.0.0.1 that speaks SOCKS5 (without
// authentication, CONNECT) and HTTP CONNECT, connects to the destination a client names and relays both
// ways. The core's "socks" and "http" outbounds point at it, so the traffic of a connection on this line
// really flows through it, and stopping the line ends that traffic, transfers in progress included.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

namespace demo {

class LineServer {
 public:
  using Log = std::function<void(std::string_view)>;
  LineServer(std::string tag, Log log);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and serves on threads of its own.
  [[nodiscard]] tl::expected<void, std::string> start(std::uint16_t port = 0);
  // Closes the listener and cuts every connection it carries; start() may open it again.
  void stop();

  [[nodiscard]] bool running() const;
  [[nodiscard]] std::uint16_t port() const;    // the port of the last start
  [[nodiscard]] std::size_t accepted() const;  // connections the listener took, a core's line checks included
  [[nodiscard]] std::size_t relayed() const;   // connections it carried to their destination

 private:
  struct Connection {
    int client = -1;
    int remote = -1;
    bool done = false;
    std::thread thread;
  };

  void accept_loop(int listener);
  void serve(Connection& connection);
  void reap_finished();  // the mutex is held
  // Registers the destination socket of `connection`; false when the line stopped meanwhile.
  bool attach_remote(Connection& connection, int remote);
  void finish(Connection& connection);

  const std::string tag_;
  const Log log_;
  mutable std::mutex mutex_;
  int listener_ = -1;
  bool stopping_ = false;
  std::uint16_t port_ = 0;
  std::size_t accepted_ = 0;
  std::size_t relayed_ = 0;
  std::thread acceptor_;
  std::list<Connection> connections_;
};

}  // namespace demo
