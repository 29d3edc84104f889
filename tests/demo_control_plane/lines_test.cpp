// The demo's lines carry the traffic: the stand-in core runs on the demo's own subscription, every connection
// through the selected line passes the line's listener, and a line that stops cuts what it carries, a
// transfer in progress included.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "control_plane.h"
#include "support/eventually.h"
#include "support/programs.h"
#include "support/test_server.h"
#include "util/http.h"
#include "util/process.h"

namespace demo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the core as a child process on a subscription served by an in-process control plane, and
// sends libcurl transfers through it to a local HTTP server. Set-up signs in, rewrites the
// listeners to system-chosen ports and reads those ports back from the core's output; each test
// then selects a line through the core's control API. Relay counters show which line carried a
// connection, and a transfer held part-way shows what stopping a line does to it. The core's
// output, a transfer's progress and the stream's gate are each shared between threads under their
// own mutex.
constexpr std::size_t kChunk = 64 * 1024;
// Eight chunks make 524288 bytes: the first 65536 are sent at once and the other seven wait for
// the release.
constexpr std::size_t kStreamSize = 8 * kChunk;

// The destination: "/hello" answers at once; "/stream" sends its first chunk, then the rest once released.
class Destination {
 public:
  Destination() {
    server_.Get("/hello",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    server_.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kStreamSize, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The provider is called again with a growing offset until the
                                 // full size is sent. Offset 0 passes straight through; from 65536
                                 // on it waits, at most 20 s, so a forgotten release can't block
                                 // the handler for good.
                                 if (offset >= kChunk) {
                                   std::unique_lock lock(mutex_);
                                   cv_.wait_for(lock, 20s, [this] { return released_; });
                                 }
                                 const std::string chunk(kChunk, 'x');
                                 // A false result, when the peer is gone, ends the response. Whole
                                 // chunks fit because the total is an exact multiple of the chunk
                                 // size.
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    // Bound before the thread starts, so port_ is set before url() can be called and is not
    // written again.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    orla::test::eventually([this] { return server_.is_running(); });
  }
  ~Destination() {
    // Comes first because a handler still waiting at the gate would keep the server's thread, and
    // so the join, waiting until its 20 s ran out.
    release();
    server_.stop();
    thread_.join();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so a waiter between its check and its sleep can't miss the
      // notification. It is never reset, so later streams run through without a pause.
      released_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// One transfer through a proxy with libcurl, reporting the bytes as they arrive.
struct Fetch {
  std::mutex mutex;
  std::condition_variable cv;
  std::string body;
  // Holds the transfer's result only once `done` is true; until then it is just the initial value.
  CURLcode code = CURLE_OK;
  bool done = false;

  // Static, since libcurl takes a plain function pointer; `self` is the pointer given as
  // CURLOPT_WRITEDATA. Returning anything but the full byte count would make libcurl abort the
  // transfer.
  static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
    auto* f = static_cast<Fetch*>(self);
    {
      std::lock_guard lock(f->mutex);
      f->body.append(data, size * count);
    }
    f->cv.notify_all();
    return size * count;
  }

  void run(const std::string& url, const std::string& proxy, bool tunnel) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // For a plain http URL, an HTTP proxy normally gets a forwarded request; with this set,
    // libcurl opens a CONNECT tunnel first. The option takes a long, hence the suffixes.
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
    // Longer than the 20 s gate of the destination, so a held stream isn't cut by the client's own
    // limit first.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Fetch::write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    {
      std::lock_guard lock(mutex);
      code = result;
      done = true;
    }
    cv.notify_all();
  }
  std::size_t received() {
    std::lock_guard lock(mutex);
    return body.size();
  }
};

class DemoLines : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path core = orla::test::bin_dir() / "sing-box";
    if (!fs::exists(core)) GTEST_SKIP() << "the stand-in core is not built";
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a ready
    // core.
    ASSERT_TRUE(plane.start());

    // The demo account's subscription, as the client fetches it.
    orla::http::Request login;
    login.method = "POST";
    login.url = plane.base() + "/api/v1/auth/login";
    login.headers = {{"content-type", "application/json"}};
    login.body = json{{"email", plane.demo_email()}, {"password", plane.demo_password()}}.dump();
    const auto signed_in = orla::http::perform(login);
    ASSERT_TRUE(signed_in && signed_in->status == 200);
    orla::http::Request fetch;
    fetch.url = json::parse(signed_in->body).value("subscription_url", "") + "?type=singbox";
    const auto subscription = orla::http::perform(fetch);
    ASSERT_TRUE(subscription && subscription->status == 200);

    json config = json::parse(subscription->body);
    // Only the listeners are replaced, so the lines remain as the subscription gave them. Port 0
    // avoids clashes with other programs, and the mixed listener takes both HTTP and SOCKS clients
    // on one port.
    config["inbounds"] = {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}};
    config["experimental"]["clash_api"] = {{"external_controller", "127.0.0.1:0"}};
    const fs::path path = dir.path() / "config.json";
    std::ofstream(path) << config.dump(2);

    orla::process::Callbacks callbacks;
    callbacks.on_line = [this](orla::process::Stream, std::string_view line) {
      std::lock_guard lock(output_mutex);
      output += std::string(line) + "\n";
    };
    auto child = orla::process::Child::spawn({core, {"run", "-c", path.string()}}, std::move(callbacks));
    ASSERT_TRUE(child) << child.error().chain();
    core_process = std::move(*child);
    // The ports are read only after this line appears, so the core has to print both listening
    // lines before it.
    ASSERT_TRUE(orla::test::eventually([this] { return core_output().find("sing-box started") != std::string::npos; }))
        << core_output();
    mixed_port = port_after("tcp server started at 127.0.0.1:");
    api_port = port_after("restful api listening at 127.0.0.1:");
  }

  std::string core_output() {
    std::lock_guard lock(output_mutex);
    return output;
  }
  // The port the core named after `marker` in its start-up lines.
  std::string port_after(const std::string& marker) {
    const std::string text = core_output();
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    const std::string rest = text.substr(at + marker.size());
    // Cuts at the first character that is no digit: "41234" followed by a line break and more text
    // gives "41234". If the digits run to the end, substr takes them all.
    return rest.substr(0, rest.find_first_not_of("0123456789"));
  }

  void select(const std::string& line) {
    orla::http::Request put;
    put.method = "PUT";
    put.url = "http://127.0.0.1:" + api_port + "/proxies/select";
    put.headers = {{"content-type", "application/json"}};
    put.body = json{{"name", line}}.dump();
    const auto answer = orla::http::perform(put);
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(answer && answer->status == 204) << line;
  }

  std::string http_proxy() const { return "http://127.0.0.1:" + mixed_port; }
  // With socks5h, the proxy resolves the host name, not libcurl.
  std::string socks_proxy() const { return "socks5h://127.0.0.1:" + mixed_port; }

  // One whole transfer through the core.
  std::pair<CURLcode, std::string> get(const std::string& url, const std::string& proxy, bool tunnel = false) {
    Fetch fetch;
    // Blocks until the transfer ends, so its fields can be read afterwards without the lock.
    fetch.run(url, proxy, tunnel);
    return {fetch.code, fetch.body};
  }

  // Declared first and so destroyed last: the core goes before the lines it connects to.
  ControlPlane plane{Options{
      .port = 0, .demo_email = "demo@orlanet.test", .demo_password = "demo-password", .log = [](std::string_view) {}}};
  orla::test::TempDir dir;
  Destination destination;
  // Declared before the core: its output reader writes here until the core is gone.
  std::mutex output_mutex;
  std::string output;
  std::unique_ptr<orla::process::Child> core_process;
  std::string mixed_port;
  std::string api_port;
};

// Both kinds of line the subscription hands out.
class DemoLinesByType : public DemoLines, public ::testing::WithParamInterface<const char*> {};

TEST_P(DemoLinesByType, EveryProxiedConnectionPassesTheSelectedLine) {
  const std::string line = GetParam();
  select(line);
  const Stats before = plane.stats();

  // The three ways a program asks the core: an HTTP proxy request, a CONNECT tunnel and SOCKS5.
  const std::vector<std::pair<std::string, bool>> ways = {
      {http_proxy(), false}, {http_proxy(), true}, {socks_proxy(), false}, {http_proxy(), false}};
  // The first way is listed twice, so there are four transfers, each with a curl handle of its own
  // and thus a new connection to the core.
  for (const auto& [proxy, tunnel] : ways) {
    const auto [code, body] = get(destination.url("/hello"), proxy, tunnel);
    EXPECT_EQ(code, CURLE_OK) << proxy << (tunnel ? " (tunnel)" : "");
    EXPECT_EQ(body, "hello");
  }

  const Stats after = plane.stats();
  for (const auto& [tag, relayed] : after.line_relays) {
    // The counters are cumulative, so only the growth counts, and a line not yet listed started at
    // 0. The selected line must grow by exactly 4 and the others by 0.
    const std::size_t earlier = before.line_relays.contains(tag) ? before.line_relays.at(tag) : 0;
    EXPECT_EQ(relayed - earlier, tag == line ? ways.size() : 0u) << tag;
  }
  EXPECT_EQ(after.line_relays.size(), 3u);
}

// The names follow the order of the values, so reordering one means changing the other. The tags
// themselves can't serve, as test names allow only ASCII letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, DemoLinesByType, ::testing::Values("🇺🇸 洛杉矶 03", "🇯🇵 东京 02"),
                         [](const auto& info) { return info.index == 0 ? "socks" : "http"; });

TEST_F(DemoLines, AStoppedLineBreaksATransferInProgressAndRefusesNewOnes) {
  const std::string line = "🇭🇰 香港 01";
  select(line);

  Fetch transfer;
  std::thread running([&] { transfer.run(destination.url("/stream"), socks_proxy(), false); });
  {
    std::unique_lock lock(transfer.mutex);
    // Any part of the first chunk is enough to show that the line is carrying the transfer. `done`
    // also ends the wait, so an early failure is reported without waiting out the 20 s.
    ASSERT_TRUE(transfer.cv.wait_for(lock, 20s, [&] { return !transfer.body.empty() || transfer.done; }));
    ASSERT_FALSE(transfer.done) << "the transfer was meant to wait for the rest: " << transfer.code << "\n"
                                << core_output();
  }
  // The line must go down before the release; the other way round, the remaining seven chunks
  // could get through and the transfer succeed.
  ASSERT_TRUE(plane.set_line_up(line, false));
  destination.release();
  // After the join no other thread touches the transfer, so the checks below need no lock.
  running.join();
  EXPECT_NE(transfer.code, CURLE_OK) << "a transfer through a stopped line breaks";
  EXPECT_LT(transfer.body.size(), kStreamSize);

  // A new connection through the stopped line fails rather than going around it.
  EXPECT_NE(get(destination.url("/hello"), socks_proxy()).first, CURLE_OK);

  ASSERT_TRUE(plane.set_line_up(line, true));
  // The line is still the selected one and the gate stays open, so this stream arrives whole, all
  // 524288 bytes.
  const auto [code, body] = get(destination.url("/stream"), socks_proxy());
  EXPECT_EQ(code, CURLE_OK);
  EXPECT_EQ(body.size(), kStreamSize);
}

}  // namespace
}  // namespace demo
