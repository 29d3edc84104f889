/*
 * Gives tests HTTP servers on the loopback address, ports that refuse connections, certificates
 * and temporary surroundings. The main server records a request, picks a reply from its routes or
 * its fallback, and sits out that reply's delay or gate while stop() can cut the wait short
 * through a shared flag. The raw server records request heads as received and answers with fixed
 * bytes. Both are bound when their constructors return, so base() can be used at once. The scoped
 * helpers change the environment of the whole process and restore it when destroyed.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

namespace orla::test {
namespace fs = std::filesystem;

// Names are looked up in lower case because handle() stores them so: "Content-Type" and
// "content-type" find the same entry. A missing header and an empty one both give an empty string.
std::string SeenRequest::header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto it = headers.find(lower);
  return it == headers.end() ? std::string() : it->second;
}

struct TestServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  // Guards the fields below: tests change the routes and read the requests from their own threads
  // while httplib's threads handle requests.
  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  // The key is the method and the path without its query, so a route for "GET" and "/a" also
  // answers "/a?x=1".
  std::map<std::pair<std::string, std::string>, Reply> routes;
  std::function<Reply(const SeenRequest&)> fallback;
  std::vector<SeenRequest> seen;

  // Sleeps for `d` unless the server stops first; answers false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, true when stopping, hence the negation. The mutex is
    // released during the wait, so other requests go on; if the server is already stopping, the
    // answer is false at once.
    return !stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Waits until `gate` is ready; false when the server stopped first or a minute has passed.
  bool wait_for_gate(const std::shared_future<void>& gate) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // A future cannot wake the condition variable, so the gate is polled in steps of 20 ms and the
    // flag is checked between them.
    while (gate.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::lock_guard lock(mutex);
      if (stopping) return false;
    }
    return true;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    SeenRequest s;
    s.method = req.method;
    s.path = req.path;
    s.target = req.target;
    s.body = req.body;
    // "/a?x=1" gives the query "x=1"; without a question mark the query stays empty.
    if (const auto q = req.target.find('?'); q != std::string::npos) s.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      s.headers.emplace(lower, v);
    }
    Reply reply;
    std::function<Reply(const SeenRequest&)> fb;
    {
      std::lock_guard lock(mutex);
      // Recorded before any delay, so a test can see that a request has arrived while its reply is
      // still held back.
      seen.push_back(s);
      if (auto it = routes.find({req.method, req.path}); it != routes.end()) {
        reply = it->second;
      } else if (fallback) {
        // Only copied here and called after the lock is released: a handler may then take its
        // time, or call the server's own on() or requests(), without a deadlock on the mutex.
        fb = fallback;
      } else {
        reply = Reply::with(404, R"({"error":{"message":"no route"}})");
      }
    }
    if (fb) reply = fb(s);
    if (reply.head_delay.count() > 0 && !pause(reply.head_delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // A gate takes precedence over a body delay. The body's size is known up front, so the head
    // can carry its length before the gate opens. The provider runs after handle() has returned,
    // which is why it captures the reply by value.
    if (reply.body_gate.valid()) {
      res.set_content_provider(reply.body.size(), reply.content_type,
                               [this, reply](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // The gate is awaited before the first byte; later pieces start
                                 // at a higher offset and skip it. Returning false makes httplib
                                 // give up the body.
                                 if (offset == 0 && !wait_for_gate(reply.body_gate)) return false;
                                 sink.write(reply.body.data() + offset, length);
                                 return true;
                               });
      return;
    }
    if (reply.body_delay.count() == 0) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // The head goes out first; the body follows after the delay.
    res.set_chunked_content_provider(reply.content_type, [this, reply](std::size_t, httplib::DataSink& sink) {
      if (!pause(reply.body_delay)) return false;
      sink.write(reply.body.data(), reply.body.size());
      // Ends the chunked body. Without it httplib would call the provider again, with another
      // pause and a second copy of the body.
      sink.done();
      return true;
    });
  }
};

TestServer::TestServer(Tls tls) : impl_(std::make_unique<Impl>()), tls_(tls) {
  if (tls == Tls::None) {
    impl_->server = std::make_unique<httplib::Server>();
  } else {
    // The name selects both the certificate and its key in cert_dir(). A value not listed in the
    // chain falls through to the untrusted one.
    const char* name = tls == Tls::Root1        ? "server-root1"
                       : tls == Tls::Root2      ? "server-root2"
                       : tls == Tls::System     ? "server-system"
                       : tls == Tls::Root1Named ? "server-root1-named"
                                                : "server-untrusted";
    const auto cert = (cert_dir() / (std::string(name) + ".pem")).string();
    const auto key = (cert_dir() / (std::string(name) + ".key")).string();
    impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("test server: cannot set up TLS");
  // One request per connection, so that stop() never waits on an idle keep-alive connection.
  impl_->server->set_keep_alive_max_count(1);
  // The handler and the thread hold the address of Impl, not of the TestServer. Impl must outlive
  // them, which the join in stop() ensures.
  const auto h = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  impl_->server->Get(".*", h);
  impl_->server->Post(".*", h);
  impl_->server->Put(".*", h);
  impl_->server->Patch(".*", h);
  impl_->server->Delete(".*", h);
  impl_->server->Options(".*", h);
  // Binding before the thread starts makes the port known here, and a failure can still be thrown
  // to the caller.
  const int port = impl_->server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("test server: cannot bind");
  port_ = static_cast<std::uint16_t>(port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
  // httplib's stop() does nothing until the listening loop runs: a server stopped before that would keep its
  // thread (and the destructor's join) forever.
  for (int waited_ms = 0; !impl_->server->is_running(); ++waited_ms) {
    if (waited_ms == 10'000) {
      stop();
      throw std::runtime_error("test server: the listening loop did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  {
    // The flag is set under the mutex so that a handler about to wait in pause() cannot miss the
    // notification. Waiting handlers have to be released before the join, which waits for them.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  // After the first stop the thread is no longer joinable, so the destructor may follow an
  // explicit stop().
  if (impl_->thread.joinable()) {
    impl_->server->stop();
    impl_->thread.join();
  }
}

void TestServer::on(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier reply for the same method and path. A request already being handled keeps
  // the copy it took.
  impl_->routes.insert_or_assign({method, path}, std::move(reply));
}

void TestServer::otherwise(std::function<Reply(const SeenRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  // The handler is called on httplib's threads without the lock, so it must protect what it shares
  // with the test.
  impl_->fallback = std::move(handler);
}

std::string TestServer::base() const {
  return (tls_ == Tls::None ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can walk through it while further requests come in.
  return impl_->seen;
}

// Counts across methods and ignores queries: "GET /a?x=1" and "POST /a" make two hits for "/a".
std::size_t TestServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const SeenRequest& s) { return s.path == path; }));
}

struct RawHeadServer::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  std::string response;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> heads;

  // Serves one connection after the other on a single thread; a client that connects meanwhile
  // waits in the listen backlog.
  void serve() {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;  // the listener was shut down
      std::string head;
      char buffer[4096];
      // Searches the whole text received so far, because the blank line may be split between two
      // reads.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex);
        heads.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
      }
      (void)::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
};

namespace {

// 127.0.0.1:`port` (0: the kernel picks one when bound).
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

RawHeadServer::RawHeadServer(std::string response) : impl_(std::make_unique<Impl>()) {
  impl_->response = std::move(response);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose, and getsockname then writes the chosen port into addr.
  // Listening starts before the thread does, so an early client is queued, not refused.
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // A constructor that throws gets no destructor call, so the socket has to be closed here.
    if (impl_->listener >= 0) ::close(impl_->listener);
    throw std::runtime_error("raw head server: cannot listen");
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

RawHeadServer::~RawHeadServer() {
  ::shutdown(impl_->listener, SHUT_RDWR);  // ends the accept of the serving thread
  // The join comes before the close: otherwise the descriptor's number could be given to another
  // file while the thread still uses it in accept.
  impl_->thread.join();
  ::close(impl_->listener);
}

std::string RawHeadServer::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> RawHeadServer::heads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heads;
}

namespace {

// Whether 127.0.0.1:`port` can be bound now (the socket is closed again at once, never listening).
bool bindable(std::uint16_t port) {
  // SO_REUSEADDR is not set, so a port with connections still in TIME_WAIT counts as taken too.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel hands out to sockets bound to port 0 and to outgoing connections.
std::uint16_t first_ephemeral_port() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // Stays in place when the file cannot be opened. The clamp below keeps the result within 16 bits
  // for the cast.
  unsigned low = 32768;
  in >> low;
  return static_cast<std::uint16_t>(std::clamp(low, 1025u, 65535u));
}

}  // namespace

// Chosen below the ephemeral range: a port the kernel hands out may be taken again at any moment by another
// test's outgoing connection or server (then a core started on it fails with "address already in use", or a
// "refused" entry answers). Ports 20000 and up leave out the core's well-known ports and fallback range.
std::uint16_t refused_port() {
  constexpr unsigned kLowest = 20000;
  const unsigned end = first_ephemeral_port();
  // Asks for more than 1000 ports of room. With a range that starts at 32768, the draw is from
  // 20000 to 32767; with one that starts at 1024, the kernel picks instead.
  if (end > kLowest + 1000) {
    static std::mutex mutex;
    // Seeded at random in each process, so that tests running side by side are unlikely to try the
    // same ports. The mutex guards the generator between threads.
    static std::mt19937 rng(std::random_device{}());
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<unsigned> pick(kLowest, end - 1);
    // After 1000 ports that cannot be bound, the search gives up and the kernel picks below.
    for (int i = 0; i < 1000; ++i) {
      const auto port = static_cast<std::uint16_t>(pick(rng));
      if (bindable(port)) return port;
    }
  }
  // A machine whose ephemeral range leaves no room below it: a port the kernel picks.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("refused_port: cannot bind");
  }
  ::close(fd);  // bound but never listening: closed again, the port now refuses
  return ntohs(addr.sin_port);
}

// Joins four URLs with commas, each with a port drawn on its own.
std::string refused_seeds() {
  std::string seeds;
  for (int i = 0; i < 4; ++i)
    seeds += (seeds.empty() ? "" : ",") + std::string("https://127.0.0.1:") + std::to_string(refused_port());
  return seeds;
}

fs::path cert_dir() { return fs::path(ORLA_TEST_CERT_DIR); }

// A file that cannot be opened gives an empty string, not an error.
std::string cert_pem(const std::string& name) {
  std::ifstream in(cert_dir() / (name + ".pem"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  static std::mt19937_64 rng(std::random_device{}());
  for (;;) {
    path_ = fs::temp_directory_path() / ("orla-test-" + std::to_string(rng()));
    // create_directory answers false when the name already exists, and another one is drawn, so a
    // folder is never shared. Other failures throw and end the loop.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // The error code keeps remove_all from throwing out of the destructor; what cannot be removed
  // stays behind.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty for a variable that was not set, which differs from one set to an empty text:
  // the destructor removes the first and restores the second. No other thread may read the
  // environment during the change.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Members are built in the order of their declaration, so tmp_ has to be declared before the
// variables that take their paths from it. The subfolders are only named here, not created.
// APPDATA and XDG_RUNTIME_DIR are unset for as long as the object lives.
DataFolders::DataFolders()
    : local_("LOCALAPPDATA", (tmp_.path() / "local").string()),
      appdata_("APPDATA", std::nullopt),
      programdata_("PROGRAMDATA", (tmp_.path() / "programdata").string()),
      xdg_("XDG_DATA_HOME", (tmp_.path() / "xdg").string()),
      config_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()),
      home_("HOME", (tmp_.path() / "home").string()),
      runtime_("XDG_RUNTIME_DIR", std::nullopt) {}

}  // namespace orla::test
