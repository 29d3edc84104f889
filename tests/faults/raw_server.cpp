#include "faults/raw_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/test_server.h"

namespace orla::faults {

RawServer::RawServer(WireFault fault, int status, std::string content_type, std::string body)
    : fault_(fault), status_(status), content_type_(std::move(content_type)), body_(std::move(body)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("raw server: no TLS context");
  ctx_ = std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  const auto cert = (test::cert_dir() / "server-root1.pem").string();
  const auto key = (test::cert_dir() / "server-root1.key").string();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("raw server: cannot load the certificate");

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw server: cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string RawServer::base() const { return fmt::format("https://127.0.0.1:{}", port_); }

void RawServer::serve() {
  std::vector<std::thread> workers;
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    workers.emplace_back([this, fd] { serve_one(fd); });
  }
  for (auto& w : workers) w.join();
}

namespace {

void wait_until_acknowledged(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int unacknowledged = 0;
  while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

void RawServer::serve_one(int fd) {
  // Every write goes out at once (no coalescing of the small answer behind an unacknowledged segment).
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
  SSL_set_fd(ssl, fd);
  const auto finish = [&](bool reset) {
    if (reset) {
      linger l{1, 0};  // close sends a reset, not an orderly end
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) return finish(true);
  // The request head (and whatever body came with it).
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish(true);
    request.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head =
      fmt::format("HTTP/1.1 {} Fault\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status_,
                  content_type_, body_.size());
  const std::string part = head + body_.substr(0, body_.size() / 2);
  SSL_write(ssl, part.data(), static_cast<int>(part.size()));
  switch (fault_) {
    case WireFault::Truncated:
      return finish(false);
    case WireFault::Reset:
      // The reset comes after what was written, not in place of it: a reset drops whatever the socket still
      // holds unsent, and a client that then saw the reset before any answer would report an unreachable
      // server instead of a broken answer. So the reset waits until the client's end has acknowledged every
      // byte (bounded: a client that stopped reading gets its reset anyway).
      wait_until_acknowledged(fd);
      return finish(true);
    case WireFault::Stall:
      // Silent until the client goes away or the server stops.
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          char probe;
          if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
          if (p.revents & (POLLHUP | POLLERR)) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      return finish(true);
  }
}

}  // namespace orla::faults
