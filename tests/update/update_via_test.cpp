// "cmd_update_via" and the page's updater commands against loopback HTTPS mirrors, with a stand-in
// installer that records its call and hooks in place of the core stop and the process exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "debian_package.h"
#include "support/test_server.h"
#include "update/endpoints.h"
#include "update/updater.h"
#include "update_signing.h"
#include "util/files.h"
#include "util/log.h"
#include "util/settings.h"

namespace orla::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The mirrors serve the package at "/download/" plus this name, so the URL in one mirror's
// manifest maps to the same path on the next mirror, and the expected warnings are built from it
// too.
constexpr const char* kFile = "OrlaNet_0.5.27_amd64.deb";

// The defaults suit replies where only the status matters, so reply(404) is an empty JSON answer.
test::Reply reply(int status, std::string body = "", std::string content_type = "application/json") {
  test::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// A proxy that records the first line of each request it is sent and refuses every one.
class RefusingProxy {
 public:
  // The port in `addr` stays 0, so the kernel picks a free one and getsockname reads it back for
  // url(). The socket already listens when the constructor returns, so a client that connects
  // before the thread first polls waits in the backlog.
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no listener for the proxy";
    // The kernel hands the port back in network byte order, while url() needs the host's.
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses `fd_` as soon as it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // serve() sees the flag within one 50 ms poll when idle. The join comes before the close, or the
  // thread could poll or accept on a descriptor number that is already closed or reused.
  ~RefusingProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the caller can compare it while the thread goes on
  // recording.
  [[nodiscard]] std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Handles one connection at a time: collects the request head, records its first line, answers
  // 403 and closes.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop look at `stop_` again when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      char buf[1024];
      pollfd c{conn, POLLIN, 0};
      // A head may arrive split over several reads, so the search for its closing blank line
      // covers everything collected so far. A client that closes early or sends nothing for two
      // seconds ends the wait, and whatever came is recorded.
      while (head.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 2000) > 0) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the refusal is written, so a client that has seen the 403 can rely on
        // its line being in request_lines().
        std::lock_guard lock(mutex_);
        // Without a line break find() gives npos, and substr then keeps the whole text.
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      // The zero length tells the client that the answer is complete. For a CONNECT, a 403 means
      // that no tunnel is opened, so nothing goes on to the target.
      const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(conn, refusal.data(), refusal.size());
      ::close(conn);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the test's thread and read by serve(), hence atomic.
  std::atomic<bool> stop_{false};
  // Guards `lines_`, which serve() appends to while a test may be reading.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// Begins like a Debian archive but goes on with 4096 filler bytes, so no control file can be read
// from it. Unsigned it fails the signature check; signed, it gets past that and fails at the
// control file.
std::string fake_deb(char fill) { return std::string("!<arch>\ndebian-binary   ") + std::string(4096, fill); }

// Routes the updater to test doubles: its key is the signer's, its installer a script, its
// warnings go to a buffer, and its hooks write to `events`. A test then judges a run by the
// answer, the warnings, the events and the files the script left.
class UpdateVia : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater follows the environment's proxy settings: none here, whatever the machine sets.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
      no_proxies.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    // Lets the servers opened with Tls::System pass certificate checks against the test root;
    // TearDown takes it back.
    set_system_roots_for_test(test::cert_dir() / "system-root.pem");
    // Must be the key of the same signer that serve_manifest signs with, or each package would
    // fail its signature check.
    override_setting_for_test("ORLA_UPDATE_PUBKEY", signer.public_key());
    // The stand-in installer records its arguments and keeps a copy of the package it was handed.
    installer = dir.path() / "installer.sh";
    // The script is called as "installer.sh -i <package>", so "$2" is the package path.
    // INSTALLER_EXIT comes from the environment the script inherits, and lets a test make it fail;
    // unset, it exits with 0.
    ASSERT_TRUE(files::write_atomic(installer, "#!/bin/sh\necho \"$@\" > \"" + (dir.path() / "args").string() +
                                                   "\"\ncp \"$2\" \"" + (dir.path() / "installed.deb").string() +
                                                   "\"\nexit ${INSTALLER_EXIT:-0}\n"));
    ::chmod(installer.c_str(), 0700);
    override_setting_for_test("ORLA_UPDATE_INSTALLER", installer.string() + " -i");

    warnings = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // Only the message itself, without time or level, so tests can compare whole lines.
    warnings->set_pattern("%v");
    warnings->set_level(spdlog::level::warn);
    // The logger outlives the fixture, so TearDown has to remove this sink again or sinks would
    // pile up from test to test.
    log::get("orlanet_lib")->sinks().push_back(warnings);

    // The "args" file exists once the script has run, so a stop that comes too late is recorded
    // under another name and fails the ElementsAre("stop") checks.
    hooks.stop_core = [this] {
      std::lock_guard lock(mutex);
      // The core is stopped before the installer is handed the package.
      events.push_back(std::filesystem::exists(dir.path() / "args") ? "stop after installer" : "stop");
    };
    // Recording the code in place of exiting lets the test go on and inspect a finished install.
    hooks.exit_process = [this](int code) {
      std::lock_guard lock(mutex);
      events.push_back("exit " + std::to_string(code));
    };
  }
  void TearDown() override {
    auto& sinks = log::get("orlanet_lib")->sinks();
    // Compares the pointers, so only this fixture's sink goes and the logger's others stay.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), warnings), sinks.end());
    set_system_roots_for_test(std::nullopt);
    clear_setting_overrides_for_test();
  }

  // A manifest on `server` offering `version` with the package at `url`, signed over `signed_bytes`.
  void serve_manifest(test::TestServer& server, const std::string& version, const std::string& url,
                      const std::string& signed_bytes) {
    // The signature covers `signed_bytes`, not what the server really hands out, so a test can
    // make the two differ. Both Linux entries are alike so that the tests work on either
    // architecture, and the Windows entry holds values that would fail if it were picked.
    const nlohmann::json manifest{{"version", version},
                                  {"notes", "fixes"},
                                  {"pub_date", "2026-12-01T00:00:00Z"},
                                  {"platforms",
                                   {{"windows-x86_64", {{"url", "https://w.invalid/x.msi"}, {"signature", "x"}}},
                                    {"linux-x86_64", {{"url", url}, {"signature", signer.signature(signed_bytes)}}},
                                    {"linux-aarch64", {{"url", url}, {"signature", signer.signature(signed_bytes)}}}}}};
    server.on("GET", "/download/latest.json", reply(200, manifest.dump()));
  }
  static void serve_package(test::TestServer& server, const std::string& bytes) {
    server.on("GET", std::string("/download/") + kFile, reply(200, bytes, "application/octet-stream"));
  }
  // The buffer keeps each line with its line ending, which is stripped here for exact comparisons.
  std::vector<std::string> warning_lines() const {
    auto lines = warnings->last_formatted();
    for (auto& l : lines)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return lines;
  }
  // An empty answer means that the script never ran, since it writes this file first.
  std::string recorded_args() const { return files::read(dir.path() / "args").value_or(""); }

  std::vector<std::unique_ptr<test::ScopedEnv>> no_proxies;
  test::TempDir dir;
  std::filesystem::path installer;
  test::MinisignSigner signer;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> warnings;
  std::mutex mutex;
  std::vector<std::string> events;
  InstallHooks hooks;
  // The version inside the package is compared with the running one, so the tests that install
  // this need ORLA_VERSION to be below 0.5.27.
  const std::string good = test::debian_package("0.5.27");
};

// Only `a` has a manifest. Its package URL is tried on each mirror in turn: `a` answers 404, `b`
// sends bytes that the signature does not cover, and `c` has the signed package.
TEST_F(UpdateVia, FallsBackAcrossMirrorsAndInstallsTheFirstVerifiedCopy) {
  test::TestServer a(test::Tls::System), b(test::Tls::System), c(test::Tls::System);
  serve_manifest(a, "0.5.27", a.base() + "/download/" + kFile, good);
  a.on("GET", std::string("/download/") + kFile, reply(404, "missing"));
  serve_package(b, fake_deb('b'));  // signed by nobody: fails the signature
  serve_package(c, good);

  // The stray slashes and the space are deliberate: the warnings below expect URLs with exactly
  // one slash before "download".
  auto answer = cmd_update_via({a.base() + "/", " " + b.base(), c.base() + "//", "http://127.0.0.1:9"}, hooks);
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, nlohmann::json("0.5.27"));

  // One warning for each failed mirror, in the order given, and none for the one that worked.
  const auto lines = warning_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "更新镜像 " + a.base() + "/download/" + kFile +
                          " 失败: Download request failed with status: 404 Not Found");
  EXPECT_THAT(lines[1], HasSubstr("更新镜像 " + b.base() + "/download/" + kFile + " 失败: "));
  EXPECT_THAT(lines[1], HasSubstr("signature verification failed"));

  // A single stop although three mirrors were tried: a failed download or signature check must not
  // stop the core.
  EXPECT_THAT(events, ElementsAre("stop", "exit 0"));
  EXPECT_THAT(recorded_args(), testing::StartsWith("-i /"));
  EXPECT_EQ(files::read(dir.path() / "installed.deb"), good);

  // The manifest request carried the product header; the package request asked for bytes.
  const auto seen = a.requests();
  // Guards the two indexes below; the manifest is fetched first, then the package.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-orla-client"), std::string(ORLA_PLATFORM) + "/" + ORLA_VERSION);
  EXPECT_EQ(seen[1].header("accept"), "application/octet-stream");
  EXPECT_EQ(c.hits(std::string("/download/") + kFile), 1u);
}

// With a 404 and then a 503, the caller gets the 503, while both failures are logged.
TEST_F(UpdateVia, EveryCandidateFailingAnswersTheLastFailure) {
  test::TestServer a(test::Tls::System), b(test::Tls::System);
  serve_manifest(a, "0.5.27", a.base() + "/download/" + kFile, good);
  a.on("GET", std::string("/download/") + kFile, reply(404));
  b.on("GET", std::string("/download/") + kFile, reply(503));

  auto answer = cmd_update_via({a.base(), b.base()}, hooks);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Download request failed with status: 503 Service Unavailable");
  EXPECT_EQ(warning_lines().size(), 2u);
  EXPECT_TRUE(events.empty());
}

TEST_F(UpdateVia, FailedInstallerCountsAsAFailedCandidate) {
  test::TestServer a(test::Tls::System);
  serve_manifest(a, "0.5.27", a.base() + "/download/" + kFile, good);
  serve_package(a, good);
  // The script inherits this and exits with 3 after copying the package. By then the core has been
  // stopped, so "stop" is expected but no exit.
  test::ScopedEnv fail_installer("INSTALLER_EXIT", "3");

  auto answer = cmd_update_via({a.base()}, hooks);
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), HasSubstr("the installer failed"));
  EXPECT_THAT(events, ElementsAre("stop"));  // no exit
}

TEST_F(UpdateVia, AnOlderPackageSignedWithTheReleaseKeyIsRefused) {
  // The manifest claims a newer version; the package itself, genuinely signed, is an older release.
  test::TestServer a(test::Tls::System);
  const std::string older = test::debian_package("0.5.20");
  // Signed over the same old bytes that are served, so the signature passes and the package's own
  // version is what refuses it.
  serve_manifest(a, "0.5.27", a.base() + "/download/" + kFile, older);
  serve_package(a, older);

  auto answer = cmd_update_via({a.base()}, hooks);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), std::string("the update package's version 0.5.20 is not newer than the "
                                                  "running version ") +
                                          ORLA_VERSION);
  EXPECT_THAT(warning_lines(), ElementsAre(HasSubstr("is not newer than the running version")));
  EXPECT_TRUE(events.empty());  // the core kept running and nothing was installed
  EXPECT_EQ(recorded_args(), "");
}

TEST_F(UpdateVia, ASignedPackageWithoutAReadableControlFileIsRefused) {
  test::TestServer a(test::Tls::System);
  // The filler is signed as it stands, so the run gets beyond the signature check and fails on
  // reading the control file.
  const std::string broken = fake_deb('x');
  serve_manifest(a, "0.5.27", a.base() + "/download/" + kFile, broken);
  serve_package(a, broken);

  auto answer = cmd_update_via({a.base()}, hooks);
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), testing::StartsWith("cannot read the update package's control file: "));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(recorded_args(), "");
}

// The page's own update: the package's version, not the manifest's, decides.
struct PackageVersionCase {
  std::string version;
  // The expected outcome, which also gives the test name its prefix.
  bool installs;
  // GoogleTest finds this by argument-dependent lookup and shows the version in place of the
  // object's raw bytes.
  friend void PrintTo(const PackageVersionCase& c, std::ostream* os) { *os << c.version; }
};

// UpdateVia already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PageUpdatePackageVersion : public UpdateVia, public ::testing::WithParamInterface<PackageVersionCase> {};

TEST_P(PageUpdatePackageVersion, InstallsOnlyANewerPackage) {
  test::TestServer a(test::Tls::System);
  update::set_updater_endpoints({{"updater", {{"endpoints", {a.base() + "/download/latest.json"}}}}});
  const std::string package = test::debian_package(GetParam().version);
  // The manifest says 0.5.27 in each case, so an offer is made even when the package inside is
  // 0.0.1 and must be refused at install.
  serve_manifest(a, "0.5.27", a.base() + "/download/" + kFile, package);
  serve_package(a, package);

  auto offer = plugin_check({{"timeout", 10000}});
  // A check can succeed without an offer, so the object test has to come before "rid" is read.
  ASSERT_TRUE(offer && offer->is_object());
  // The "rid" ties the install to the offer just checked. There is no progress callback and no
  // exit hook here.
  auto done = plugin_download_and_install({{"rid", (*offer)["rid"]}}, {}, InstallHooks{hooks.stop_core, {}});
  if (GetParam().installs) {
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_EQ(files::read(dir.path() / "installed.deb"), package);
  } else {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "the update package's version " + GetParam().version +
                                          " is not newer than the running version " + ORLA_VERSION);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(recorded_args(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, PageUpdatePackageVersion,
                         ::testing::Values(PackageVersionCase{"0.0.1", false}, PackageVersionCase{ORLA_VERSION, false},
                                           // A pre-release of the running version sorts before it.
                                           PackageVersionCase{std::string(ORLA_VERSION) + "~rc1", false},
                                           PackageVersionCase{std::string(ORLA_VERSION) + ".1", true},
                                           PackageVersionCase{"99.0.0", true}),
                         [](const auto& info) {
                           // GoogleTest wants unique names of letters, digits and underscores, so
                           // "0.0.1" becomes "Refuses_0_0_1".
                           std::string name = (info.param.installs ? "Installs_" : "Refuses_") + info.param.version;
                           // The cast matters because std::isalnum is undefined for negative
                           // values, which a plain char can hold.
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST_F(UpdateVia, TheEnvironmentsProxySettingsApply) {
  test::TestServer a(test::Tls::System);
  serve_manifest(a, ORLA_VERSION, a.base() + "/download/" + kFile, good);
  // Lives across both blocks, so its record shows whether the second one still used it.
  RefusingProxy proxy;
  {
    // The no_proxy variables are unset because an exemption for loopback on the machine would
    // bypass the proxy.
    test::ScopedEnv via("https_proxy", proxy.url()), direct("no_proxy", std::nullopt), also("NO_PROXY", std::nullopt);
    auto answer = cmd_update_via({a.base()}, hooks);
    ASSERT_FALSE(answer);
    // An HTTPS target makes the client ask for a tunnel, hence CONNECT with host and port. The
    // refusal ends the run after this one request.
    EXPECT_THAT(proxy.request_lines(), ElementsAre("CONNECT 127.0.0.1:" + std::to_string(a.port()) + " HTTP/1.1"));
    EXPECT_EQ(a.hits("/download/latest.json"), 0u);
  }
  {
    test::ScopedEnv via("https_proxy", proxy.url()), direct("no_proxy", "127.0.0.1");
    auto answer = cmd_update_via({a.base()}, hooks);
    ASSERT_TRUE(answer) << answer.error().chain();
    // The manifest names the running version, so a check that gets through answers null without a
    // download.
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(a.hits("/download/latest.json"), 1u);
    // Still the one line from the first block: this run went directly to the server.
    EXPECT_EQ(proxy.request_lines().size(), 1u);
  }
}

TEST_F(UpdateVia, NothingNewerAnswersNull) {
  test::TestServer a(test::Tls::System);
  serve_manifest(a, ORLA_VERSION, a.base() + "/download/" + kFile, good);
  auto answer = cmd_update_via({a.base()}, hooks);
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_TRUE(answer->is_null());
  // The manifest alone settles it; the package is not requested.
  EXPECT_EQ(a.hits(std::string("/download/") + kFile), 0u);
}

TEST_F(UpdateVia, OnlyPlainHttpBasesMakeNoRequest) {
  // A request to this port would fail with a transport error, not with the text below.
  const auto port = std::to_string(test::refused_port());
  // All four are dropped before any request: the plain http base, the upper-case scheme, the
  // blanks and the empty string.
  auto answer = cmd_update_via({"http://127.0.0.1:" + port, "HTTPS://127.0.0.1:" + port, "  ", ""}, hooks);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "没有可用的更新镜像");
  EXPECT_TRUE(warning_lines().empty());
}

TEST_F(UpdateVia, UnreachableManifestFailsWithTheCheckError) {
  auto answer = cmd_update_via({"https://127.0.0.1:" + std::to_string(test::refused_port())}, hooks);
  ASSERT_FALSE(answer);
  // The text comes from the transport, so the test asks only that there is one.
  EXPECT_FALSE(answer.error().message().empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(UpdateVia, PageCheckThenDownloadReportsProgressAndInstalls) {
  test::TestServer a(test::Tls::System);
  update::set_updater_endpoints({{"updater", {{"endpoints", {a.base() + "/download/latest.json"}}}}});
  serve_manifest(a, "0.5.27", a.base() + "/download/" + kFile, good);
  serve_package(a, good);

  // Headers are passed as an array of name and value pairs, and the page's own x-orla-client value
  // is the one that reaches the server.
  auto offer =
      plugin_check({{"timeout", 10000},
                    {"headers", nlohmann::json::array({nlohmann::json::array({"x-orla-client", "linux/0.5.26"})})}});
  ASSERT_TRUE(offer) << offer.error().chain();
  ASSERT_TRUE(offer->is_object());
  EXPECT_EQ((*offer)["version"], "0.5.27");
  EXPECT_EQ((*offer)["currentVersion"], ORLA_VERSION);
  EXPECT_EQ((*offer)["body"], "fixes");
  EXPECT_EQ(a.requests().at(0).header("x-orla-client"), "linux/0.5.26");

  std::vector<std::string> channel;
  auto done = plugin_download_and_install(
      {{"rid", (*offer)["rid"]}}, [&](const DownloadEvent& e) { channel.push_back(e.to_json().dump()); },
      InstallHooks{hooks.stop_core, {}});
  ASSERT_TRUE(done) << done.error().chain();
  // This package is expected in one piece, so the Progress length equals the size announced by
  // Started. The literals have "data" before "event" because nlohmann::json sorts object keys.
  const auto n = std::to_string(good.size());
  EXPECT_THAT(channel,
              ElementsAre(R"({"data":{"contentLength":)" + n + R"(},"event":"Started"})",
                          R"({"data":{"chunkLength":)" + n + R"(},"event":"Progress"})", R"({"event":"Finished"})"));
  EXPECT_THAT(events, ElementsAre("stop"));  // the page restarts the program itself

  // An id that no check handed out is an error.
  EXPECT_FALSE(plugin_download_and_install({{"rid", 999}}, {}, hooks));
}

TEST_F(UpdateVia, ALargePackageReportsItsProgressInSteps) {
  test::TestServer a(test::Tls::System);
  update::set_updater_endpoints({{"updater", {{"endpoints", {a.base() + "/download/latest.json"}}}}});
  const std::string big = test::debian_package("0.5.27", 600 * 1024);
  serve_manifest(a, "0.5.27", a.base() + "/download/" + kFile, big);
  // The body follows once "Started" is out: bytes that arrive before it are held and reported with it in one
  // piece, which a busy machine would otherwise bring about now and then.
  std::promise<void> started;
  // The server holds the body back until the future is ready, which happens in the Started
  // callback below.
  a.on("GET", std::string("/download/") + kFile,
       reply(200, big, "application/octet-stream").body_when(started.get_future().share()));
  auto offer = plugin_check({{"timeout", 10000}});
  ASSERT_TRUE(offer) << offer.error().chain();

  std::vector<DownloadEvent> channel;
  auto done = plugin_download_and_install(
      {{"rid", (*offer)["rid"]}},
      [&](const DownloadEvent& e) {
        channel.push_back(e);
        // A promise can be set only once; a second Started event would throw here.
        if (e.kind == DownloadEvent::Kind::Started) started.set_value();
      },
      InstallHooks{hooks.stop_core, {}});
  ASSERT_TRUE(done) << done.error().chain();

  // Started with the size, the body in pieces of at least 64 KiB (the last may be smaller), then Finished.
  ASSERT_GE(channel.size(), 4u) << "the body was reported in one piece";
  EXPECT_EQ(channel.front().kind, DownloadEvent::Kind::Started);
  EXPECT_EQ(channel.front().content_length, big.size());
  EXPECT_EQ(channel.back().kind, DownloadEvent::Kind::Finished);
  std::uint64_t received = 0;
  // Skips Started at the front and Finished at the back. With five events, indexes 1 to 3 are
  // Progress; 1 and 2 must reach 65,536 bytes, while 3, the last piece, may be smaller.
  for (std::size_t i = 1; i + 1 < channel.size(); ++i) {
    EXPECT_EQ(channel[i].kind, DownloadEvent::Kind::Progress);
    if (i + 2 < channel.size()) {
      EXPECT_GE(channel[i].chunk_length, 64u * 1024);
    }
    received += channel[i].chunk_length;
  }
  // The pieces must add up to the package exactly, so no byte is left out or reported twice.
  EXPECT_EQ(received, big.size());
}

}  // namespace
}  // namespace orla::update
