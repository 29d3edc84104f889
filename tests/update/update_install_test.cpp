// The privileged half of an update install: the helper that pkexec runs. It must install only what it has
// verified itself, so a package file swapped after the program's own check (while the password prompt is
// open) is refused. The installer is a stand-in that records the file it was handed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "debian_package.h"
#include "support/test_server.h"
#include "update/install.h"
#include "update/updater.h"
#include "update_signing.h"
#include "util/files.h"
#include "util/process.h"
#include "util/settings.h"

namespace orla::update {
namespace {

using ::testing::HasSubstr;

class VerifiedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installer = dir.path() / "dpkg.sh";
    ASSERT_TRUE(files::write_atomic(installer, "#!/bin/sh\ncp \"$2\" \"" + installed().string() + "\"\n"));
    ::chmod(installer.c_str(), 0700);
    how.public_key = signer.public_key();
    how.installer = {installer.string(), "-i"};
    how.staging_root = dir.path() / "staging";
    how.running_version = ORLA_VERSION;
  }

  [[nodiscard]] std::filesystem::path installed() const { return dir.path() / "installed.deb"; }
  [[nodiscard]] std::filesystem::path offered(const std::string& bytes) const {
    const auto path = dir.path() / "offered.deb";
    EXPECT_TRUE(files::write_atomic(path, bytes));
    return path;
  }
  // Nothing left in the staging folder after a run.
  void expect_staging_empty() const {
    EXPECT_TRUE(std::filesystem::is_empty(how.staging_root)) << "a staged copy was left behind";
  }

  test::TempDir dir;
  test::MinisignSigner signer;
  test::MinisignSigner stranger{{9, 9, 9, 9, 9, 9, 9, 9}};
  std::filesystem::path installer;
  VerifiedInstall how;
  const std::string good = test::debian_package("99.0.0");
};

TEST_F(VerifiedInstallTest, InstallsItsOwnVerifiedCopy) {
  ASSERT_TRUE(install_verified_package(offered(good), signer.signature(good), how));
  EXPECT_EQ(files::read(installed()), good);
  struct stat st {};
  ASSERT_EQ(::stat(how.staging_root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  expect_staging_empty();
}

// What the helper is handed, against the signature that the program checked.
struct RefusalCase {
  std::string name;
  std::function<std::string(const test::MinisignSigner& stranger)> file;  // the package file's bytes
  std::string error;
};

class HelperRefuses : public VerifiedInstallTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HelperRefuses, AndNeverRunsTheInstaller) {
  const auto bytes = GetParam().file(stranger);
  auto done = install_verified_package(offered(bytes), signer.signature(good), how);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), HasSubstr(GetParam().error));
  EXPECT_FALSE(std::filesystem::exists(installed()));
  expect_staging_empty();
}

INSTANTIATE_TEST_SUITE_P(
    SwappedFiles, HelperRefuses,
    ::testing::Values(
        // Another well-formed, newer package put in the file's place after the program verified it.
        RefusalCase{"AnotherPackage", [](const auto&) { return test::debian_package("99.0.1"); },
                    "signature verification failed"},
        RefusalCase{"TruncatedCopy",
                    [](const auto&) {
                      const auto g = test::debian_package("99.0.0");
                      return g.substr(0, g.size() / 2);
                    },
                    "signature verification failed"},
        RefusalCase{"EmptyFile", [](const auto&) { return std::string(); }, "signature verification failed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(VerifiedInstallTest, ASignatureByAnotherKeyIsRefused) {
  const auto evil = test::debian_package("99.0.1");
  auto done = install_verified_package(offered(evil), stranger.signature(evil), how);
  ASSERT_FALSE(done);
  EXPECT_FALSE(std::filesystem::exists(installed()));
}

TEST_F(VerifiedInstallTest, AnOlderSignedPackageIsRefused) {
  const auto older = test::debian_package("0.0.1");
  auto done = install_verified_package(offered(older), signer.signature(older), how);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            std::string("the update package's version 0.0.1 is not newer than the running version ") + ORLA_VERSION);
  EXPECT_FALSE(std::filesystem::exists(installed()));
}

TEST_F(VerifiedInstallTest, WithoutABuiltInKeyNothingInstalls) {
  how.public_key.clear();
  auto done = install_verified_package(offered(good), signer.signature(good), how);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "this build carries no update key");
}

TEST_F(VerifiedInstallTest, ALinkAPipeOrAFolderIsNotReadAsThePackage) {
  const auto real = offered(good);
  const auto link = dir.path() / "link.deb";
  std::filesystem::create_symlink(real, link);
  const auto fifo = dir.path() / "fifo.deb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& source : {link, fifo, dir.path()}) {
    SCOPED_TRACE(source.string());
    auto done = install_verified_package(source, signer.signature(good), how);  // never blocks on the pipe
    ASSERT_FALSE(done);
    EXPECT_FALSE(std::filesystem::exists(installed()));
  }
}

TEST_F(VerifiedInstallTest, AStagingFolderOthersCanWriteToIsRefused) {
  std::filesystem::create_directories(how.staging_root);
  ::chmod(how.staging_root.c_str(), 0777);
  auto done = install_verified_package(offered(good), signer.signature(good), how);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), HasSubstr("is not a private folder of this user"));

  // Nor one that is a link to another folder.
  std::filesystem::remove(how.staging_root);
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", how.staging_root);
  done = install_verified_package(offered(good), signer.signature(good), how);
  ASSERT_FALSE(done);
  EXPECT_FALSE(std::filesystem::exists(installed()));
}

TEST_F(VerifiedInstallTest, AFailingInstallerIsReportedWithWhatItSaid) {
  ASSERT_TRUE(files::write_atomic(installer, "#!/bin/sh\necho 'dpkg: error: broken' >&2\nexit 2\n"));
  ::chmod(installer.c_str(), 0700);
  auto done = install_verified_package(offered(good), signer.signature(good), how);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "the package installer failed (exit code: 2): dpkg: error: broken");
  expect_staging_empty();
}

// The whole hand-over: the program downloads and verifies the package, then runs the installer command, here
// a stand-in for pkexec that swaps the user's copy of the package (as any process of the user could while
// the password prompt is open) and then runs the real helper binary of this build.
TEST(UpdateHandOver, APackageSwappedBeforeThePrivilegedStepIsNotInstalled) {
  test::TempDir dir;
  test::MinisignSigner signer;
  const std::string good = test::debian_package("99.0.0");
  const std::string evil = test::debian_package("99.0.1");
  ASSERT_TRUE(files::write_atomic(dir.path() / "evil.deb", evil));

  const auto dpkg = dir.path() / "dpkg.sh";
  ASSERT_TRUE(files::write_atomic(dpkg, "#!/bin/sh\ncp \"$2\" \"" + (dir.path() / "installed.deb").string() + "\"\n"));
  ::chmod(dpkg.c_str(), 0700);
  // The helper's compiled settings, moved for this build only (a product build reads none of this).
  const nlohmann::json helper_settings{{"ORLA_UPDATE_PUBKEY", signer.public_key()},
                                       {"ORLA_UPDATE_PACKAGE_INSTALLER", dpkg.string() + " -i"},
                                       {"ORLA_UPDATE_STAGING_DIR", (dir.path() / "root-staging").string()}};
  ASSERT_TRUE(files::write_atomic(dir.path() / "settings.json", helper_settings.dump()));
  const auto pkexec = dir.path() / "pkexec.sh";
  ASSERT_TRUE(files::write_atomic(pkexec, "#!/bin/sh\nhelper=$1\ncp \"" + (dir.path() / "evil.deb").string() +
                                              "\" \"$2\"\nORLA_TEST_SETTINGS=\"" +
                                              (dir.path() / "settings.json").string() + "\" exec \"$@\"\n"));
  ::chmod(pkexec.c_str(), 0700);

  Updater::Settings settings;
  settings.endpoints = {"https://127.0.0.1:1/download/latest.json"};
  settings.public_key = signer.public_key();
  settings.installer = pkexec.string() + " " + ORLA_UPDATE_HELPER_BINARY;
  auto updater = Updater::build(settings);
  ASSERT_TRUE(updater);
  std::vector<std::string> events;
  InstallHooks hooks{[&] { events.push_back("stop"); },
                     [&](int code) { events.push_back("exit " + std::to_string(code)); }};

  auto done = updater->install(good, signer.signature(good), hooks);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), HasSubstr("the installer failed (exit code: 1)"));
  EXPECT_THAT(done.error().message(), HasSubstr("signature verification failed"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "installed.deb"));
  EXPECT_THAT(events, ::testing::ElementsAre("stop"));  // no exit: the program keeps running

  // The same hand-over without a swap installs the verified package.
  ASSERT_TRUE(files::write_atomic(
      pkexec, "#!/bin/sh\nORLA_TEST_SETTINGS=\"" + (dir.path() / "settings.json").string() + "\" exec \"$@\"\n"));
  ::chmod(pkexec.c_str(), 0700);
  done = updater->install(good, signer.signature(good), hooks);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(files::read(dir.path() / "installed.deb"), good);
  EXPECT_THAT(events, ::testing::ElementsAre("stop", "stop", "exit 0"));
}

}  // namespace
}  // namespace orla::update
