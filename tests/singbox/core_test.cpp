// The core's start, watch and stop with the project's stand-in core: ports, proxying, the desktop proxy, the
// log ring, failures, TUN mode and its fallback, line selection, and cores left over from earlier runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <httplib.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include "api/client_config.h"
#include "api/state.h"
#include "golden_config.h"
#include "n3/core_meta.h"
#include "n3/revision.h"
#include "platform/current_user.h"
#include "platform/data_dirs.h"
#include "platform/proxy_settings.h"
#include "platform/tun_task.h"
#include "singbox/core.h"
#include "singbox/core_api.h"
#include "singbox/log_ring.h"
#include "singbox/select.h"
#include "support/environment.h"
#include "support/eventually.h"
#include "support/programs.h"
#include "support/standin_tun_task.h"
#include "support/test_server.h"
#include "support/throwaway_user.h"
#include "util/files.h"
#include "util/http.h"
#include "util/log.h"
#include "util/process.h"
#include "util/settings.h"

namespace orla::singbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The process's data folders, the in-memory GSettings backend and the stand-in tools, set before anything
// reads them.
struct Environment {
  test::DataFolders folders;
  fs::path root = folders.path();
  fs::path bin = test::bin_dir();
  Environment() {
    test::use_memory_desktop_proxy();
    // The user's runtime folder, as logind makes it.
    fs::create_directory(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  }
};

const Environment& env() {
  static Environment e;
  return e;
}
const bool kEnvironmentReady = (env(), true);

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A listening socket on 127.0.0.1:port (0: any); -1 when the port cannot be had.
int listen_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // past connections may linger in TIME_WAIT
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool port_free(std::uint16_t port) {
  const int fd = listen_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ring_contains(const std::string& line) {
  for (const auto& l : core_log_snapshot()) {
    if (l == line) return true;
  }
  return false;
}

// The core's folder in the user's runtime folder.
fs::path core_dir() { return env().root / "runtime" / "orlaWarden"; }

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

platform::DesktopProxy desktop_proxy() {
  auto p = platform::desktop_proxy_settings()->read();
  EXPECT_TRUE(p) << p.error().chain();
  return p ? *p : platform::DesktopProxy{};
}

class CoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEnvironmentReady);
    ASSERT_TRUE(fs::exists(test::standin_core())) << "the stand-in core is built as <bin>/sing-box";
    const auto ports = test::use_standin_core(env().root);
    mixed_port_ = ports.mixed;
    clash_port_ = ports.control;
    target_.on("GET", "/hello", test::Reply::with(200, "hello through the core").type("text/plain"));
  }

  void TearDown() override {
    EXPECT_TRUE(core().stop_singbox());
    clear_setting_overrides_for_test();
  }

  // The core under test: one with the program's options, unless the test made its own.
  Core& core() const { return *core_; }
  // Replaces the core under test (before it starts) by one with `options`.
  Core& make_core(CoreOptions options) {
    core_ = std::make_unique<Core>(std::move(options));
    return *core_;
  }

  // The server's configuration: a selector over two lines that work (their server accepts connections).
  std::string server_config() const {
    return json{{"outbounds",
                 {{{"type", "selector"}, {"tag", "select"}, {"outbounds", {"nodeA", "nodeB"}}, {"default", "nodeA"}},
                  {{"type", "vless"},
                   {"tag", "nodeA"},
                   {"server", "127.0.0.1"},
                   {"server_port", target_.port()},
                   {"uuid", "x"}},
                  {{"type", "vless"},
                   {"tag", "nodeB"},
                   {"server", "127.0.0.1"},
                   {"server_port", target_.port()},
                   {"uuid", "x"}},
                  {{"type", "direct"}, {"tag", "direct"}}}},
                {"route", {{"final", "select"}}}}
        .dump();
  }

  tl::expected<http::Response, http::TransportError> get_through_core(const std::string& path) const {
    http::Request r;
    r.url = target_.base() + path;
    r.proxy = fmt::format("http://127.0.0.1:{}", core().mixed_port());
    r.total_timeout = 5s;
    return http::perform(r);
  }

  std::string selected_line() const {
    http::Request r = core_api_request(core(), "GET", "/proxies/select");
    r.total_timeout = 3s;
    auto answer = http::perform(r);
    if (!answer || answer->status != 200) return "";
    const auto j = json::parse(answer->body, nullptr, false);
    return j.is_object() && j.contains("now") ? j["now"].get<std::string>() : "";
  }

  test::TestServer target_{test::Tls::None};
  std::uint16_t mixed_port_ = 0;  // the ports the core tries first
  std::uint16_t clash_port_ = 0;
  std::unique_ptr<Core> core_ = std::make_unique<Core>();
};

TEST_F(CoreTest, ConnectProxiesThroughTheCoreAndDisconnectRestores) {
  const bool preferred_free = port_free(mixed_port_);
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  EXPECT_TRUE(core().is_connected());
  EXPECT_TRUE(core().core_child_running());
  EXPECT_FALSE(core().tun_active());
  const std::uint16_t port = core().mixed_port();
  if (preferred_free) {
    EXPECT_EQ(port, mixed_port_);
  }
  EXPECT_NE(port, 0);

  auto answer = get_through_core("/hello");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello through the core");

  const auto proxy = desktop_proxy();
  EXPECT_EQ(proxy.mode, "manual");
  EXPECT_EQ(proxy.http, (platform::ProxyEndpoint{"127.0.0.1", port}));
  EXPECT_EQ(proxy.socks, (platform::ProxyEndpoint{"127.0.0.1", port}));
  EXPECT_EQ(proxy.ignore_hosts, (std::vector<std::string>{"<local>", "localhost", "127.0.0.1"}));

  // The configuration the core runs, exactly.
  EXPECT_EQ(core().clash_port(), clash_port_) << "the test's control port was taken by something outside the test";
  std::string golden = "{\n" +
                       golden_builder_sections({.cache_file = (core_dir() / "cache.db").string(),
                                                .clash_port = core().clash_port(),
                                                .secret = core_api_secret(),
                                                .mixed_port = port,
                                                .log_file = (core_dir() / "sing-box.log").string()}) +
                       R"(,
  "outbounds": [
    {
      "default": "nodeA",
      "outbounds": [
        "nodeA",
        "nodeB"
      ],
      "tag": "select",
      "type": "selector"
    },
    {
      "server": "127.0.0.1",
      "server_port": @P@,
      "tag": "nodeA",
      "type": "vless",
      "uuid": "x"
    },
    {
      "server": "127.0.0.1",
      "server_port": @P@,
      "tag": "nodeB",
      "type": "vless",
      "uuid": "x"
    },
    {
      "tag": "direct",
      "type": "direct"
    }
  ],
  "route": {
    "default_domain_resolver": {
      "server": "local"
    },
    "final": "select",
    "rules": [
      {
        "action": "sniff"
      },
      {
        "action": "hijack-dns",
        "protocol": "dns"
      },
      {
        "ip_is_private": true,
        "outbound": "direct"
      }
    ]
  }
})";
  auto replace_all = [&](const std::string& from, const std::string& to) {
    for (auto at = golden.find(from); at != std::string::npos; at = golden.find(from, at + to.size()))
      golden.replace(at, from.size(), to);
  };
  replace_all("@P@", std::to_string(target_.port()));
  EXPECT_EQ(slurp(*platform::app_local_data_dir() / "singbox.config.json"), golden);

  // A second connect changes nothing, not even the ring.
  const auto ring = core_log_snapshot();
  auto again = core().start_singbox(server_config(), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "已在运行中，请先 disconnect");
  EXPECT_EQ(core_log_snapshot(), ring);
  EXPECT_EQ(core().mixed_port(), port);

  ASSERT_TRUE(core().stop_singbox());
  EXPECT_FALSE(core().is_connected());
  EXPECT_EQ(core().mixed_port(), 0);
  EXPECT_EQ(desktop_proxy().mode, "none");
  EXPECT_FALSE(get_through_core("/hello"));

  // Nothing runs: a second stop succeeds and calls nobody on the control port.
  const int spy = listen_loopback(core().clash_port());
  ASSERT_GE(spy, 0);
  EXPECT_TRUE(core().stop_singbox());
  EXPECT_LT(::accept(spy, nullptr, nullptr), 0) << "no observation close without a core";
  ::close(spy);
}

TEST_F(CoreTest, AStopDuringAStartWaitsForItAndEndsTheNewCore) {
  Result<void> started = fail("not run");
  std::thread starter([&] { started = core().start_singbox(server_config(), false); });
  ASSERT_TRUE(test::eventually([this] { return core().mixed_port() != 0; }));  // the start is under way
  ASSERT_TRUE(core().stop_singbox());
  starter.join();
  EXPECT_TRUE(started) << started.error().chain();
  EXPECT_FALSE(core().is_connected());
  EXPECT_EQ(core().mixed_port(), 0);
  EXPECT_NE(desktop_proxy().mode, "manual");
  EXPECT_FALSE(fs::exists(*platform::app_local_data_dir() / "sing-box.pid")) << "a core outlived the stop";
}

TEST_F(CoreTest, StopLeavesTheUsersOwnProxyAlone) {
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  ASSERT_TRUE(platform::desktop_proxy_settings()->enable("10.0.0.8", 3128, {}));
  ASSERT_TRUE(core().stop_singbox());
  const auto proxy = desktop_proxy();
  EXPECT_EQ(proxy.mode, "manual");
  EXPECT_EQ(proxy.http, (platform::ProxyEndpoint{"10.0.0.8", 3128}));
}

TEST_F(CoreTest, ATakenControlPortMovesTheControlApi) {
  const int holder = listen_loopback(clash_port_);
  ASSERT_GE(holder, 0) << "the test's control port was taken by something outside the test";
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  const std::uint16_t control = core().clash_port();
  EXPECT_GE(control, 19090);
  EXPECT_LE(control, 19189);
  EXPECT_TRUE(ring_contains(fmt::format("[启动] {} 被其他程序占用, clash-api 改用 {}", clash_port_, control)));
  EXPECT_EQ(selected_line(), "nodeA");
  ::close(holder);
}

TEST_F(CoreTest, ARefusedConfigurationFailsWithTheCoresLastLines) {
  const std::string refused = R"({"outbounds":[{"type":"warp-drive","tag":"x"}]})";
  auto started = core().start_singbox(refused, false);
  ASSERT_FALSE(started);
  const std::string& message = started.error().message();
  EXPECT_TRUE(message.starts_with("sing-box 启动后立即退出（可能端口被占用 / 配置错误 / 被杀软拦截）。最后日志：\n"))
      << message;
  EXPECT_NE(message.find("[terminated] code=Some(1) signal=None"), std::string::npos) << message;
  EXPECT_NE(message.find("warp-drive"), std::string::npos) << message;
  EXPECT_EQ(message.find("本机端口"), std::string::npos) << "no port hint without an address in use";
  // A failed start claims nothing.
  EXPECT_FALSE(core().is_connected());
  EXPECT_EQ(core().mixed_port(), 0);
  EXPECT_NE(desktop_proxy().mode, "manual");
  // And the next start is not blocked.
  EXPECT_TRUE(core().start_singbox(server_config(), false));
}

TEST_F(CoreTest, ATakenMixedPortNamesTheProgramThatHoldsIt) {
  int holder = -1;
  make_core({.after_ports = [&](std::uint16_t mixed, std::uint16_t) { holder = listen_loopback(mixed); }});
  auto started = core().start_singbox(server_config(), false);
  ASSERT_GE(holder, 0);
  ASSERT_FALSE(started);
  const std::string& message = started.error().message();
  EXPECT_NE(message.find("address already in use"), std::string::npos) << message;
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_NE(message.find(fmt::format("被 {}(PID {}) 占用。退出那个程序后再点连接", comm, ::getpid())),
            std::string::npos)
      << message;
  EXPECT_EQ(core().mixed_port(), 0);
  ::close(holder);
}

TEST_F(CoreTest, TextThatIsNotJsonStartsNothingAndClaimsNothing) {
  for (bool tun : {false, true}) {
    auto started = core().start_singbox("{\"outbounds\": [", tun);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message().find("unexpected end of input"), std::string::npos)
        << started.error().message();
    EXPECT_FALSE(core().tun_active());
    EXPECT_EQ(core().mixed_port(), 0);
    EXPECT_FALSE(core().is_connected());
  }
}

TEST_F(CoreTest, AMissingCoreExecutableIsNamed) {
  override_setting_for_test("ORLA_CORE_PROGRAM", "/nonexistent/sing-box");
  auto started = core().start_singbox(server_config(), false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "找不到 sing-box sidecar，请确认/nonexistent/sing-box存在");
  EXPECT_EQ(core().mixed_port(), 0);
  EXPECT_FALSE(core().is_connected());
}

TEST_F(CoreTest, PortHintNamesTheListenerOrFallsBackToTheGeneralHint) {
  EXPECT_EQ(core().clash_port(), kPreferredClashPort) << "before the first start";
  // The control port stays after a stop: from here on it is this test's own.
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  ASSERT_TRUE(core().stop_singbox());
  ASSERT_EQ(core().clash_port(), clash_port_);
  const std::string output =
      fmt::format("FATAL start service: listen tcp 127.0.0.1:{}: bind: address already in use", clash_port_);
  EXPECT_EQ(core().port_conflict_hint(output),
            fmt::format("\n\n本机端口 {} 被其他程序占用(常见是 Clash for Windows / Clash Verge / v2rayN "
                        "在后台跑)。退出它后再点连接。",
                        clash_port_));
  const int holder = listen_loopback(clash_port_);
  ASSERT_GE(holder, 0);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(core().port_conflict_hint("Only one usage of each socket address"),
            fmt::format("\n\n本机端口 {} 被 {}(PID {}) 占用。退出那个程序后再点连接; 常见是 Clash for Windows / Clash "
                        "Verge / v2rayN 等其他代理软件在后台跑。",
                        clash_port_, comm, ::getpid()));
  ::close(holder);
}

TEST_F(CoreTest, SelectionSwitchesTheSelectorOverTheControlApi) {
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  EXPECT_TRUE(clash_select_node(core(), "nodeB"));
  EXPECT_EQ(selected_line(), "nodeB");
  auto unknown = clash_select_node(core(), "nodeZ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "clash-api select: HTTP 404");
  ASSERT_TRUE(core().stop_singbox());
  auto down = clash_select_node(core(), "nodeA");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "未连接");
}

TEST_F(CoreTest, TheControlApiAnswersOnlyCallersWithThisLaunchsSecret) {
  const std::string secret = core_api_secret();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
  EXPECT_EQ(core_api_secret(), secret) << "one secret for the whole launch";

  ASSERT_TRUE(core().start_singbox(server_config(), false));
  const auto config = json::parse(slurp(*platform::app_local_data_dir() / "singbox.config.json"));
  EXPECT_EQ(config["experimental"]["clash_api"]["secret"], secret);
  auto status = [port = core().clash_port()](std::optional<std::string> authorization) {
    http::Request r;
    r.url = fmt::format("http://127.0.0.1:{}/proxies", port);
    if (authorization) r.headers = {{"Authorization", *authorization}};
    r.total_timeout = 3s;
    auto answer = http::perform(r);
    return answer ? answer->status : 0;
  };
  EXPECT_EQ(status(std::nullopt), 401);
  EXPECT_EQ(status("Bearer "), 401);
  EXPECT_EQ(status("Bearer " + secret.substr(1) + "0"), 401);
  EXPECT_EQ(status(secret), 401);
  EXPECT_EQ(status("Bearer " + secret), 200);
  // The back end's own calls carry it: a selection goes through.
  EXPECT_TRUE(clash_select_node(core(), "nodeB"));
  EXPECT_EQ(selected_line(), "nodeB");
}

TEST_F(CoreTest, TheCoresFilesInTheRuntimeFolderArePrivateToTheUser) {
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  const fs::path folder = core_dir();
  EXPECT_EQ(mode_of(folder), fs::perms::owner_all);
  EXPECT_EQ(mode_of(folder / "sing-box.log"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(test::eventually([&] {
    return slurp(folder / "sing-box.log").find("sing-box started") != std::string::npos;
  })) << "the core logs into the user's own folder";
  EXPECT_FALSE(fs::exists(env().root / "programdata")) << "nothing in the folder shared by all users";
}

// The core runs in its own folder whatever the caller's working folder is: nothing it keeps by a relative path
// lands where the program was started.
TEST_F(CoreTest, TheCoreWorksInItsOwnFolder) {
  const fs::path elsewhere = env().root / "caller";
  fs::create_directories(elsewhere);
  const fs::path before = fs::current_path();
  fs::current_path(elsewhere);
  auto started = core().start_singbox(server_config(), false);
  fs::current_path(before);
  ASSERT_TRUE(started) << started.error().chain();
  const auto record = json::parse(slurp(*platform::app_local_data_dir() / "sing-box.pid"));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", record["pid"].get<int>())), core_dir());
  const auto config = json::parse(slurp(*platform::app_local_data_dir() / "singbox.config.json"));
  EXPECT_EQ(config["experimental"]["cache_file"]["path"], (core_dir() / "cache.db").string());
}

// A core that needs longer than the first 1.5 s to listen (a large configuration takes seconds to load): the
// start answers once its ports accept, not before.
TEST_F(CoreTest, TheStartAnswersOnceTheCoresPortsAccept) {
  const fs::path slow = env().root / "slow-core";
  std::ofstream(slow) << fmt::format("#!/bin/sh\nsleep 3\nexec '{}' \"$@\"\n", (env().bin / "sing-box").string());
  fs::permissions(slow, fs::perms::owner_all);
  override_setting_for_test("ORLA_CORE_PROGRAM", slow.string());
  auto started = core().start_singbox(server_config(), false);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_FALSE(port_free(core().mixed_port())) << "connected before the core's mixed port accepts";
  http::Request r = core_api_request(core(), "GET", "/configs");
  r.total_timeout = 3s;
  auto answer = http::perform(r);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(get_through_core("/hello"));
}

TEST_F(CoreTest, ACoreWhosePortsNeverAcceptFailsTheStartAndIsEnded) {
  const fs::path silent = env().root / "silent-core";
  std::ofstream(silent) << "#!/bin/sh\nexec sleep 60\n";
  fs::permissions(silent, fs::perms::owner_all);
  override_setting_for_test("ORLA_CORE_PROGRAM", silent.string());
  make_core({.core_ready_timeout = 1s});
  auto started = core().start_singbox(server_config(), false);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("sing-box 启动 1s 后仍未就绪 (代理端口 "))
      << started.error().message();
  EXPECT_FALSE(core().is_connected());
  EXPECT_EQ(core().mixed_port(), 0);
  EXPECT_FALSE(fs::exists(*platform::app_local_data_dir() / "sing-box.pid")) << "the core was not ended";
  EXPECT_NE(desktop_proxy().mode, "manual");
}

TEST_F(CoreTest, AUserFolderThatIsALinkOrAnotherUsersIsRefused) {
  const fs::path folder = core_dir();
  const fs::path elsewhere = env().root / "elsewhere";
  fs::remove_all(folder);
  fs::create_directories(folder.parent_path());
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, folder);
  auto started = core().start_singbox(server_config(), false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), fmt::format("sing-box 的目录 {} 不能用: 不是文件夹", folder.string()));
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through the link";
  EXPECT_FALSE(core().is_connected());
  EXPECT_EQ(core().mixed_port(), 0);
  fs::remove(folder);

  if (::geteuid() == 0) {  // only root can give a folder to another user
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    started = core().start_singbox(server_config(), false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              fmt::format("sing-box 的目录 {} 不能用: 属于另一个用户 (uid 65534)", folder.string()));
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove(folder);
  }
  EXPECT_TRUE(core().start_singbox(server_config(), false)) << "a folder of the user's own is made again";
}

// What blocked every connect of a user for good: another local user made the user's core folder (then in the
// machine-wide folder that every user can write to) before the user's first connect. The core's folder is now
// in the user's runtime folder, where no other user can make anything.
TEST_F(CoreTest, AnotherLocalUserCannotMakeOrHoldTheCoresFolder) {
  test::ThrowawayUser other;
  if (!other.skip_reason().empty()) GTEST_SKIP() << other.skip_reason();
  fs::remove_all(core_dir());
  const fs::path shared = env().root / "programdata" / "orlaWarden";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);  // as the package made it before
  const auto name = platform::current_user_name();
  ASSERT_TRUE(name);
  auto attack = other.run_sh(fmt::format("mkdir '{0}/{1}' '{0}/{2}'; mkdir '{3}'; ln -s /tmp '{3}'; true",
                                         shared.string(), *name, ::geteuid(), core_dir().string()));
  ASSERT_TRUE(attack) << attack.error().chain();
  EXPECT_TRUE(fs::is_directory(shared / *name)) << "the attack on the old place works";
  EXPECT_FALSE(fs::exists(fs::symlink_status(core_dir()))) << "nobody else can make the core's folder";

  auto started = core().start_singbox(server_config(), false);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_TRUE(get_through_core("/hello"));
  EXPECT_EQ(mode_of(core_dir()), fs::perms::owner_all);
  fs::remove_all(env().root / "programdata");
}

TEST_F(CoreTest, ARuntimeFolderOthersCanWriteToIsRefusedWithItsName) {
  fs::remove_all(core_dir());
  fs::permissions(env().root / "runtime", fs::perms::all | fs::perms::sticky_bit);
  auto started = core().start_singbox(server_config(), false);
  fs::permissions(env().root / "runtime", fs::perms::owner_all);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            fmt::format("sing-box 的目录 {} 不能用: 不是只属于当前用户的文件夹", (env().root / "runtime").string()));
  EXPECT_FALSE(core().is_connected());
  EXPECT_EQ(core().mixed_port(), 0);
}

TEST_F(CoreTest, TunWithoutTheTaskFallsBackToTheSystemProxy) {
  // A configuration left readable by everyone, in a folder everyone may enter, is replaced by a private one
  // in a private folder.
  const fs::path tun_config = core_dir() / "singbox-tun.json";
  ASSERT_EQ(tun_config_path(), tun_config);
  fs::create_directories(tun_config.parent_path());
  fs::permissions(tun_config.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(tun_config) << "{}";
  fs::permissions(tun_config,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto started = core().start_singbox(server_config(), true);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_TRUE(core().core_child_running());
  EXPECT_FALSE(core().tun_active());
  EXPECT_EQ(desktop_proxy().mode, "manual");
  const auto ring = core_log_snapshot();
  const std::string prefix =
      fmt::format("[启动] 增强模式起不来(systemctl start {} 失败 (exit code: 5).", platform::system_tun_task()->name());
  bool found = false;
  for (const auto& line : ring)
    found = found || (line.starts_with(prefix) && line.ends_with("), 已自动回退到系统代理模式"));
  EXPECT_TRUE(found) << fmt::format("{}", fmt::join(ring, "\n"));
  // The TUN configuration was written for the task all the same, readable by its owner only: it holds the
  // lines' passwords, in a folder every user can list.
  ASSERT_TRUE(fs::exists(tun_config));
  EXPECT_NE(files::read(tun_config), "{}");
  EXPECT_EQ(mode_of(tun_config), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(tun_config.parent_path()), fs::perms::owner_all);
  auto answer = get_through_core("/hello");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
}

TEST_F(CoreTest, TunUnderTheTaskRunsWithoutAChild) {
  auto task = std::make_shared<test::StandinTunTask>(env().bin / "sing-box", core_dir() / "singbox-tun.json");
  make_core({.tun_task = task});
  auto started = core().start_singbox(server_config(), true);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_TRUE(task->running());
  EXPECT_TRUE(core().is_connected());
  EXPECT_FALSE(core().core_child_running());
  EXPECT_TRUE(core().tun_active());
  EXPECT_TRUE(ring_contains(fmt::format("[TUN] sing-box 起来了, clash-api :{} 已就绪", core().clash_port())));
  EXPECT_NE(desktop_proxy().mode, "manual") << "TUN mode leaves the desktop proxy alone";
  // A second start while the TUN core runs is refused.
  EXPECT_EQ(core().start_singbox(server_config(), false).error().message(), "已在运行中，请先 disconnect");

  ASSERT_TRUE(core().stop_singbox());
  EXPECT_FALSE(task->running());
  EXPECT_FALSE(core().is_connected());
  EXPECT_FALSE(core().tun_active());
}

// A TUN core stand-in that is only an HTTP server on the control port, recording what it is asked.
class RecordingTask final : public platform::TunTask {
 public:
  // `control_port`: the port the core chose for its control API.
  explicit RecordingTask(std::function<std::uint16_t()> control_port) : control_port_(std::move(control_port)) {}
  std::string name() const override { return "recording-tun.service"; }
  Result<void> run() override {
    server_ = std::make_unique<httplib::Server>();
    server_->Post("/orla/n3/v1/close", [this](const httplib::Request& req, httplib::Response& res) {
      ++closes;
      std::lock_guard lock(mutex_);
      authorizations.push_back(req.get_header_value("Authorization"));
      res.status = 204;
    });
    // Ready once it answers with the launch's secret.
    server_->Get("/configs", [](const httplib::Request& req, httplib::Response& res) {
      res.status = req.get_header_value("Authorization") == "Bearer " + core_api_secret() ? 200 : 401;
    });
    // A control API that takes the connection and then stalls past the selection's deadline.
    server_->Put("/proxies/select", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3500ms);
      res.status = 204;
    });
    // This library's default on Linux is SO_REUSEPORT alone, which cannot bind over the connections an
    // earlier core left in TIME_WAIT on this fixed port; the core itself binds with SO_REUSEADDR.
    server_->set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!server_->bind_to_port("127.0.0.1", control_port_())) {
      server_.reset();
      return fail("control port taken");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return {};
  }
  Result<void> end() override {
    if (server_) {
      server_->stop();
      thread_.join();
      server_.reset();
    }
    return {};
  }
  ~RecordingTask() override { (void)end(); }
  std::atomic<int> closes{0};
  std::vector<std::string> authorizations;

 private:
  std::function<std::uint16_t()> control_port_;
  std::mutex mutex_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

TEST_F(CoreTest, StopAsksTheRunningCoreToCloseItsObservationsOnce) {
  auto task = std::make_shared<RecordingTask>([this] { return core().clash_port(); });
  make_core({.tun_task = task});
  ASSERT_TRUE(core().start_singbox(server_config(), true));
  ASSERT_TRUE(core().tun_active());
  ASSERT_TRUE(core().stop_singbox());
  EXPECT_EQ(task->closes.load(), 1);
  ASSERT_TRUE(core().stop_singbox());
  EXPECT_EQ(task->closes.load(), 1);
  EXPECT_EQ(task->authorizations, std::vector<std::string>{"Bearer " + core_api_secret()});
}

TEST_F(CoreTest, ASelectionThatGetsNoAnswerEndsAtItsDeadlineWithoutRetry) {
  auto task = std::make_shared<RecordingTask>([this] { return core().clash_port(); });
  make_core({.tun_task = task});
  ASSERT_TRUE(core().start_singbox(server_config(), true));
  auto stalled = clash_select_node(core(), "nodeA");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message().starts_with("clash-api: ")) << stalled.error().message();
  EXPECT_NE(stalled.error().message(), "clash-api not up yet");
}

// A task that starts but whose core never opens the control port.
class NeverReadyTask final : public platform::TunTask {
 public:
  std::string name() const override { return "never-ready.service"; }
  Result<void> run() override {
    ++runs;
    return {};
  }
  Result<void> end() override {
    ++ends;
    return {};
  }
  std::atomic<int> runs{0};
  std::atomic<int> ends{0};
};

// A listener on the control port that is not the core (it takes connections and answers nothing the core
// would): a bare connect once counted as a TUN core that is up.
class ImpostorTask final : public platform::TunTask {
 public:
  explicit ImpostorTask(std::function<std::uint16_t()> control_port) : control_port_(std::move(control_port)) {}
  std::string name() const override { return "impostor.service"; }
  Result<void> run() override {
    fd_ = listen_loopback(control_port_());
    return fd_ >= 0 ? Result<void>{} : fail("control port taken");
  }
  Result<void> end() override {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return {};
  }
  ~ImpostorTask() override { (void)end(); }

 private:
  std::function<std::uint16_t()> control_port_;
  int fd_ = -1;
};

TEST_F(CoreTest, ATunStartIsReadyOnlyWhenItsCoreAnswersWithTheSecret) {
  make_core(
      {.tun_task = std::make_shared<ImpostorTask>([this] { return core().clash_port(); }), .tun_ready_timeout = 1s});
  auto started = core().start_singbox(server_config(), true);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_FALSE(core().tun_active()) << "a listener that is not our core is no TUN connection";
  EXPECT_TRUE(core().core_child_running()) << "the start fell back to the system proxy";
  EXPECT_TRUE(get_through_core("/hello"));
}

TEST_F(CoreTest, NoControlApiCallWithoutACoreOfOurs) {
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  ASSERT_TRUE(core().stop_singbox());
  const int spy = listen_loopback(core().clash_port());
  ASSERT_GE(spy, 0);
  EXPECT_EQ(clash_select_node(core(), "nodeA"), tl::unexpected(Error("未连接")));
  EXPECT_EQ(core_api_unavailable(core()), "未连接");
  EXPECT_LT(::accept(spy, nullptr, nullptr), 0) << "the secret went to a port no core of ours holds";
  ::close(spy);
}

// Another local user holds every control port: the start fails with a clear text, and neither the start nor a
// selection sends anything to that user's listeners.
TEST_F(CoreTest, ControlPortsHeldByAnotherUserAreNeverUsed) {
  test::ThrowawayUser other;
  if (!other.skip_reason().empty()) GTEST_SKIP() << other.skip_reason();
  std::mutex mutex;
  std::vector<std::string> heard;
  process::Callbacks callbacks;
  callbacks.on_line = [&](process::Stream, std::string_view line) {
    std::lock_guard lock(mutex);
    heard.emplace_back(line);
  };
  // Every port the start may try: the test's own first choice, the built-in one and the fallback range.
  const std::string script = R"(
import selectors, socket, sys
sel = selectors.DefaultSelector()
for port in [9090, )" + std::to_string(clash_port_) +
                             R"(] + list(range(19090, 19190)):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    s.listen(16)
    sel.register(s, selectors.EVENT_READ)
print("listening", flush=True)
while True:
    for key, _ in sel.select():
        c, _ = key.fileobj.accept()
        c.settimeout(0.5)
        try:
            data = c.recv(4096)
        except OSError:
            data = b""
        print("heard", key.fileobj.getsockname()[1], data[:60], flush=True)
        c.close()
)";
  auto holder = other.spawn("/usr/bin/python3", {"-c", script}, std::move(callbacks));
  ASSERT_TRUE(holder) << holder.error().chain();
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return !heard.empty();
  }));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(heard.front(), "listening") << fmt::format("{}", fmt::join(heard, "\n"));
  }

  auto started = core().start_singbox(server_config(), false);
  ASSERT_FALSE(started);
  EXPECT_EQ(
      started.error().message(),
      "本机端口 9090 和 19090-19189 都被占用, sing-box 的 clash-api 没有可用的端口。退出占用它们的程序后再点连接");
  EXPECT_FALSE(core().is_connected());
  EXPECT_EQ(core().mixed_port(), 0);
  EXPECT_EQ(clash_select_node(core(), "nodeA"), tl::unexpected(Error("未连接")));
  (void)(*holder)->stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, std::vector<std::string>{"listening"}) << fmt::format("{}", fmt::join(heard, "\n"));
}

TEST_F(CoreTest, ATunCoreThatNeverAnswersFallsBackAfterTheDeadline) {
  auto task = std::make_shared<NeverReadyTask>();
  make_core({.tun_task = task, .tun_ready_timeout = 1s});
  auto started = core().start_singbox(server_config(), true);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(task->runs.load(), 1);
  EXPECT_GE(task->ends.load(), 3) << "before the start, before the run and after the deadline";
  EXPECT_TRUE(core().core_child_running());
  EXPECT_FALSE(core().tun_active());
  const std::string prefix = fmt::format(
      "[启动] 增强模式起不来(TUN 模式启动 1s 超时: connect 127.0.0.1:{} 失败: Connection refused\n可能原因:",
      core().clash_port());
  bool found = false;
  for (const auto& line : core_log_snapshot()) found = found || line.starts_with(prefix);
  EXPECT_TRUE(found) << fmt::format("{}", fmt::join(core_log_snapshot(), "\n"));
}

TEST_F(CoreTest, TheStartWritesTheObservationMetaFileForTheTextItReceived) {
  // The switch of a client's configuration, handed to the core as the program's start-up does.
  api::ApiState api_state;
  core().set_observation_switch([&api_state] { return n3::n3_upload_enabled(api_state); });
  api::apply_server_config(api_state, json::parse(R"({"n3":{"upload":{"desktop":true}}})"));
  const std::string text = server_config();
  ASSERT_TRUE(core().start_singbox(text, false));
  const auto meta = json::parse(slurp(*platform::app_local_data_dir() / "singbox.config.json.n3"));
  EXPECT_EQ(meta["revision"], n3::config_revision_hash(text));
  EXPECT_EQ(meta["state"], (env().root / "local" / "orlaWarden" / "n3-acc.json").string());
  ASSERT_TRUE(core().stop_singbox());

  api::apply_server_config(api_state, json::parse(R"({"n3":{"upload":{"desktop":false}}})"));
  ASSERT_TRUE(core().start_singbox(text, false));
  EXPECT_FALSE(fs::exists(*platform::app_local_data_dir() / "singbox.config.json.n3"));
}

TEST_F(CoreTest, ACoreKilledFromOutsideEmptiesTheSlotAndSwitchesTheProxyOff) {
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  const std::uint16_t port = core().mixed_port();
  const auto record = json::parse(slurp(*platform::app_local_data_dir() / "sing-box.pid"));
  const pid_t pid = record["pid"].get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(test::eventually([this] { return !core().core_child_running(); }));
  EXPECT_EQ(desktop_proxy().mode, "none");
  const auto ring = core_log_snapshot();
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring.back(), "[terminated] code=None signal=Some(9)");
  EXPECT_EQ(core().mixed_port(), port) << "the port stays until the next stop or start";
  EXPECT_FALSE(core().is_connected());
}

// The lines of one logger while the object lives.
class LogLines {
 public:
  explicit LogLines(std::string target) : logger_(log::get(target)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogLines() { std::erase(logger_->sinks(), sink_); }
  [[nodiscard]] std::string text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

TEST_F(CoreTest, AnOutputStreamThatCannotBeReadShowsInTheRingAndTheLog) {
  LogLines lines("orlanet_lib::singbox");
  // Only the core is started after its ports are chosen: the failure reaches its reader, no tool's.
  make_core({.after_ports = [](std::uint16_t, std::uint16_t) {
    process::fail_next_read_for_test(process::Stream::Stdout, EIO);
  }});
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  ASSERT_TRUE(core().stop_singbox());
  EXPECT_TRUE(ring_contains("[error] read standard output: Input/output error"));
  EXPECT_THAT(lines.text(), HasSubstr("error [sing-box] error: read standard output: Input/output error"));
}

TEST_F(CoreTest, TheCoresLinesAreLoggedAtTheLevelItGaveThem) {
  LogLines lines("orlanet_lib::singbox");
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  ASSERT_TRUE(core().stop_singbox());
  // The core writes its log to standard error; its INFO lines are info, not warnings.
  EXPECT_THAT(lines.text(), ContainsRegex("\ninfo \\[sing-box\\] [^\n]* INFO sing-box started"));
  EXPECT_THAT(lines.text(), Not(HasSubstr("warning [sing-box]")));
}

TEST_F(CoreTest, AStrayCoreOfAnEarlierRunIsEndedButNothingElse) {
  const fs::path record_path = *platform::app_local_data_dir() / "sing-box.pid";
  auto start_time = [](pid_t pid) {
    std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return std::stoull(field);
  };
  auto write_record = [&](pid_t pid, const std::string& exe, unsigned long long started) {
    fs::create_directories(record_path.parent_path());
    std::ofstream(record_path) << json{{"pid", pid}, {"exe", exe}, {"start_time", started}}.dump();
  };

  // Another program under a recorded pid: never signalled.
  auto other = process::Child::spawn({"sleep", {"30"}});
  ASSERT_TRUE(other);
  write_record((*other)->pid(), (env().bin / "sing-box").string(), start_time((*other)->pid()));
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  EXPECT_FALSE((*other)->wait_for(200ms)) << "a process that is not our core was ended";
  ASSERT_TRUE(core().stop_singbox());

  // A core left behind by an earlier run: ended before the new one starts.
  const fs::path stray_config = env().root / "stray.json";
  std::ofstream(stray_config) << R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0}]})";
  auto stray = process::Child::spawn({env().bin / "sing-box", {"run", "-c", stray_config.string()}});
  ASSERT_TRUE(stray);
  write_record((*stray)->pid(), fs::read_symlink(fmt::format("/proc/{}/exe", (*stray)->pid())).string(),
               start_time((*stray)->pid()));
  ASSERT_TRUE(core().start_singbox(server_config(), false));
  const auto ended = (*stray)->wait_for(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal.value_or(0) == SIGTERM || ended->code == 0, true);

  // A stray that holds the usual mixed port (this test's stand-in for 2080) is ended before the ports are
  // chosen: the user keeps the usual port.
  const int probe = listen_loopback(0);
  ASSERT_GE(probe, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  ::close(probe);
  const std::uint16_t usual = ntohs(bound.sin_port);
  override_setting_for_test("ORLA_CORE_MIXED_PORT", std::to_string(usual));
  ASSERT_TRUE(core().stop_singbox());
  std::ofstream(stray_config)
      << json{{"inbounds", {{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", usual}}}}}.dump();
  auto holder = process::Child::spawn({env().bin / "sing-box", {"run", "-c", stray_config.string()}});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(test::eventually([&] { return !port_free(usual); }));
  write_record((*holder)->pid(), fs::read_symlink(fmt::format("/proc/{}/exe", (*holder)->pid())).string(),
               start_time((*holder)->pid()));
  auto started = core().start_singbox(server_config(), false);
  override_setting_for_test("ORLA_CORE_MIXED_PORT", std::to_string(mixed_port_));
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_TRUE((*holder)->wait_for(5s));
  EXPECT_EQ(core().mixed_port(), usual);
  EXPECT_TRUE(get_through_core("/hello"));
}

}  // namespace
}  // namespace orla::singbox
