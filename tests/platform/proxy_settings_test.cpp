// The desktop proxy stores: which ones a desktop reads, and KDE's kioslaverc written as KDE's own tools
// write it (read back with kreadconfig5 where it is installed), with running KIO programs told to re-read it
// over a D-Bus session of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/proxy_settings.h"
#include "support/eventually.h"
#include "support/programs.h"
#include "support/test_server.h"
#include "util/process.h"
#include "util/text.h"

namespace orla::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One row of the desktop table. The first three values after the name go to choose_proxy_stores in
// this order, and the result is compared as a vector, so the order of the stores counts as well as
// their presence.
struct StoreCase {
  const char* name;
  const char* desktop_names;
  bool gsettings_installed;
  bool kio_config_exists;
  std::vector<ProxyStore> expected;
};

class ProxyStoreChoice : public testing::TestWithParam<StoreCase> {};

TEST_P(ProxyStoreChoice, FollowsTheDesktop) {
  const auto& c = GetParam();
  EXPECT_EQ(choose_proxy_stores({c.desktop_names, c.gsettings_installed, c.kio_config_exists}), c.expected);
}

using enum ProxyStore;
// A recognised desktop decides alone: GNOME with a KIO file present still gets GSettings only, and
// GNOME without the schema gets nothing rather than falling back to KIO. An unrecognised desktop
// such as XFCE gets whatever is there, GSettings first. The row's name becomes part of the test's
// name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Desktops, ProxyStoreChoice,
                         testing::Values(StoreCase{"Kde", "KDE", true, false, {Kio}},
                                         StoreCase{"KdeWithoutItsFileYet", "KDE", false, false, {Kio}},
                                         StoreCase{"Gnome", "GNOME", true, true, {GSettings}},
                                         StoreCase{"UbuntuGnome", "ubuntu:GNOME", true, false, {GSettings}},
                                         StoreCase{"Unity", "Unity", true, false, {GSettings}},
                                         StoreCase{"Cinnamon", "X-Cinnamon", true, false, {GSettings}},
                                         StoreCase{"Mate", "MATE", true, false, {GSettings}},
                                         StoreCase{"Budgie", "Budgie:GNOME", true, false, {GSettings}},
                                         StoreCase{"Pantheon", "Pantheon", true, false, {GSettings}},
                                         StoreCase{"LowerCaseNames", "kde", true, true, {Kio}},
                                         StoreCase{"GnomeWithoutTheSchema", "GNOME", false, true, {}},
                                         StoreCase{"UnknownWithBoth", "XFCE", true, true, {GSettings, Kio}},
                                         StoreCase{"UnknownWithGSettings", "sway", true, false, {GSettings}},
                                         StoreCase{"UnknownWithKio", "", false, true, {Kio}},
                                         StoreCase{"NoDesktopNoStore", "", false, false, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no store, enabling is an error because the user asked for something that cannot happen,
// while disabling succeeds with the value false. The outer result says whether the call worked,
// the inner bool whether anything was switched off.
TEST(NoProxyStore, SwitchingOnFailsAndSwitchingOffHasNothingToDo) {
  auto none = proxy_settings_for({}, "/nonexistent");
  EXPECT_TRUE(none->stores().empty());
  auto on = none->enable("127.0.0.1", 2080, {});
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().message().find("这个桌面没有系统代理设置"), std::string::npos) << on.error().chain();
  auto off = none->disable_if_pointing_at("127.0.0.1", 2080);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
}

// A KDE user's kioslaverc, with groups and keys of their own around the proxy group.
constexpr std::string_view kUsersFile =
    "# written by hand\n"
    "[$Version]\n"
    "update_info=kioslave.upd:remove-kde3-proxy\n"
    "\n"
    "[Cache]\n"
    "MaxCacheSize=5120\n"
    "\n"
    "[Proxy Settings]\n"
    "AuthMode=0\n"
    "ProxyType = 0\n"
    "ftpProxy=ftp://ftp.example 21\n"
    "\n"
    "[UserAgent]\n"
    "SendLanguageSettings[$i]=false\n";

// Gives each test an empty config folder in a temporary directory and points XDG_CONFIG_HOME at
// it, so the desktop user's own kioslaverc is neither read nor changed.
class KioStore : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(config_dir()); }

  fs::path config_dir() const { return tmp_.path() / "config"; }
  fs::path file() const { return config_dir() / "kioslaverc"; }

  // Replaces whatever file is there. The mode is set explicitly afterwards because a newly created
  // file's mode would otherwise depend on the umask of whoever runs the tests.
  void write_users_file(fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) const {
    std::ofstream(file()) << kUsersFile;
    fs::permissions(file(), mode);
  }

  std::string content() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // As KDE reads it: kreadconfig5 where installed, else the line itself.
  std::string kde_reads(const std::string& key) const {
    // The tool gets the test's config folder through its environment. If it cannot be started or
    // exits with a failure, the lines below search the file instead, so the test also runs on
    // machines without KDE.
    auto run = process::run({"kreadconfig5",
                             {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key},
                             {{"XDG_CONFIG_HOME", config_dir().string()}}});
    if (run && run->status.success()) return std::string(text::trim(run->out));
    std::istringstream in(content());
    bool in_group = false;
    for (std::string line; std::getline(in, line);) {
      // Each header line sets the flag anew, so the next group's header ends the search in this
      // one. The fallback wants the key directly followed by "=": for httpProxy it returns the
      // text from position 10 on, while the hand-written "ProxyType = 0" with its spaces does not
      // match.
      if (line.starts_with('[')) in_group = line == "[Proxy Settings]";
      if (in_group && line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return "";
  }

  // Must stay declared before config_home_, whose initialiser already calls config_dir() and so
  // needs the directory's path.
  test::TempDir tmp_;
  test::ScopedEnv config_home_{"XDG_CONFIG_HOME", config_dir().string()};
};

TEST_F(KioStore, SwitchingOnWritesKdesKeysAndKeepsEverythingElse) {
  write_users_file();
  auto kio = kio_proxy_settings(config_dir());
  ASSERT_TRUE(kio->enable("127.0.0.1", 53211, {"<local>", "localhost", "127.0.0.1"}));

  EXPECT_EQ(kde_reads("ProxyType"), "1");
  EXPECT_EQ(kde_reads("httpProxy"), "http://127.0.0.1 53211");
  EXPECT_EQ(kde_reads("httpsProxy"), "http://127.0.0.1 53211");
  EXPECT_EQ(kde_reads("socksProxy"), "socks://127.0.0.1 53211");
  EXPECT_EQ(kde_reads("NoProxyFor"), "<local>,localhost,127.0.0.1");
  EXPECT_EQ(kde_reads("ReversedException"), "false");

  // Every line of the user's file is still there, in its order, the changed type excepted.
  const std::string after = content();
  std::istringstream before(std::string{kUsersFile});
  // Each search starts where the previous match ended, so a kept line that moved ahead of its
  // predecessor is not found. Lines added between two kept ones are allowed, which leaves room for
  // the new proxy keys.
  std::size_t at = 0;
  for (std::string line; std::getline(before, line);) {
    if (line == "ProxyType = 0") continue;
    const auto found = after.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "lost or moved: " << line << "\n" << after;
    at = found + line.size();
  }
  // The old spelling has to be replaced, not joined by a second entry, or the group would hold two
  // values for the same key.
  EXPECT_EQ(after.find("ProxyType = 0"), std::string::npos) << after;
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto read = kio->read();
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->mode, "manual");
  for (const auto& endpoint : {read->http, read->https, read->socks})
    EXPECT_EQ(endpoint, (ProxyEndpoint{"127.0.0.1", 53211}));
  EXPECT_EQ(read->ignore_hosts, (std::vector<std::string>{"<local>", "localhost", "127.0.0.1"}));
}

// SetUp makes only the folder, so the first enable has to create the file itself and must choose
// owner-only access. The second runs on a file with mode 640, whose group read bit must survive
// the rewrite.
TEST_F(KioStore, ANewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  auto kio = kio_proxy_settings(config_dir());
  ASSERT_TRUE(kio->enable("127.0.0.1", 2080, {}));
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(kde_reads("httpProxy"), "http://127.0.0.1 2080");

  const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  write_users_file(shared);
  ASSERT_TRUE(kio->enable("127.0.0.1", 2080, {}));
  EXPECT_EQ(fs::status(file()).permissions(), shared);
}

TEST_F(KioStore, SwitchesOffOnlyItsOwnSetting) {
  auto kio = kio_proxy_settings(config_dir());
  ASSERT_TRUE(kio->enable("127.0.0.1", 2080, {}));
  // Same host, different port: 2081 against the stored 2080 is somebody else's setting. That is a
  // success with the value false, and the type stays 1.
  auto other_port = kio->disable_if_pointing_at("127.0.0.1", 2081);
  ASSERT_TRUE(other_port);
  EXPECT_FALSE(*other_port);
  EXPECT_EQ(kde_reads("ProxyType"), "1");

  auto ours = kio->disable_if_pointing_at("127.0.0.1", 2080);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(*ours);
  EXPECT_EQ(kde_reads("ProxyType"), "0");
  EXPECT_EQ(kde_reads("httpProxy"), "http://127.0.0.1 2080") << "only the type is switched";

  // The user's own proxy, written the older way with a colon, stays on.
  ASSERT_TRUE(kio->enable("10.1.2.3", 3128, {}));
  EXPECT_FALSE(*kio->disable_if_pointing_at("127.0.0.1", 2080));
  EXPECT_EQ(kde_reads("ProxyType"), "1");
  std::ofstream(file()) << "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1:2080\n";
  EXPECT_TRUE(*kio->disable_if_pointing_at("127.0.0.1", 2080));
  EXPECT_EQ(kde_reads("ProxyType"), "0");
}

// A session bus of the test's own, as dbus-run-session would make it.
class SessionBus {
 public:
  // The daemon stays in the foreground, so it remains this child process and can be signalled
  // later, and it prints its address on descriptor 1, its standard output. If it cannot be
  // started, daemon_ stays null and the address stays empty.
  SessionBus() {
    auto daemon = process::Child::spawn({"dbus-daemon", {"--session", "--nofork", "--print-address=1"}, {}},
                                        {.on_line =
                                             [this](process::Stream stream, std::string_view line) {
                                               if (stream != process::Stream::Stdout) return;
                                               std::lock_guard lock(mutex_);
                                               // Only the first line of standard output is taken as
                                               // the address. The lock is the one locked_address()
                                               // takes, because the line can arrive while address()
                                               // is polling.
                                               if (address_.empty()) address_ = line;
                                             },
                                         .on_exit = {}});
    if (daemon) daemon_ = std::move(*daemon);
  }
  // The daemon would run on without the signal, and wait() would not return. It is ended here
  // because daemon_ is declared before mutex_ and address_ and so is destroyed after them, though
  // its callback uses both.
  ~SessionBus() {
    if (daemon_) (void)daemon_->signal(SIGTERM), daemon_->wait();
  }
  // Waits up to 10 seconds for the daemon's line. On a timeout the answer is an empty string,
  // which the caller turns into a skipped test.
  std::string address() {
    test::eventually([this] { return !locked_address().empty(); }, 10s);
    return locked_address();
  }

 private:
  std::string locked_address() {
    std::lock_guard lock(mutex_);
    return address_;
  }
  std::unique_ptr<process::Child> daemon_;
  std::mutex mutex_;
  std::string address_;
};

TEST_F(KioStore, TellsRunningKioProgramsToReadItAgain) {
  SessionBus bus;
  const std::string address = bus.address();
  if (address.empty()) GTEST_SKIP() << "dbus-daemon could not start a session bus here";
  test::ScopedEnv bus_address("DBUS_SESSION_BUS_ADDRESS", address);

  // A KIO program's side: it listens for the scheduler's signal.
  GError* error = nullptr;
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(listener, nullptr) << (error != nullptr ? error->message : "");
  // Needs no lock: GIO delivers the signals through the main context, so the callback runs on this
  // thread, and only while the loop further down iterates it.
  int signals = 0;
  std::string argument = "unset";
  struct Seen {
    int* count;
    std::string* argument;
  } seen{&signals, &argument};
  g_dbus_connection_signal_subscribe(
      listener, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto* s = static_cast<Seen*>(data);
        ++*s->count;
        const gchar* name = nullptr;
        // The "&s" format lends a pointer into the parameters, which is valid only as long as they
        // are, so the text is copied into the string.
        g_variant_get(parameters, "(&s)", &name);
        *s->argument = name;
      },
      &seen, nullptr);
  // The subscription reaches the bus before the change is made.
  g_dbus_connection_flush_sync(listener, nullptr, nullptr);
  // A round trip to the bus. It handles one connection's messages in order, so once GetId has been
  // answered the earlier match rule is in place and the signals below cannot be missed.
  g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);

  auto kio = kio_proxy_settings(config_dir());
  ASSERT_TRUE(kio->enable("127.0.0.1", 2080, {}));
  ASSERT_TRUE(*kio->disable_if_pointing_at("127.0.0.1", 2080));
  EXPECT_TRUE(test::eventually(
      [&] {
        // Handles everything already queued without blocking, then looks at the count. Two signals
        // are expected, one for enabling and one for disabling; more are accepted.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return signals >= 2;
      },
      10s))
      << signals << " signals";
  // The string began as "unset", so an empty value shows that a signal really set it.
  EXPECT_EQ(argument, "") << "an empty name asks every protocol to re-read";
  g_object_unref(listener);
}

// With the address variable gone, GIO would still try a socket named "bus" in the runtime folder,
// so both variables are changed. Telling running programs is best effort: the switch must succeed
// and the file must be written without a bus.
TEST_F(KioStore, NoSessionBusIsNoError) {
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", tmp_.path().string());  // no "bus" socket in it
  auto kio = kio_proxy_settings(config_dir());
  EXPECT_TRUE(kio->enable("127.0.0.1", 2080, {}));
  EXPECT_EQ(kde_reads("ProxyType"), "1");
}

}  // namespace
}  // namespace orla::platform
