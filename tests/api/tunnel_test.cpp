// An entry through the running core: the primary's name resolves only inside the stand-in core's process
// (a private /etc/hosts in its own mount namespace), so a direct attempt fails and "tunnel+<primary>" answers.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "api/client.h"
#include "api/entries.h"
#include "api/records.h"
#include "api/request.h"
#include "fixture.h"
#include "support/programs.h"
#include "util/files.h"

// POSIX leaves this declaration to the program. It is handed to the spawned process, which needs
// PATH to find sh and mount.
extern char** environ;

namespace orla::api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tells whether something listens on the loopback port by connecting once and closing again.
// Failing to get a socket counts as no.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The stand-in core in a mount namespace of its own; stopped (by its pid) when the object goes.
class IsolatedCore {
 public:
  IsolatedCore(const fs::path& bin, const fs::path& config, const fs::path& hosts) {
    // After "sh -c script" the arguments are numbered from $0: the hosts file, the core's binary,
    // its configuration. The mount is seen only inside the new namespace. unshare and sh each
    // replace themselves by exec, so the spawned pid ends up being the core's own and a signal to
    // it reaches the core.
    const std::string script = "mount --bind \"$0\" /etc/hosts && exec \"$1\" run -c \"$2\"";
    std::vector<std::string> args{"unshare", "-m", "sh", "-c", script, hosts.string(), bin.string(), config.string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Success only means that unshare was started; a refused namespace or mount shows later, as an
    // early exit seen by running().
    if (::posix_spawnp(&pid_, "unshare", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~IsolatedCore() {
    // kill() with 0 or -1 would signal a whole group of processes, so the guard must come first.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Asks without blocking. If the process has ended, this call also reaps it, and the pid is
  // forgotten so that the destructor cannot signal an unrelated process that was given the same
  // number.
  [[nodiscard]] bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
};

class TunnelEntry : public ApiTest {
 protected:
  TunnelEntry() { set_seeds({}); }
  // Takes back the port callback, so that the state no longer offers a tunnel entry.
  ~TunnelEntry() override { set_core_proxy_port_source(state_, {}); }
};

TEST_F(TunnelEntry, APrimaryReachableOnlyThroughTheCoreAnswersThroughTheTunnelEntry) {
  const fs::path bin = orla::test::bin_dir() / "sing-box";
  if (!fs::exists(bin)) GTEST_SKIP() << "the stand-in core is not built";

  TestServer server(orla::test::Tls::Root1Named);
  server.on("GET", "/api/v1/client/config", Reply::with(200, R"({"ok":true})"));
  // A port on which nothing listens, so the core can take it.
  const std::uint16_t mixed = orla::test::refused_port();
  ASSERT_TRUE(files::write_in_place(tmp_.path() / "hosts", "127.0.0.1 localhost\n127.0.0.1 primary.orla.test\n"));
  ASSERT_TRUE(files::write_in_place(
      tmp_.path() / "core.json",
      R"({"log":{"level":"warn"},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":)" +
          std::to_string(mixed) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})"));
  IsolatedCore core(bin, tmp_.path() / "core.json", tmp_.path() / "hosts");
  // Waits up to 100 times 50 ms, about 5 seconds, and stops early when the port accepts or the
  // core has ended.
  for (int i = 0; i < 100 && core.running() && !accepts(mixed); ++i) std::this_thread::sleep_for(50ms);
  if (!core.running()) GTEST_SKIP() << "cannot run the core in a mount namespace of its own (needs root)";
  // A core that ended was skipped above; one that runs but does not listen is a real failure.
  ASSERT_TRUE(accepts(mixed));
  set_core_proxy_port_source(state_, [mixed] { return mixed; });

  const std::string primary = "https://primary.orla.test:" + std::to_string(server.port());
  ApiRequest request;
  request.method = "GET";
  request.base = primary;
  request.path = "/api/v1/client/config";
  // The direct entry comes first, so the tunnel is used only after the direct attempt has failed.
  EXPECT_EQ(entry_endpoints(state_, primary), (std::vector<std::string>{primary, "tunnel+" + primary}));
  const auto outcome = send_with_endpoint_choice(state_, request, {}, {});
  ASSERT_TRUE(std::holds_alternative<Answered>(outcome));
  const auto& answered = std::get<Answered>(outcome);
  EXPECT_EQ(answered.response.status, 200);
  EXPECT_EQ(answered.response.body, R"({"ok":true})");
  EXPECT_EQ(answered.entry, "tunnel+" + primary);
  // The first attempt fails because the name does not resolve in this process; the second goes
  // through the core, where it does.
  EXPECT_EQ(answered.attempts, 2u);
  EXPECT_EQ(sticky_base(state_), "tunnel+" + primary);
  const auto sticky = read_sticky_file(files::read(user_dir() / "sticky.json").value_or(""));
  ASSERT_TRUE(sticky);
  EXPECT_EQ(sticky->base, "tunnel+" + primary);
  // The single hit confirms that the direct attempt never reached the server.
  EXPECT_EQ(server.hits("/api/v1/client/config"), 1u);
}

}  // namespace
}  // namespace orla::api::test
