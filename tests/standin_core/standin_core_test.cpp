// Runs the stand-in core executable (<build>/bin/sing-box) against loopback servers and talks to it the way
// the client and its interface do: through the mixed inbound and over the control API.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

// POSIX leaves this declaration to the program. It is handed to posix_spawn, so a core sees the
// environment as it stands at its start, including what DeadLines has set.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Falls back to the working directory when ORLA_BIN_DIR is not set.
fs::path core_binary() {
  const char* dir = std::getenv("ORLA_BIN_DIR");
  return fs::path(dir ? dir : ".") / "sing-box";
}

// Makes a real connection, which closes again when the socket leaves scope. The error_code
// overload turns a refusal into false instead of an exception.
bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Polls about every 20 ms against the steady clock, which changes to the wall clock do not move.
// The limit bounds the polling, not a single call of the condition.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline catches a change that came during the final sleep, and gives
  // a limit of zero one check.
  return condition();
}

// A file that cannot be opened reads as an empty string, so a log can be polled before the core
// has created it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is closed on return, so a core started afterwards reads the whole text.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One run of the core executable with its output captured in a file.
class CoreProcess {
 public:
  // `args` and `binary` are local copies because argv needs mutable char pointers, and those must
  // stay valid until posix_spawn returns.
  CoreProcess(std::vector<std::string> args, const fs::path& output) : output_(output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added: descriptor 1 must already be the file when 2
    // is duplicated from it. The two then share one file offset, so standard output and error
    // follow each other in the file instead of overwriting one another.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string binary = core_binary().string();
    std::vector<char*> argv{binary.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn reports failure through its return value. Resetting pid_ to -1 then keeps the
    // destructor and signal() from acting on a pid that was not obtained.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would make two objects kill and reap the same pid.
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  ~CoreProcess() {
    // A set status_ means the process has been reaped and its pid may already belong to another
    // one, so it must not be signalled. Otherwise SIGKILL and the blocking waitpid leave neither a
    // running core nor a zombie behind a failed test.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    wait_for(
        [&] {
          int status = 0;
          // WNOHANG makes waitpid return 0 while the process runs, which keeps the poll going. A
          // child can be reaped once, so the stored status answers later calls.
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    // A process ended by a signal gives nullopt just as a timeout does. Comparing the result with
    // 0 therefore demands a normal exit in time.
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  // Never kill(-1, …): a core that did not start has no pid.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Reads the file anew on each call, so it can be polled while the core is still writing.
  [[nodiscard]] std::string output() const { return read_file(output_); }

 private:
  pid_t pid_ = -1;
  fs::path output_;
  // The raw waitpid status, to be taken apart with WIFEXITED and WEXITSTATUS. Empty until the
  // process has been reaped.
  std::optional<int> status_;
};

// `code` tells how the transfer went and `status` what the server said. A status of 0 means that
// no HTTP answer arrived. `headers` holds the raw header lines with their line ends, which lets
// tests match a complete line.
struct Answer {
  long status = 0;
  std::string body;
  std::string headers;
  CURLcode code = CURLE_OK;
};

// The defaults describe a plain GET without a proxy, limited to 10 s. proxied() and call() fill in
// the two common variations.
struct RequestOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  std::string proxy;  // "http://127.0.0.1:P" or "socks5h://127.0.0.1:P"
  bool tunnel = false;
  long timeout_ms = 10000;
};

RequestOptions proxied(std::string proxy, bool tunnel = false) {
  RequestOptions options;
  options.proxy = std::move(proxy);
  options.tunnel = tunnel;
  return options;
}

RequestOptions call(std::string method, std::string body = {}, std::vector<std::string> headers = {}) {
  RequestOptions options;
  options.method = std::move(method);
  options.body = std::move(body);
  options.headers = std::move(headers);
  return options;
}

// The write callback for bodies and headers. The data has no terminating zero, so its length is
// passed on, and returning any other number than the one received would make curl abort the
// transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Performs one blocking request on a fresh handle, so no connection, header or proxy setting
// carries over from one call to the next.
Answer request(const std::string& url, const RequestOptions& options = {}) {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  // curl copies each string and returns the head of the list, which has to be kept for the next
  // append and for the final free.
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  // Tells curl to expect no body in the answer. The verb on the wire is still OPTIONS, because the
  // custom request name replaces the one curl would choose.
  if (options.method == "OPTIONS") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // curl keeps the pointer and does not copy the text; options.body outlives the transfer. This
  // option alone would mean POST, and the custom request name keeps PUT and PATCH as they are.
  if (!options.body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());  // "" turns every proxy off
  // Both branches override a no_proxy variable in the environment: "*" sends the request directly,
  // and "" makes even loopback destinations go through the proxy. Without the latter a proxied
  // test could reach its destination around the core.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, options.proxy.empty() ? "*" : "");
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, options.tunnel ? 1L : 0L);
  // Limits the whole transfer, from connecting to the last byte of the answer.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  answer.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // The handle refers to this list during the transfer, so it is freed after curl_easy_perform.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// The loopback destination that proxied requests reach.
class Destination {
 public:
  // Binding comes first, so that the port is known before the blocking accept loop moves to its
  // own thread. Waiting for is_running() means that the first request finds a serving loop and the
  // destructor has a running server to stop.
  Destination() {
    server_.Get("/hello",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // The traffic test relies on this size: its bounds of 200000 and 210000 bytes are built
      // around it.
      res.set_content(std::string(200000, 'x'), "application/octet-stream");
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_for([this] { return server_.is_running(); });
  }
  ~Destination() {
    // stop() makes listen_after_bind return, which ends the thread. It must be joined before its
    // std::thread is destroyed, or the program terminates.
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Gives each test its own destination server, scratch directory and, once it calls start(), core
// process. The core is not started in SetUp because tests first adjust the configuration, the
// environment or files beside it. The destination already serves when the fixture is constructed,
// so config() can name its port.
class StandinCore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised tests are named "Test/param"
    // The process id keeps test processes that run side by side apart, and the test name separates
    // the tests within one process.
    dir_ = fs::temp_directory_path() / ("standin-core-" + std::to_string(::getpid()) + "-" + name);
    // A directory left by an earlier process with the same id would otherwise bring old logs or
    // state into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The core goes first because its log and state live in the directory removed next. After a
    // test's own stop(), core_ is empty and there is nothing to end.
    if (core_) stop();
    fs::remove_all(dir_);
  }

  // Lines: "good" (server = the destination's listening port), "bad" (a closed loopback port), "nowhere"
  // (a name that does not resolve); "select" picks between them and "auto" tests them in order.
  json config() const {
    // In an nlohmann initializer list, pairs that each begin with a string make an object and
    // anything else makes an array. The extra brace level after "inbounds" thus yields an array
    // with one object; dropping it would change the shape. The port members are read at the time
    // of the call, so a test that wants fixed ports sets them before.
    return {
        {"log", {{"level", "info"}}},
        {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port_}}}},
        {"outbounds",
         {{{"type", "selector"},
           {"tag", "select"},
           {"outbounds", {"auto", "good", "bad", "nowhere", "香港 01", "block"}},
           {"default", "good"}},
          {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"bad", "nowhere", "good"}}},
          {{"type", "vless"}, {"tag", "good"}, {"server", "127.0.0.1"}, {"server_port", destination_.port()}},
          {{"type", "trojan"}, {"tag", "bad"}, {"server", "127.0.0.1"}, {"server_port", closed_port_}},
          {{"type", "vmess"}, {"tag", "nowhere"}, {"server", "line.invalid"}, {"server_port", 443}},
          {{"type", "hysteria2"}, {"tag", "香港 01"}, {"server", "127.0.0.1"}, {"server_port", destination_.port()}},
          {{"type", "direct"}, {"tag", "direct"}},
          {{"type", "block"}, {"tag", "block"}}}},
        {"route", {{"final", "select"}}},
        {"experimental",
         {{"clash_api",
           {{"external_controller", "127.0.0.1:" + std::to_string(api_port_)},
            {"default_mode", "Rule"},
            {"access_control_allow_origin", {"http://localhost:5173"}}}}}}};
  }

  // The fixed name matters to the observation test, which places a file called
  // singbox.config.json.n3 beside it. A second run overwrites the configuration of the first.
  fs::path write_config(const json& document) {
    fs::path path = dir_ / "singbox.config.json";
    write_file(path, document.dump(2));
    return path;
  }

  // Starts the core on a configuration whose ports are 0 and learns the ports the system gave from the
  // core's start-up lines; ports chosen beforehand could be taken meanwhile by any outgoing connection.
  void start(json document) {
    // `document` is a by-value copy, so the caller's configuration keeps its ports. Any ports it
    // held, such as those of an earlier run, are replaced here.
    document["inbounds"][0]["listen_port"] = 0;
    document["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:0";
    config_path_ = write_config(document);
    core_ =
        std::make_unique<CoreProcess>(std::vector<std::string>{"run", "-c", config_path_.string()}, dir_ / "core.log");
    // ASSERT_* returns from the function it stands in, so start() has to stay void.
    ASSERT_GT(core_->pid(), 0);
    // The ports are read from the output after this line has appeared, so the core must have
    // logged both addresses by then.
    ASSERT_TRUE(wait_for([&] { return core_->output().find("sing-box started") != std::string::npos; }))
        << core_->output();
    const std::string output = core_->output();
    mixed_port_ = port_after(output, "tcp server started at 127.0.0.1:");
    api_port_ = port_after(output, "restful api listening at 127.0.0.1:");
    ASSERT_NE(mixed_port_, 0) << output;
    ASSERT_NE(api_port_, 0) << output;
  }

  static std::uint16_t port_after(const std::string& output, const std::string& marker) {
    auto at = output.find(marker);
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(output.substr(at + marker.size())));
  }

  // Needs a core created by start(). Whatever wait() finds, the reset destroys the object, which
  // kills a core still running after 5 s; the result is then nullopt, so comparing with 0 also
  // checks that the exit was prompt.
  std::optional<int> stop() {
    core_->signal(SIGTERM);
    auto status = core_->wait(5s);
    core_.reset();
    return status;
  }

  // These three read the ports at the time of the call, so the addresses are to be built after
  // start() and again after a restart.
  std::string api(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(api_port_) + path; }
  std::string http_proxy() const { return "http://127.0.0.1:" + std::to_string(mixed_port_); }
  std::string socks_proxy() const { return "socks5h://127.0.0.1:" + std::to_string(mixed_port_); }

  // Returns the answer unchecked, since some tests expect a refusal. The group goes into the path
  // as it is and would need percent-encoding for non-ASCII tags; the member travels in the JSON
  // body, where dump() does the escaping.
  Answer select(const std::string& group, const std::string& member) {
    return request(api("/proxies/" + group),
                   call("PUT", json{{"name", member}}.dump(), {"Content-Type: application/json"}));
  }

  // EXPECT is used because ASSERT cannot stand in a function that returns a value. Text that is
  // not JSON gives a discarded value instead of a parse exception.
  json get_json(const std::string& path) {
    Answer answer = request(api(path));
    EXPECT_EQ(answer.status, 200) << path;
    return json::parse(answer.body, nullptr, false);
  }

  Destination destination_;
  // Port 1 (tcpmux) needs privileges to serve and nothing serves it here: connections to it are refused.
  std::uint16_t closed_port_ = 1;
  // Both ports are 0 until start() has read the real ones from the core's output. TakenPortTest
  // sets one of them itself.
  std::uint16_t mixed_port_ = 0;
  std::uint16_t api_port_ = 0;
  fs::path dir_;
  fs::path config_path_;
  std::unique_ptr<CoreProcess> core_;
};

// --- check ---------------------------------------------------------------------------------------------------

struct CheckCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* text;
  const char* reason;  // nullptr: the configuration is valid
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, AnswersWithExitCodeAndReason) {
  const CheckCase& c = GetParam();
  // The cases of one process share this directory one after another. Each rewrites the
  // configuration, and the output file is truncated when the next check is spawned.
  fs::path dir = fs::temp_directory_path() / ("standin-check-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_file(dir / "config.json", c.text);
  CoreProcess check({"check", "-c", (dir / "config.json").string()}, dir / "out.txt");
  auto status = check.wait(5s);
  ASSERT_TRUE(status.has_value());
  // A rejected configuration needs both a non-zero exit and the reason somewhere in the output, as
  // a substring, because the core may put more text around it.
  if (c.reason) {
    EXPECT_NE(*status, 0);
    EXPECT_NE(check.output().find(c.reason), std::string::npos) << check.output();
  } else {
    EXPECT_EQ(*status, 0) << check.output();
  }
  fs::remove_all(dir);
}

// "client_shape" makes sure that a full configuration passes, with its private "_orlanet" key, a
// tun inbound, route rules and a cache file. "trailing_text" starts with a complete object, so a
// parser that stopped after the first value would wrongly accept it. In "group_cycle" both members
// exist and a leads to b and back to a, so checking names alone would not find it. 70000 lies
// above the highest port, 65535.
INSTANTIATE_TEST_SUITE_P(
    Configurations, CheckTest,
    ::testing::Values(
        CheckCase{"empty", "{}", nullptr},
        CheckCase{"client_shape",
                  R"({"_orlanet":{"x":1},"dns":{"servers":[{"type":"local","tag":"local"}]},
                      "inbounds":[{"type":"tun","tag":"tun-in"},{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":2080}],
                      "outbounds":[{"type":"selector","tag":"select","outbounds":["auto","n1"]},
                                   {"type":"urltest","tag":"auto","outbounds":["n1"]},
                                   {"type":"vless","tag":"n1","server":"example.invalid","server_port":443,"uuid":"u"},
                                   {"type":"direct","tag":"direct"}],
                      "route":{"rules":[{"action":"sniff"}],"final":"select"},
                      "experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","default_mode":"Rule"},
                                      "cache_file":{"enabled":true}}})",
                  nullptr},
        CheckCase{"not_json", "{\"outbounds\": [", "decode config at"},
        CheckCase{"trailing_text", "{} {}", "decode config at"},
        CheckCase{"not_an_object", "[1, 2]", "configuration must be a JSON object"},
        CheckCase{"unknown_outbound_type", R"({"outbounds":[{"type":"warp","tag":"w"}]})",
                  "unknown outbound type: warp"},
        CheckCase{"unknown_inbound_type", R"({"inbounds":[{"type":"carrier-pigeon"}]})", "unknown inbound type"},
        CheckCase{"missing_member", R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["x"]}]})",
                  "dependency[x] not found for outbound[s]"},
        CheckCase{"duplicate_tag", R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"block","tag":"d"}]})",
                  "duplicate outbound tag: d"},
        CheckCase{
            "group_cycle",
            R"({"outbounds":[{"type":"selector","tag":"a","outbounds":["b"]},{"type":"urltest","tag":"b","outbounds":["a"]}]})",
            "circular outbound dependency"},
        CheckCase{
            "default_not_member",
            R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"selector","tag":"s","outbounds":["d"],"default":"x"}]})",
            "default outbound not found: x"},
        CheckCase{"bad_listen_port", R"({"inbounds":[{"type":"mixed","listen_port":70000}]})", "listen_port"},
        CheckCase{"unknown_final", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"final":"nope"}})",
                  "default outbound not found: nope"},
        CheckCase{"bad_controller", R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1"}}})",
                  "external_controller"},
        CheckCase{"bad_log_level", R"({"log":{"level":"loud"}})", "unknown level"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StandinCoreCommandLine, MissingFileAndBadArgumentsFail) {
  fs::path out = fs::temp_directory_path() / ("standin-args-" + std::to_string(::getpid()) + ".txt");
  // The three runs write to the same file in turn. Each is waited for before the next one
  // truncates it, so the final read sees the output of "version" alone.
  CoreProcess missing({"check", "-c", "/nonexistent/standin.json"}, out);
  EXPECT_EQ(missing.wait(5s), 1);
  CoreProcess no_config({"run"}, out);
  EXPECT_EQ(no_config.wait(5s), 1);
  CoreProcess version({"version"}, out);
  EXPECT_EQ(version.wait(5s), 0);
  // rfind with position 0 can match at the very start and nowhere else, which makes this a test
  // for a prefix.
  EXPECT_EQ(read_file(out).rfind("sing-box version ", 0), 0u) << read_file(out);
  fs::remove(out);
}

// --- proxying ------------------------------------------------------------------------------------------------

struct ProxyForm {
  const char* name;
  bool socks;
  // Has an effect for the HTTP proxy form; the SOCKS case leaves it false.
  bool tunnel;
};

void PrintTo(const ProxyForm& form, std::ostream* os) { *os << form.name; }

// StandinCore already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class ProxyFormTest : public StandinCore, public ::testing::WithParamInterface<ProxyForm> {
 protected:
  // Uses mixed_port_, so it is to be called after start().
  RequestOptions through_core() const {
    const ProxyForm& form = GetParam();
    return proxied(form.socks ? socks_proxy() : http_proxy(), form.tunnel);
  }
};

TEST_P(ProxyFormTest, GoodLinePassesTraffic) {
  start(config());
  Answer answer = request(destination_.url("/hello"), through_core());
  EXPECT_EQ(answer.code, CURLE_OK);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello");
}

// The three lines fail in different ways: a refused connection, a name that does not resolve, and
// an outbound that blocks by its type. One core serves them all, switched through the control API
// between requests.
TEST_P(ProxyFormTest, FailingLinesRefuse) {
  start(config());
  for (const char* line : {"bad", "nowhere", "block"}) {
    ASSERT_EQ(select("select", line).status, 204) << line;
    Answer answer = request(destination_.url("/hello"), through_core());
    EXPECT_NE(answer.status == 200 && answer.body == "hello", true) << line;
    // With SOCKS or CONNECT the refusal comes while the tunnel is being set up, so curl itself
    // reports an error. A plain proxied request has an HTTP exchange with the core, which can
    // answer it with 502.
    if (GetParam().socks || GetParam().tunnel) {
      EXPECT_NE(answer.code, CURLE_OK) << line;
    } else {
      EXPECT_EQ(answer.status, 502) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ProxyFormTest,
                         ::testing::Values(ProxyForm{"http_absolute", false, false},
                                           ProxyForm{"http_connect", false, true}, ProxyForm{"socks5", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// "auto" lists "bad" and "nowhere" before "good", so a 200 shows that the failing members were
// passed over. "now" must then name the member that carried the request.
TEST_F(StandinCore, UrltestTakesItsFirstWorkingMember) {
  start(config());
  ASSERT_EQ(select("select", "auto").status, 204);
  Answer answer = request(destination_.url("/hello"), proxied(http_proxy()));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(get_json("/proxies/auto")["now"], "good");
}

TEST_F(StandinCore, DirectModeBypassesTheSelectedLine) {
  start(config());
  ASSERT_EQ(select("select", "bad").status, 204);
  // The failure before the switch proves that the selected line decides. The 200 at the end can
  // then be credited to the direct mode.
  EXPECT_EQ(request(destination_.url("/hello"), proxied(http_proxy())).status, 502);
  Answer patch = request(api("/configs"), call("PATCH", R"({"mode":"Direct"})"));
  ASSERT_EQ(patch.status, 204);
  // The mode is sent as "Direct" and reported in lower case.
  EXPECT_EQ(get_json("/configs")["mode"], "direct");
  EXPECT_EQ(request(destination_.url("/hello"), proxied(http_proxy())).status, 200);
}

// The test switch that marks lines dead, whatever their server does: they refuse like a line whose server is
// down, behind the selector, inside "auto" and through a tunnel.
struct DeadLines {
  // The core gets its own copy of the environment when it is spawned, so the object has to live
  // until start() returns and no longer. The last argument lets the list replace an existing
  // value.
  explicit DeadLines(const char* list) { ::setenv("ORLA_STANDIN_DEAD_OUTBOUNDS", list, 1); }
  ~DeadLines() { ::unsetenv("ORLA_STANDIN_DEAD_OUTBOUNDS"); }
};

TEST_F(StandinCore, LinesMarkedDeadRefuseWhateverTheirServer) {
  {
    // The block ends right after the start, so the variable is gone from the test process while
    // the core still goes by its own copy.
    DeadLines dead(R"(["good"])");
    start(config());
  }
  // The core announces each marked line, which tells a deliberate refusal from a real failure in
  // the log.
  EXPECT_NE(core_->output().find("outbound[good]: marked dead"), std::string::npos) << core_->output();
  ASSERT_EQ(select("select", "good").status, 204);
  EXPECT_EQ(request(destination_.url("/hello"), proxied(http_proxy())).status, 502);
  // The same dead line through CONNECT: the tunnel is refused, so curl reports an error where the
  // plain request above got a 502.
  EXPECT_NE(request(destination_.url("/hello"), proxied(http_proxy(), true)).code, CURLE_OK);
  ASSERT_EQ(select("select", "\u9999\u6e2f 01").status, 204);  // the same server, not marked
  EXPECT_EQ(request(destination_.url("/hello"), proxied(http_proxy())).status, 200);
  ASSERT_EQ(select("select", "auto").status, 204);  // "bad", "nowhere" and "good": none works now
  EXPECT_EQ(request(destination_.url("/hello"), proxied(http_proxy())).status, 502);
}

TEST_F(StandinCore, AMalformedDeadListStopsTheStart) {
  DeadLines dead("good");
  config_path_ = write_config(config());
  // Spawned directly because start() asserts that the core comes up, and here it has to exit. The
  // list is the bare word good without brackets or quotes, hence not a JSON array.
  CoreProcess core({"run", "-c", config_path_.string()}, dir_ / "core.log");
  EXPECT_EQ(core.wait(3s), 1);
  EXPECT_NE(core.output().find("ORLA_STANDIN_DEAD_OUTBOUNDS: not a JSON array"), std::string::npos) << core.output();
}

// --- control API ---------------------------------------------------------------------------------------------

TEST_F(StandinCore, ProxiesListsGroupsInClashForm) {
  start(config());
  json proxies = get_json("/proxies")["proxies"];
  // The API has its own spellings for the types: "selector" is reported as "Selector", "urltest"
  // as "URLTest" and "vless" as "VLESS".
  EXPECT_EQ(proxies["select"]["type"], "Selector");
  EXPECT_EQ(proxies["select"]["now"], "good");
  // JSON arrays compare element by element, so the members must come back in the order of the
  // configuration.
  EXPECT_EQ(proxies["select"]["all"], json({"auto", "good", "bad", "nowhere", "香港 01", "block"}));
  EXPECT_EQ(proxies["auto"]["type"], "URLTest");
  EXPECT_EQ(proxies["good"]["type"], "VLESS");
  EXPECT_EQ(proxies["good"]["name"], "good");
  EXPECT_TRUE(proxies["good"]["history"].is_array());
  // "now" belongs to groups; a plain line has no current member.
  EXPECT_FALSE(proxies["good"].contains("now"));
}

TEST_F(StandinCore, SelectChangesNowAndRejectsUnknownNames) {
  start(config());
  EXPECT_EQ(select("select", "bad").status, 204);
  EXPECT_EQ(get_json("/proxies/select")["now"], "bad");
  // Tags travel percent-encoded in the path and as UTF-8 in the body.
  EXPECT_EQ(select("select", "香港 01").status, 204);
  EXPECT_EQ(get_json("/proxies/select")["now"], "香港 01");
  // The path spells out the UTF-8 bytes of the tag: %E9%A6%99 and %E6%B8%AF are its two characters
  // and %20 is the space.
  EXPECT_EQ(get_json("/proxies/%E9%A6%99%E6%B8%AF%2001")["type"], "Hysteria2");

  // An unknown member and an unknown group both give 404, while an existing outbound that is no
  // selector gives 400. The last check of the test shows that none of these attempts moved the
  // selection.
  EXPECT_EQ(select("select", "no-such-line").status, 404);
  EXPECT_EQ(select("no-such-group", "good").status, 404);
  EXPECT_EQ(select("good", "bad").status, 400);  // not a selector
  EXPECT_EQ(request(api("/proxies/no-such-line")).status, 404);
  EXPECT_EQ(get_json("/proxies/select")["now"], "香港 01");
}

TEST_F(StandinCore, ConfigsPatchSwitchesMode) {
  start(config());
  EXPECT_EQ(get_json("/configs")["mode"], "rule");
  // The configuration asked for port 0, so this has to be the port that the system assigned and
  // start() read from the log.
  EXPECT_EQ(get_json("/configs")["mixed-port"], mixed_port_);
  EXPECT_EQ(request(api("/configs"), call("PATCH", R"({"mode":"Global"})")).status, 204);
  EXPECT_EQ(get_json("/configs")["mode"], "global");
  // An unknown mode and a body that is not JSON are both refused with 400, and the mode must still
  // be "global" afterwards.
  EXPECT_EQ(request(api("/configs"), call("PATCH", R"({"mode":"sideways"})")).status, 400);
  EXPECT_EQ(request(api("/configs"), call("PATCH", "not json")).status, 400);
  EXPECT_EQ(get_json("/configs")["mode"], "global");
}

TEST_F(StandinCore, GroupDelayAnswersWorkingMembersAndRecordsHistory) {
  start(config());
  const std::string url = destination_.url("/hello");
  // The address contains ":" and "/" and has to be escaped to travel as one query value. Length 0
  // makes curl measure the string, and the result belongs to curl, so it is released with
  // curl_free.
  char* escaped = curl_easy_escape(nullptr, url.c_str(), 0);
  const std::string query = "?url=" + std::string(escaped) + "&timeout=3000";
  curl_free(escaped);

  // A group test answers with an object from tag to delay. Members that fail are left out of it;
  // they do not appear with a zero or an error.
  json delays = get_json("/group/auto/delay" + query);
  ASSERT_TRUE(delays.is_object()) << delays;
  EXPECT_TRUE(delays.contains("good"));
  EXPECT_FALSE(delays.contains("bad"));
  EXPECT_FALSE(delays.contains("nowhere"));
  EXPECT_GT(delays["good"].get<int>(), 0);

  json good = get_json("/proxies/good");
  // The history is counted here, after one test of this line and before the single test further
  // down measures it again.
  ASSERT_EQ(good["history"].size(), 1u);
  EXPECT_GT(good["history"][0]["delay"].get<int>(), 0);
  EXPECT_EQ(get_json("/proxies/auto")["now"], "good");

  EXPECT_EQ(get_json("/proxies/good/delay" + query)["delay"].get<int>() > 0, true);
  // The three refusals differ: 503 for a line that fails its test, 404 for an unknown group, and
  // 400 for a request without a url.
  EXPECT_EQ(request(api("/proxies/bad/delay" + query)).status, 503);
  EXPECT_EQ(request(api("/group/no-such-group/delay" + query)).status, 404);
  EXPECT_EQ(request(api("/group/auto/delay?timeout=100")).status, 400);
}

TEST_F(StandinCore, DelayTestsEndAtTheirTimeout) {
  // A listener that never answers: connections complete in its backlog, no status line ever comes.
  asio::io_context io;
  // Port 0 lets the system choose a free one, which local_endpoint() then reveals. Nothing calls
  // accept(), and the object must live to the end of the test to keep the port listening.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  char* escaped = curl_easy_escape(nullptr, url.c_str(), 0);
  const std::string query = "?url=" + std::string(escaped) + "&timeout=300";
  curl_free(escaped);
  start(config());

  Answer single = request(api("/proxies/good/delay" + query));
  // 504 stands for a test that ran out of time, as opposed to the 503 for a line that fails.
  EXPECT_EQ(single.status, 504);
  EXPECT_EQ(json::parse(single.body)["message"], "Timeout");
  Answer group = request(api("/group/select/delay" + query));
  // For a group, a timeout of all its members is still a successful answer, with an empty object.
  EXPECT_EQ(group.status, 200);
  EXPECT_EQ(json::parse(group.body), json::object());
  // Neither of the two timed-out tests left an entry, so the history holds successful
  // measurements.
  EXPECT_TRUE(get_json("/proxies/good")["history"].empty());
}

// Reads the /traffic stream until `enough` says stop or the time runs out; answers the lines read.
std::vector<json> read_traffic(const std::string& url, const std::function<bool(const std::vector<json>&)>& enough,
                               long timeout_ms) {
  // Everything the callback needs, passed through curl as a single pointer. `enough` is held by
  // address, which is fine because the callback runs inside curl_easy_perform while the caller's
  // argument is alive.
  struct Reader {
    std::string pending;
    std::vector<json> lines;
    const std::function<bool(const std::vector<json>&)>* enough;
  } reader{{}, {}, &enough};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
  // The leading plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic
  // and would otherwise be given the closure object itself.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
        auto* r = static_cast<Reader*>(user);
        r->pending.append(data, size * count);
        // Chunks need not end at line breaks. If one ends within a line, the rest stays in
        // `pending` and the line is parsed once a later chunk brings its end; one chunk may also
        // complete several lines.
        for (auto nl = r->pending.find('\n'); nl != std::string::npos; nl = r->pending.find('\n')) {
          // Parsing without exceptions matters here, since an exception must not pass through
          // curl's C code. A broken line becomes a discarded value, which the caller can detect.
          r->lines.push_back(json::parse(r->pending.substr(0, nl), nullptr, false));
          r->pending.erase(0, nl + 1);
        }
        return (*r->enough)(r->lines) ? 0 : size * count;  // 0 ends the transfer
      });
  // Stopping through the callback and running into the timeout both end with an error code, so the
  // result is not looked at; the collected lines are what counts.
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return reader.lines;
}

TEST_F(StandinCore, TrafficStreamsByteCountsOfTheProxy) {
  start(config());
  // The proxied download starts once the stream runs, so that every byte of it falls into the stream's lines.
  std::thread load;
  auto lines = read_traffic(
      api("/traffic"),
      [&](const std::vector<json>& seen) {
        // The predicate is called for each chunk, and joinable() lets the download start just
        // once, at the first. It needs a thread of its own because this code runs inside the
        // stream's transfer, which would otherwise stand still until the download had finished.
        if (!load.joinable()) load = std::thread([&] { request(destination_.url("/big"), proxied(http_proxy())); });
        std::uint64_t down = 0;
        for (const auto& line : seen) down += line.value("down", 0ull);
        return down >= 200000;
      },
      8000);
  // If no chunk ever came, the thread was not started, and joining it would throw.
  if (load.joinable()) load.join();
  ASSERT_FALSE(lines.empty());
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  for (const auto& line : lines) {
    ASSERT_TRUE(line.is_object()) << line;
    up += line["up"].get<std::uint64_t>();
    down += line["down"].get<std::uint64_t>();
  }
  // The upload side has no body; the bytes of the request itself must already show up here.
  EXPECT_GT(up, 0u);
  EXPECT_GE(down, 200000u);
  // The upper bound would catch double counting: the same download counted twice would give at
  // least 400000.
  EXPECT_LT(down, 210000u);  // the body and its head, not more
}

TEST_F(StandinCore, CorsAnswersTheInterfaceAndConfiguredOriginsOnly) {
  start(config());
  // The first origin is not in the configuration, which lists just the second, so the core has to
  // accept it on its own.
  for (const std::string origin : {"orla://localhost", "http://localhost:5173"}) {
    Answer preflight = request(api("/proxies/select"), call("OPTIONS", "",
                                                            {"Origin: " + origin, "Access-Control-Request-Method: PUT",
                                                             "Access-Control-Request-Headers: content-type"}));
    EXPECT_EQ(preflight.status, 204) << origin;
    // Searching up to the line end requires exactly this origin, neither "*" nor a longer name
    // that begins with it.
    EXPECT_NE(preflight.headers.find("Access-Control-Allow-Origin: " + origin + "\r\n"), std::string::npos);
    // The answer depends on the Origin header, and Vary tells caches not to reuse it for another
    // origin.
    EXPECT_NE(preflight.headers.find("Vary: Origin"), std::string::npos);
    EXPECT_NE(preflight.headers.find("PATCH"), std::string::npos);
    EXPECT_NE(preflight.headers.find("PUT"), std::string::npos);
    EXPECT_NE(preflight.headers.find("Access-Control-Allow-Headers: Content-Type"), std::string::npos);
    EXPECT_NE(preflight.headers.find("Access-Control-Max-Age: "), std::string::npos);
    EXPECT_EQ(preflight.headers.find("Access-Control-Allow-Credentials"), std::string::npos);

    Answer get = request(api("/proxies"), call("GET", "", {"Origin: " + origin}));
    EXPECT_EQ(get.status, 200);
    EXPECT_NE(get.headers.find("Access-Control-Allow-Origin: " + origin + "\r\n"), std::string::npos);
  }
  // A POST from another origin is turned away with 403. Withholding the allow header alone would
  // merely hide the answer from the page, with the action already carried out.
  Answer foreign = request(api("/orla/n3/v1/close"), call("POST", "", {"Origin: https://evil.example"}));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.headers.find("Access-Control-Allow-Origin"), std::string::npos);
  Answer foreign_preflight = request(
      api("/configs"), call("OPTIONS", "", {"Origin: https://evil.example", "Access-Control-Request-Method: PATCH"}));
  // A browser does not send the real request when the preflight lacks this header, so its absence
  // is what counts here, not the status.
  EXPECT_EQ(foreign_preflight.headers.find("Access-Control-Allow-Origin"), std::string::npos);
}

TEST_F(StandinCore, SecretIsRequiredWhenConfigured) {
  json document = config();
  document["experimental"]["clash_api"]["secret"] = "s3cret";
  start(document);
  EXPECT_EQ(request(api("/proxies")).status, 401);
  // This wrong value has the same length as the configured one, six characters, so the content has
  // to be compared.
  EXPECT_EQ(request(api("/proxies"), call("GET", "", {"Authorization: Bearer wrong!"})).status, 401);
  EXPECT_EQ(request(api("/proxies"), call("GET", "", {"Authorization: Bearer s3cret"})).status, 200);
  // A preflight carries no credentials and still gets its answer, which lets the interface send the secret.
  Answer preflight = request(api("/proxies"), call("OPTIONS", "",
                                                   {"Origin: orla://localhost", "Access-Control-Request-Method: GET",
                                                    "Access-Control-Request-Headers: authorization"}));
  EXPECT_EQ(preflight.status, 204);
  // With a secret configured, Authorization joins the allowed headers. The line end in the pattern
  // makes sure that the list stops there.
  EXPECT_NE(preflight.headers.find("Access-Control-Allow-Headers: Content-Type, Authorization\r\n"), std::string::npos)
      << preflight.headers;
  // The interface's own page without the secret is refused as a foreign page is, before anything runs.
  Answer page = request(api("/orla/n3/v1/close"), call("POST", "", {"Origin: orla://localhost"}));
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.headers.find("Access-Control-Allow-Origin: orla://localhost\r\n"), std::string::npos)
      << "the page can read the refusal";
}

// --- start, stop, output -------------------------------------------------------------------------------------

struct TakenPort {
  const char* name;
  bool mixed;  // else the control API port
};

void PrintTo(const TakenPort& taken, std::ostream* os) { *os << taken.name; }

// Both cases run the same test body; the parameter chooses which of the two listeners finds its
// port occupied.
class TakenPortTest : public StandinCore, public ::testing::WithParamInterface<TakenPort> {};

TEST_P(TakenPortTest, ExitsAtOnceWithAddressAlreadyInUse) {
  asio::io_context io;
  // Holds the port until the test ends. Port 0 makes the system choose one that was free, so the
  // conflict is with this socket.
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = holder.local_endpoint().port();
  (GetParam().mixed ? mixed_port_ : api_port_) = port;
  // config() reads the port members, so the taken port had to be stored before this call. The
  // other port stays 0 and cannot collide. start() would not do here, as it sets both ports back
  // to 0.
  config_path_ = write_config(config());
  CoreProcess core({"run", "-c", config_path_.string()}, dir_ / "core.log");
  auto status = core.wait(3s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_NE(*status, 0);
  EXPECT_NE(core.output().find("address already in use"), std::string::npos) << core.output();
  // The message has to name the port, so that a user can see which of the two listeners failed.
  EXPECT_NE(core.output().find(std::to_string(port)), std::string::npos) << core.output();
}

INSTANTIATE_TEST_SUITE_P(Ports, TakenPortTest,
                         ::testing::Values(TakenPort{"mixed", true}, TakenPort{"control_api", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandinCore, SigtermEndsTheCorePromptlyAndClosesItsPorts) {
  start(config());
  // Shows that the port was open, which gives the closed check at the end its meaning.
  EXPECT_TRUE(port_open(mixed_port_));
  // An open tunnel and an open traffic stream must not hold the exit up.
  asio::io_context io;
  asio::ip::tcp::socket tunnel(io);
  tunnel.connect({asio::ip::make_address("127.0.0.1"), mixed_port_});
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(destination_.port()) + " HTTP/1.1\r\n\r\n";
  asio::write(tunnel, asio::buffer(connect));
  // 39 is the length of the expected answer: 35 characters for the status line and 4 for the two
  // line breaks. asio::read waits until the buffer is full, so a larger number would block.
  std::string established(39, '\0');
  asio::read(tunnel, asio::buffer(established));
  EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");
  // The predicate does not end the stream, so it stays open until the core closes it or 4 s have
  // passed.
  std::thread stream([&] {
    read_traffic(
        api("/traffic"), [](const auto&) { return false; }, 4000);
  });
  // Gives the stream time to connect, so that it is open when the signal arrives.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stop(), 0);  // within stop()'s bound of 5 s
  stream.join();
  asio::error_code ec;
  char byte;
  // The error_code overload reports the end of the connection as a value. eof stands for an
  // orderly close; a reset would arrive as a different error.
  tunnel.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);  // the core closed its end of the tunnel
  EXPECT_FALSE(port_open(mixed_port_));
  EXPECT_FALSE(port_open(api_port_));
}

TEST_F(StandinCore, WritesLogLinesToStandardErrorAndTheConfiguredFile) {
  json document = config();
  // Placed in the test's own directory, apart from core.log, which collects the standard streams.
  // The start line has to turn up in both.
  document["log"]["output"] = (dir_ / "sing-box.log").string();
  start(document);
  ASSERT_TRUE(wait_for([&] { return core_->output().find("sing-box started") != std::string::npos; }));
  EXPECT_NE(core_->output().find("INFO[0000] sing-box started"), std::string::npos) << core_->output();
  EXPECT_NE(read_file(dir_ / "sing-box.log").find("sing-box started"), std::string::npos);
}

// --- observation ---------------------------------------------------------------------------------------------

TEST_F(StandinCore, ObservationIsOffWithoutMetaFile) {
  start(config());
  json snapshot = get_json("/orla/n3/v1/windows");
  EXPECT_EQ(snapshot["enabled"], false);
  EXPECT_TRUE(snapshot["windows"].empty());
  // Closing must also succeed when there is nothing to save, so a caller need not ask first
  // whether observation is on.
  Answer close = request(api("/orla/n3/v1/close"), call("POST"));
  EXPECT_EQ(close.status, 200);
}

TEST_F(StandinCore, ObservationCountsProbesPerLineAndKeepsThemAcrossRuns) {
  const std::string revision = "0123456789abcdef0123456789abcdef";
  const fs::path state = dir_ / "n3-acc.json";
  // Observation is switched on by a file named like the configuration plus ".n3". It names the
  // revision and the state file, and has to exist before the core starts.
  write_file(dir_ / "singbox.config.json.n3", json{{"revision", revision}, {"state", state.string()}}.dump());
  start(config());
  // One request through each of two lines, a success over "good" and a failure over "bad". These
  // ordinary proxied requests are the probes counted below.
  ASSERT_EQ(request(destination_.url("/hello"), proxied(http_proxy())).status, 200);
  ASSERT_EQ(select("select", "bad").status, 204);
  ASSERT_EQ(request(destination_.url("/hello"), proxied(http_proxy())).status, 502);

  json snapshot = get_json("/orla/n3/v1/windows");
  EXPECT_EQ(snapshot["enabled"], true);
  EXPECT_EQ(snapshot["revision"], revision);
  // One window for each line that was used; the other outbounds do not appear.
  ASSERT_EQ(snapshot["windows"].size(), 2u) << snapshot;
  for (const auto& window : snapshot["windows"]) {
    EXPECT_EQ(window["probe_version"], "client-urltest/2");
    EXPECT_EQ(window["window_seconds"], 21600);
    EXPECT_EQ(window["config_revision"], revision);
    EXPECT_EQ(window["link"], destination_.url("/hello"));
    // Windows begin at multiples of 21600 s, which is six hours, and not at the first probe. A
    // probe at second 100000 would fall into the window that starts at 86400.
    EXPECT_EQ(window["window_start"].get<std::int64_t>() % 21600, 0);
    if (window["tag"] == "good") {
      EXPECT_EQ(window["n_success"], 1);
      EXPECT_TRUE(window["delay_p50_ms"].is_number_integer());
    } else {
      EXPECT_EQ(window["tag"], "bad");
      EXPECT_EQ(window["n_dial_error"], 1);
      // Without a successful probe there is no median delay, so the field is null and not 0.
      EXPECT_TRUE(window["delay_p50_ms"].is_null());
    }
  }

  Answer close = request(api("/orla/n3/v1/close"), call("POST"));
  EXPECT_EQ(close.status, 200);
  // Closing writes the counts to the state file named in the ".n3" file, and the answer says
  // whether that worked.
  EXPECT_EQ(json::parse(close.body)["saved"], true);
  EXPECT_TRUE(fs::exists(state));
  ASSERT_EQ(stop(), 0);

  // The second run uses the same directory, so it finds the ".n3" file and the saved state. No
  // request passes through it, so the two windows can come from that state alone, and each is
  // marked to show that the core restarted within it.
  start(config());
  json again = get_json("/orla/n3/v1/windows");
  ASSERT_EQ(again["windows"].size(), 2u) << again;
  for (const auto& window : again["windows"]) EXPECT_EQ(window["loss_core_restart"], true);
}

}  // namespace
