#pragma once
// A loopback HTTPS server that misbehaves on the wire, where the scripted test server can only answer well:
// each connection reads one request head and then plays one script (a head announcing more body than is
// sent, a reset in the middle of the body, a body that stops). Its certificate chains to the build's first
// built-in root, like the test server's default.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace orla::faults {

enum class WireFault {
  Truncated,  // the head announces the whole body; half of it comes, then an orderly close
  Reset,      // half of the body comes, then the connection is reset
  Stall,      // half of the body comes, then nothing until the client gives up
};

class RawServer {
 public:
  RawServer(WireFault fault, int status, std::string content_type, std::string body);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] std::string base() const;
  [[nodiscard]] int connections() const { return connections_; }

 private:
  void serve();
  void serve_one(int fd);

  WireFault fault_;
  int status_;
  std::string content_type_;
  std::string body_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::shared_ptr<void> ctx_;  // SSL_CTX
  std::thread thread_;
};

}  // namespace orla::faults
