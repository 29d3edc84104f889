#pragma once
// A loopback HTTP or HTTPS server whose answers a test scripts per route: status, headers, body, a delay
// before the head, a delay inside the body. Several instances play the primary, bootstrap endpoints and
// seeds; refused_port() gives a port that refuses connections.
//
//   orla::test::TestServer server(orla::test::Tls::Root1);   // chains to the build's first built-in root
//   server.on("GET", "/api/v1/client/config", Reply::with(200, R"({"a":1})"));
//   ... request server.base() + "/api/v1/client/config" ...
//   EXPECT_EQ(server.hits("/api/v1/client/config"), 1);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orla::test {

// Which certificate an HTTPS server shows. Root1 and Root2 chain to the build's built-in roots, System to
// a root that only a test "system" bundle holds, Untrusted to a root nobody trusts. Root1Named is Root1's
// with the extra name "primary.orla.test" (besides 127.0.0.1 and localhost).
enum class Tls { None, Root1, Root2, System, Untrusted, Root1Named };

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds head_delay{0};  // before anything is sent
  std::chrono::milliseconds body_delay{0};  // after the head, before the body
  std::shared_future<void> body_gate;       // when valid: the body waits for it, after the head

  // Reply::with(200, R"({"ok":true})").type("text/html").head_after(2300ms)
  static Reply with(int status, std::string body = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  Reply& type(std::string t) {
    content_type = std::move(t);
    return *this;
  }
  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& head_after(std::chrono::milliseconds d) {
    head_delay = d;
    return *this;
  }
  Reply& body_after(std::chrono::milliseconds d) {
    body_delay = d;
    return *this;
  }
  // The head (with the body's length) goes out at once, the body once `gate` is ready: a test that needs the
  // client to have handled the head first opens the gate when it has (waited for up to a minute).
  Reply& body_when(std::shared_future<void> gate) {
    body_gate = std::move(gate);
    return *this;
  }
};

struct SeenRequest {
  std::string method;
  std::string path;                                 // without the query, percent escapes decoded
  std::string target;                               // path and query exactly as sent
  std::string query;                                // raw, without "?"
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  [[nodiscard]] std::string header(const std::string& name) const;
};

class TestServer {
 public:
  explicit TestServer(Tls tls = Tls::Root1);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The reply for one method and path (query ignored); later calls replace earlier ones.
  void on(const std::string& method, const std::string& path, Reply reply);
  // A handler consulted for every request that has no scripted route.
  void otherwise(std::function<Reply(const SeenRequest&)> handler);

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" (or "http://").
  [[nodiscard]] std::string base() const;
  [[nodiscard]] std::vector<SeenRequest> requests() const;
  [[nodiscard]] std::size_t hits(const std::string& path) const;

  // Stops listening and ends every delay at once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  Tls tls_;
};

// A plain-HTTP loopback server that keeps every request head exactly as it arrived (the scripted server's
// parser drops a header whose value is empty) and answers each request with one fixed response.
class RawHeadServer {
 public:
  // `response`: the whole answer as sent, status line, headers and body.
  explicit RawHeadServer(std::string response);
  ~RawHeadServer();
  RawHeadServer(const RawHeadServer&) = delete;
  RawHeadServer& operator=(const RawHeadServer&) = delete;

  [[nodiscard]] std::string base() const;  // "http://127.0.0.1:<port>"
  // Each request head up to and including its blank line, in arrival order.
  [[nodiscard]] std::vector<std::string> heads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (connections are refused).
[[nodiscard]] std::uint16_t refused_port();
// Four seed bases on such ports, as the seeds' list setting takes them ("https://127.0.0.1:<port>,...").
[[nodiscard]] std::string refused_seeds();

// The folder of the test certificates and one PEM file's content ("root1", "system-root", ...).
[[nodiscard]] std::filesystem::path cert_dir();
[[nodiscard]] std::string cert_pem(const std::string& name);

// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object (unset when `value` is none), then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The program's data folders moved under one fresh temporary folder for the life of the object, so that a
// test never reads or writes the user's own: LOCALAPPDATA (the per-user folder) at <path>/local,
// PROGRAMDATA (the machine-wide one) at <path>/programdata, XDG_DATA_HOME at <path>/xdg, XDG_CONFIG_HOME (the
// key file's folder) at <path>/config and HOME at <path>/home; APPDATA and XDG_RUNTIME_DIR unset (the core's
// folder is then in the per-user folder). (Every test process already runs in a private home of its own, see
// private_home.cpp; this gives each fixture a fresh one.)
class DataFolders {
 public:
  DataFolders();
  [[nodiscard]] const std::filesystem::path& path() const { return tmp_.path(); }
  [[nodiscard]] std::filesystem::path user_dir() const { return path() / "local" / "orlaWarden"; }
  [[nodiscard]] std::filesystem::path machine_dir() const { return path() / "programdata" / "orlaWarden"; }

 private:
  TempDir tmp_;
  ScopedEnv local_;
  ScopedEnv appdata_;
  ScopedEnv programdata_;
  ScopedEnv xdg_;
  ScopedEnv config_;
  ScopedEnv home_;
  ScopedEnv runtime_;
};

}  // namespace orla::test
