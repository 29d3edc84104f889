/*
 * Runs one forwarding proxy on loopback that takes SOCKS5 and HTTP CONNECT on the same port. An
 * acceptor thread gives each client a thread of its own, which reads the request, dials the
 * destination, answers and then copies bytes both ways until the connection ends. The connection
 * list, descriptors, counters and stop flag are shared between these threads under one mutex.
 * Stopping shuts sockets down to wake blocked threads, and joins them with the mutex free because
 * they need it to finish.
 */
#include "line_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace demo {
namespace {

constexpr int kHandshakeSecs = 30;
constexpr int kConnectSecs = 5;
// Checked before each read of up to 4096 bytes, so an accepted head, early bytes included, can
// reach 16384 + 4096 = 20480 bytes.
constexpr std::size_t kMaxHead = 16 * 1024;

// Bounds each single receive or send, not a whole exchange; 0 seconds removes the limit.
void set_timeouts(int fd, int secs) {
  const timeval tv{secs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// False on end of stream, error or timeout, when `out` may be partly filled. A size of 0 succeeds
// without reading.
bool read_exactly(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Protocol { socks5, http };

// What a client asked the line for.
struct Request {
  Protocol protocol = Protocol::socks5;
  std::string host;
  std::uint16_t port = 0;
  // Filled by read_http() only: read_socks() reads exact sizes, so later bytes stay in the socket
  // for relay().
  std::string early;  // bytes the client sent after its request, for the destination
};

// The explicit length of 10 is needed because the replies contain zero bytes, at which a plain C
// string would end. The second byte is the reply code; the bound address and port are left zero.
const std::string kSocksRefused("\x05\x05\x00\x01\0\0\0\0\0\0", 10);
const std::string kSocksUnreachable("\x05\x04\x00\x01\0\0\0\0\0\0", 10);
const std::string kSocksSucceeded("\x05\x00\x00\x01\0\0\0\0\0\0", 10);

// Expects the version byte to be consumed already by read_request(). Lengths come from single
// bytes, at most 255, so they fit the buffer.
std::optional<Request> read_socks(int fd) {
  std::array<char, 256> buf;
  if (!read_exactly(fd, buf.data(), 1)) return std::nullopt;
  const auto methods = static_cast<unsigned char>(buf[0]);
  if (!read_exactly(fd, buf.data(), methods)) return std::nullopt;
  if (std::string_view(buf.data(), methods).find('\0') == std::string_view::npos) {
    send_all(fd, std::string_view("\x05\xff", 2));  // only "no authentication" is offered
    return std::nullopt;
  }
  if (!send_all(fd, std::string_view("\x05\x00", 2)) || !read_exactly(fd, buf.data(), 4)) return std::nullopt;
  const auto command = static_cast<unsigned char>(buf[1]);
  const auto address_type = static_cast<unsigned char>(buf[3]);
  if (buf[0] != 5) return std::nullopt;
  Request request;
  char text[INET6_ADDRSTRLEN] = {};
  if (address_type == 1) {
    if (!read_exactly(fd, buf.data(), 4)) return std::nullopt;
    request.host = ::inet_ntop(AF_INET, buf.data(), text, sizeof text);
  } else if (address_type == 4) {
    if (!read_exactly(fd, buf.data(), 16)) return std::nullopt;
    request.host = ::inet_ntop(AF_INET6, buf.data(), text, sizeof text);
  } else if (address_type == 3) {
    if (!read_exactly(fd, buf.data(), 1)) return std::nullopt;
    const auto size = static_cast<unsigned char>(buf[0]);
    if (!read_exactly(fd, buf.data(), size)) return std::nullopt;
    request.host.assign(buf.data(), size);
  } else {
    send_all(fd, std::string_view("\x05\x08\x00\x01\0\0\0\0\0\0", 10));  // address type not supported
    return std::nullopt;
  }
  // The port is in network order: bytes 0x01 0xBB give 1 * 256 + 187 = 443.
  if (!read_exactly(fd, buf.data(), 2)) return std::nullopt;
  request.port =
      static_cast<std::uint16_t>(static_cast<unsigned char>(buf[0]) << 8 | static_cast<unsigned char>(buf[1]));
  // Checked only after the address and port are read, since closing a socket with unread input can
  // reset the connection and lose the reply.
  if (command != 1) {
    send_all(fd, std::string_view("\x05\x07\x00\x01\0\0\0\0\0\0", 10));  // command not supported
    return std::nullopt;
  }
  return request;
}

std::optional<Request> read_http(int fd, char first) {
  std::string head(1, first);
  std::array<char, 4096> chunk;
  std::size_t end;
  // Searches the whole head again after each read, so a blank line split between two reads is
  // still found.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(chunk.data(), static_cast<std::size_t>(n));
  }
  // "CONNECT host:port HTTP/1.1"
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  // With no space or just one, both positions are equal and the target stays empty, which leads to
  // the 405 below.
  const std::string target =
      first_space < last_space ? line.substr(first_space + 1, last_space - first_space - 1) : std::string();
  // The last colon splits host from port, so "[::1]:443" gives "[::1]" and "443"; the brackets are
  // then removed because getaddrinfo() takes a bare "::1".
  const auto colon = target.rfind(':');
  if (line.substr(0, first_space) != "CONNECT" || colon == std::string::npos || colon + 1 == target.size()) {
    send_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return std::nullopt;
  }
  Request request;
  request.protocol = Protocol::http;
  request.host = target.substr(0, colon);
  if (request.host.size() >= 2 && request.host.front() == '[' && request.host.back() == ']') {
    request.host = request.host.substr(1, request.host.size() - 2);
  }
  const std::string port = target.substr(colon + 1);
  // The length and digit tests come first so that std::stoi cannot throw; the port is known not to
  // be empty. "99999" passes both and is refused by the range test.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return std::nullopt;
  }
  request.port = static_cast<std::uint16_t>(std::stoi(port));
  request.early = head.substr(end + 4);
  return request;
}

std::optional<Request> read_request(int fd) {
  char first = 0;
  if (!read_exactly(fd, &first, 1)) return std::nullopt;
  // A SOCKS5 client opens with the version byte 5; any other byte is handed on as the first
  // character of an HTTP head.
  return first == 5 ? read_socks(fd) : read_http(fd, first);
}

// A connected socket to host:port, or -1 (`unresolved` tells a name that did not resolve).
int dial(const std::string& host, std::uint16_t port, bool& unresolved) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  unresolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0;
  if (unresolved) return -1;
  int fd = -1;
  // Tries the addresses in order until one connects. The timeout applies to each, so three silent
  // addresses can take about 15 seconds.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    set_timeouts(fd, kConnectSecs);  // bounds the connect
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    // Lifts the connect limit, or an idle but healthy connection would fail in relay().
    set_timeouts(fd, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Copies both ways until both have ended (each end passed on as a half close) or a side fails.
void relay(int a, int b) {
  std::array<char, 16 * 1024> buf;
  std::array<pollfd, 2> fds = {pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
  // Kept apart from `fds` because an ended direction sets its poll entry to -1 while the other
  // direction still needs that socket to send to.
  const std::array<int, 2> to = {b, a};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Waits without a limit; stop() ends it by shutting both sockets down, which makes them
    // readable.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        if (!send_all(to[i], std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
      } else if (n == 0) {
        ::shutdown(to[i], SHUT_WR);
        fds[i].fd = -1;  // a negative descriptor is left out of the poll
      } else if (errno != EINTR && errno != EAGAIN) {
        return;
      }
    }
  }
}

}  // namespace

LineServer::LineServer(std::string tag, Log log) : tag_(std::move(tag)), log_(std::move(log)) {}

LineServer::~LineServer() { stop(); }

tl::expected<void, std::string> LineServer::start(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  // Already running counts as success, whatever port was asked for.
  if (listener_ >= 0) return {};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // getsockname() replaces the requested port in `addr` with the bound one, which matters when
  // port 0 let the system choose.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, as close() may change errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return tl::unexpected("cannot open the line listener of " + tag_ + " on 127.0.0.1:" + std::to_string(port) + ": " +
                          std::strerror(error));
  }
  listener_ = fd;
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  acceptor_ = std::thread([this, fd] { accept_loop(fd); });
  return {};
}

void LineServer::stop() {
  int listener = -1;
  std::thread acceptor;
  {
    std::lock_guard lock(mutex_);
    if (listener_ < 0) return;
    stopping_ = true;
    // Clearing the listener under the lock makes a repeated stop() return early. The descriptor is
    // closed only after the acceptor is joined, so its number cannot be reused while accept_loop()
    // still holds it.
    listener = std::exchange(listener_, -1);
    ::shutdown(listener, SHUT_RDWR);
    for (auto& c : connections_) {
      // finish() sets descriptors to -1 under the same lock, so a number already closed and reused
      // elsewhere is not shut down here.
      if (c.client >= 0) ::shutdown(c.client, SHUT_RDWR);
      if (c.remote >= 0) ::shutdown(c.remote, SHUT_RDWR);
    }
    acceptor = std::move(acceptor_);
  }
  acceptor.join();
  ::close(listener);
  std::list<Connection> ending;
  {
    std::lock_guard lock(mutex_);
    ending.splice(ending.end(), connections_);  // the nodes, and so the threads' references, stay in place
  }
  // Joined without the lock, which each thread takes in finish(). A thread still dialing is waited
  // for until its attempt ends.
  for (auto& c : ending) c.thread.join();
  if (log_) log_("line " + tag_ + " stopped");
}

bool LineServer::running() const {
  std::lock_guard lock(mutex_);
  return listener_ >= 0;
}

std::uint16_t LineServer::port() const {
  std::lock_guard lock(mutex_);
  // Keeps its last value after stop(), so a caller can pass it to start() to reopen the same port.
  return port_;
}

std::size_t LineServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t LineServer::relayed() const {
  std::lock_guard lock(mutex_);
  return relayed_;
}

void LineServer::accept_loop(int listener) {
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    // Held until the new thread is stored in its node, so neither stop() nor reap_finished() can
    // see a half-built connection.
    std::lock_guard lock(mutex_);
    // A client may be accepted just as stop() begins; it is dropped here, before it is counted or
    // listed.
    if (stopping_) {
      ::close(client);
      return;
    }
    ++accepted_;
    reap_finished();
    Connection& c = connections_.emplace_back();
    c.client = client;
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

// The caller must hold the mutex. Joining under it cannot deadlock, because `done` is set in
// finish() under the same mutex and the thread takes no lock afterwards.
void LineServer::reap_finished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = connections_.erase(it);
  }
}

// Takes ownership of `remote`. If stop() has already gone through the list, the socket is closed
// here, as nothing would later shut it down to wake relay().
bool LineServer::attach_remote(Connection& c, int remote) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    ::close(remote);
    return false;
  }
  c.remote = remote;
  // Counts a connection once its destination is reached, before the client has been told.
  ++relayed_;
  return true;
}

void LineServer::finish(Connection& c) {
  std::lock_guard lock(mutex_);
  if (c.client >= 0) ::close(c.client);
  if (c.remote >= 0) ::close(c.remote);
  c.client = c.remote = -1;
  c.done = true;
}

void LineServer::serve(Connection& c) {
  const int client = c.client;  // set before this thread started; closed only by finish()
  set_timeouts(client, kHandshakeSecs);
  const auto request = read_request(client);
  if (!request) return finish(c);
  bool unresolved = false;
  const int remote = dial(request->host, request->port, unresolved);
  const bool socks = request->protocol == Protocol::socks5;
  if (remote < 0) {
    // A name that does not resolve gets SOCKS code 4; any other dial failure, a timeout included,
    // gets code 5. HTTP clients get 502 for both.
    send_all(client, socks ? (unresolved ? kSocksUnreachable : kSocksRefused)
                           : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish(c);
  }
  if (!attach_remote(c, remote)) return finish(c);
  // The success reply must precede any destination bytes, so it goes out before relay() starts.
  // Early bytes go ahead of whatever relay() reads next, keeping the client's order.
  if (!send_all(client, socks ? kSocksSucceeded : "HTTP/1.1 200 Connection established\r\n\r\n") ||
      !send_all(remote, request->early)) {
    return finish(c);
  }
  set_timeouts(client, 0);
  relay(client, remote);
  finish(c);
}

}  // namespace demo
