// The platform services of the core control: desktop proxy settings (GSettings, in-memory backend), the
// owner of a listening port, the TUN service task and the elevated relaunch (with stand-in tools).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/elevation.h"
#include "platform/port_owner.h"
#include "platform/proxy_settings.h"
#include "platform/tun_task.h"
#include "support/case_names.h"
#include "support/environment.h"
#include "support/test_server.h"
#include "util/settings.h"

namespace orla::platform {
namespace {

namespace fs = std::filesystem;

// GSettings must use its in-memory backend before the first GSettings call of the process.
const bool kMemoryBackend = test::use_memory_desktop_proxy();

TEST(DesktopProxy, SwitchesOnAndReadsBack) {
  // The constant is initialised before main() and so before the first test. If the switch had
  // failed, stopping here keeps enable() from writing to the real desktop's settings.
  ASSERT_TRUE(kMemoryBackend);
  auto settings = desktop_proxy_settings();
  // One host and port is written to the HTTP, HTTPS and SOCKS entries alike, and the ignore list
  // must come back in the same order.
  ASSERT_TRUE(settings->enable("127.0.0.1", 53211, {"<local>", "localhost", "127.0.0.1"}));
  auto now = settings->read();
  ASSERT_TRUE(now) << now.error().chain();
  EXPECT_EQ(now->mode, "manual");
  for (const auto& endpoint : {now->http, now->https, now->socks})
    EXPECT_EQ(endpoint, (ProxyEndpoint{"127.0.0.1", 53211}));
  EXPECT_EQ(now->ignore_hosts, (std::vector<std::string>{"<local>", "localhost", "127.0.0.1"}));
}

// The result has two layers. The outer one says whether the settings could be read and written;
// the inner bool says whether the proxy was switched off. Finding another endpoint is thus a
// success holding false, and the mode stays manual. Here the host matches and only the port
// differs, 2081 against 2080.
TEST(DesktopProxy, SwitchesOffOnlyItsOwnSetting) {
  auto settings = desktop_proxy_settings();
  ASSERT_TRUE(settings->enable("127.0.0.1", 2080, {}));
  auto other_port = settings->disable_if_pointing_at("127.0.0.1", 2081);
  ASSERT_TRUE(other_port);
  EXPECT_FALSE(*other_port);
  EXPECT_EQ(settings->read()->mode, "manual");

  auto ours = settings->disable_if_pointing_at("127.0.0.1", 2080);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(*ours);
  EXPECT_EQ(settings->read()->mode, "none");

  // The user's own proxy stays on.
  ASSERT_TRUE(settings->enable("10.1.2.3", 3128, {}));
  EXPECT_FALSE(*settings->disable_if_pointing_at("127.0.0.1", 2080));
  EXPECT_EQ(settings->read()->mode, "manual");
}

// The port stays 0, so the kernel picks a free one and port_of() has to ask for it afterwards. The
// socket listens on loopback only. The caller owns the descriptor and closes it.
int listen_on(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::listen(fd, 1);
  return fd;
}

// sockaddr_storage is large enough for either family, and ss_family tells which layout was filled
// in. Ports are stored in network byte order: without ntohs, port 8080 (0x1f90) would read as
// 36895 (0x901f) on a little-endian machine.
std::uint16_t port_of(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return s.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

// The kernel cuts this name to 15 characters, so it can differ from the name of the test binary.
// Reading it from the same kind of source keeps the comparison exact, and getline drops the
// trailing newline.
std::string own_comm() {
  std::ifstream in("/proc/self/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

TEST(PortOwner, NamesTheListeningProcess) {
  // Linux lists IPv4 and IPv6 TCP sockets in separate tables, so a lookup that read only one of
  // them would fail in one of these two rounds.
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = listen_on(family);
    const std::uint16_t port = port_of(fd);
    auto owner = listening_process(port);
    ASSERT_TRUE(owner) << "family " << family;
    EXPECT_EQ(owner->pid, ::getpid());
    EXPECT_EQ(owner->program, own_comm());
    ::close(fd);
    EXPECT_FALSE(listening_process(port)) << "nothing listens after the close";
  }
}

TEST(PortOwner, AConnectedSocketIsNoListener) {
  const int server = listen_on(AF_INET);
  const std::uint16_t port = port_of(server);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This succeeds without an accept(): the kernel completes the handshake and holds the connection
  // in the listener's backlog.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(server);
  // The client's own end uses an ephemeral port; the server's accepted end is gone with the listener.
  EXPECT_FALSE(listening_process(port));
  ::close(client);
}

// A stand-in tool: a shell script that records its arguments and answers with a status and a message.
class StandInTool : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. The folder is removed first in
    // case an earlier run with the same id left one behind.
    dir_ = fs::temp_directory_path() / ("orla-tools-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Overrides outlast the test object, so without this the next test could be pointed at a
    // script that has just been deleted.
    clear_setting_overrides_for_test();
    fs::remove_all(dir_);
  }
  // The script writes one argument per line and truncates the record at each call, so args() shows
  // the latest call alone. The file appears even for a call without arguments, which makes its
  // absence proof that the tool was not run. The text in err is put between single quotes in the
  // script and must not contain one. A second tool() call in a test replaces the first script.
  fs::path tool(int status, const std::string& err = "") {
    const fs::path script = dir_ / "tool.sh";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (dir_ / "args").string() << "'\nprintf '%s' '" << err << "' >&2\nexit " << status << "\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }
  // An argument containing a line break would come back as several entries; the tests pass none.
  std::vector<std::string> args() {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path dir_;
};

// The unit instance of the user running the tests.
std::string own_unit() {
  // The lookup uses the effective user id. Without an account entry the function returns a text
  // that matches no unit name, so the comparison fails instead of a null pointer being read.
  const passwd* user = ::getpwuid(::geteuid());
  return user ? fmt::format("orlawarden-tun@{}.service", user->pw_name) : std::string("no user");
}

TEST_F(StandInTool, TunTaskStartsAndStopsTheUsersOwnInstance) {
  override_setting_for_test("ORLA_SYSTEMCTL_PROGRAM", tool(0).string());
  override_setting_for_test("ORLA_TUN_SERVICE_UNIT", "orlawarden-tun@.service");
  // The runtime folder the unit reads the configuration from, as logind sets it.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", fmt::format("/run/user/{}", ::geteuid()));
  auto task = system_tun_task();
  EXPECT_EQ(task->name(), own_unit());
  // The script exits with 0, so success here depends on the runtime folder set above being the one
  // for this user id.
  ASSERT_TRUE(task->run());
  // The start may ask for an administrator's password (the desktop's agent does); the stop never does.
  EXPECT_EQ(args(), (std::vector<std::string>{"start", own_unit()}));
  ASSERT_TRUE(task->end());
  EXPECT_EQ(args(), (std::vector<std::string>{"--no-ask-password", "stop", own_unit()}));
}

// The unit reads the configuration from /run/user/<uid>: a session whose runtime folder is elsewhere (or has
// none) would hand the unit a configuration it cannot see, so the started instance is stopped again.
TEST_F(StandInTool, TunTaskRefusesARuntimeFolderTheUnitCannotSee) {
  override_setting_for_test("ORLA_SYSTEMCTL_PROGRAM", tool(0).string());
  override_setting_for_test("ORLA_TUN_SERVICE_UNIT", "orlawarden-tun@.service");
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/tmp/elsewhere");
  auto run = system_tun_task()->run();
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().message().find("/tmp/elsewhere"), std::string::npos) << run.error().chain();
  // The record holds the latest call, so this is the stop that follows the refusal. It carries
  // --no-ask-password, so the clean-up cannot raise a password prompt.
  EXPECT_EQ(args(), (std::vector<std::string>{"--no-ask-password", "stop", own_unit()}));
}

TEST_F(StandInTool, TunTaskFailuresCarryTheStatusAndTheReason) {
  // The message has a leading blank and a trailing newline. The stop's error below expects exactly
  // "5: Unit ... not found.", so the tool's output has to be trimmed before it is joined on.
  override_setting_for_test("ORLA_SYSTEMCTL_PROGRAM",
                            tool(5, fmt::format(" Unit {} not found.\n", own_unit())).string());
  override_setting_for_test("ORLA_TUN_SERVICE_UNIT", "orlawarden-tun@.service");
  auto run = system_tun_task()->run();
  ASSERT_FALSE(run);
  // Only the beginning is compared, because a list of possible causes follows. The exit status
  // must appear in the first line.
  EXPECT_TRUE(run.error().message().starts_with(
      fmt::format("systemctl start {} 失败 (exit code: 5).\n\n可能原因:", own_unit())))
      << run.error().message();
  auto end = system_tun_task()->end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(),
            fmt::format("systemctl stop {} 返回 exit code: 5: Unit {} not found.", own_unit(), own_unit()));

  // A program that does not exist gives no exit status, so these messages are distinct from the
  // ones above and carry no code.
  override_setting_for_test("ORLA_SYSTEMCTL_PROGRAM", (dir_ / "no-systemctl").string());
  auto missing = system_tun_task()->run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "调用 systemctl 失败");
  EXPECT_EQ(system_tun_task()->end().error().message(), "systemctl stop 调用失败");
}

TEST_F(StandInTool, TunTaskWithoutATemplateUnitRunsNothing) {
  override_setting_for_test("ORLA_SYSTEMCTL_PROGRAM", tool(0).string());
  // Without the @ there is no place for an instance name. Both calls must be refused before the
  // tool is started, even though it would have answered with success.
  override_setting_for_test("ORLA_TUN_SERVICE_UNIT", "orlawarden-tun.service");
  EXPECT_FALSE(system_tun_task()->run());
  EXPECT_FALSE(system_tun_task()->end());
  EXPECT_FALSE(fs::exists(dir_ / "args")) << "systemctl must not be called";
}

// The instance name is the user name as it is (the polkit rule compares it with the requesting user's name):
// names systemd would have to escape, and template names that are no template, are refused.
struct InstanceCase {
  std::string name;
  std::string template_unit;
  std::string user;
  std::string unit;  // empty: refused

  // GoogleTest finds this friend through argument-dependent lookup and prints the template and
  // user with it, instead of dumping the struct's bytes.
  friend void PrintTo(const InstanceCase& c, std::ostream* os) {
    *os << '"' << c.template_unit << "\" + \"" << c.user << '"';
  }
};

class TunUnitInstance : public testing::TestWithParam<InstanceCase> {};

TEST_P(TunUnitInstance, NamesTheUsersInstanceOrRefuses) {
  const auto& c = GetParam();
  auto unit = tun_unit_instance(c.template_unit, c.user);
  if (c.unit.empty()) {
    EXPECT_FALSE(unit) << *unit;
  } else {
    ASSERT_TRUE(unit) << unit.error().chain();
    EXPECT_EQ(*unit, c.unit);
  }
}

// Letters, digits, dots, dashes, underscores and colons pass through unchanged. The backslash row
// holds the literal text a\x2d, which systemd would unescape to "a-", a different user. The long
// name fails on length: 15 characters of prefix with the @, 250 of name and 8 of suffix make 273,
// above systemd's limit of 255. The last two rows fail on the template: one has no @, the other
// nothing before it.
INSTANTIATE_TEST_SUITE_P(
    Names, TunUnitInstance,
    testing::Values(InstanceCase{"AUserName", "orlawarden-tun@.service", "alice", "orlawarden-tun@alice.service"},
                    InstanceCase{"ANameWithDotsDashesAndColons", "orlawarden-tun@.service", "j.doe-2_x:y",
                                 "orlawarden-tun@j.doe-2_x:y.service"},
                    InstanceCase{"AnotherTemplate", "orlawarden-tun-test@.service", "bob",
                                 "orlawarden-tun-test@bob.service"},
                    InstanceCase{"AnEmptyName", "orlawarden-tun@.service", "", ""},
                    InstanceCase{"ABlank", "orlawarden-tun@.service", "a b", ""},
                    InstanceCase{"ASlash", "orlawarden-tun@.service", "a/b", ""},
                    InstanceCase{"AnEscapeSequence", "orlawarden-tun@.service", "a\\x2d", ""},
                    InstanceCase{"AnAtSign", "orlawarden-tun@.service", "a@b", ""},
                    InstanceCase{"ASemicolon", "orlawarden-tun@.service", "a;reboot", ""},
                    InstanceCase{"NonAsciiLetters", "orlawarden-tun@.service", "j\xc3\xb6rg", ""},
                    InstanceCase{"A250CharacterName", "orlawarden-tun@.service", std::string(250, 'a'), ""},
                    InstanceCase{"NoTemplate", "orlawarden-tun.service", "alice", ""},
                    InstanceCase{"ATemplateWithoutAPrefix", "@.service", "alice", ""}),
    orla::test::CaseName());

TEST_F(StandInTool, ElevationPassesTheProgramAsAnArgumentOnly) {
  override_setting_for_test("ORLA_PKEXEC_PROGRAM", tool(0).string());
  const fs::path program = "/opt/orla net/orlanet; rm -rf ~";  // never parsed by a shell
  ASSERT_TRUE(relaunch_elevated(program));
  const auto a = args();
  // Guards the indexing below: a shorter list would put a[a.size() - 3] or back() out of range.
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(a.front(), "/usr/bin/env");
  EXPECT_EQ(a.back(), program.string());
  // The last three arguments are -c, the command text and the path. The path arrives as a
  // parameter of its own, so its blank, semicolon and tilde remain plain characters.
  EXPECT_EQ(a[a.size() - 3], "-c");
}

TEST_F(StandInTool, ElevationRefusedIsAnError) {
  // pkexec exits with 126 when the user dismisses the authentication dialog, which is the case the
  // hint in the message describes.
  override_setting_for_test("ORLA_PKEXEC_PROGRAM", tool(126).string());
  auto refused = relaunch_elevated("/usr/bin/true");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pkexec 提权失败 (code=126). 可能用户在授权窗口里点了取消");
  // Failure to start pkexec at all is reported apart from a refusal, without a code, since no
  // process ran to return one.
  override_setting_for_test("ORLA_PKEXEC_PROGRAM", (dir_ / "no-pkexec").string());
  auto missing = relaunch_elevated("/usr/bin/true");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "调用 pkexec 失败");
}

}  // namespace
}  // namespace orla::platform
