// The demo's update mirror as a development build's updater meets it: nothing newer by default; with the
// offer switched on, a package that the real updater downloads, verifies under the development key and hands
// over to the installer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/test_server.h"
#include "update/minisign.h"
#include "update/updater.h"
#include "update_mirror.h"
#include "util/files.h"
#include "util/settings.h"

namespace {

using orla::update::cmd_update_via;
using orla::update::InstallHooks;

// A development key: its private half as the demo reads it (PEM) and its public half in the build setting's
// form.
struct DevKey {
  std::string pem;
  std::string public_key;
  // EVP_PKEY_Q_keygen makes a new random pair on each construction, so two DevKey objects never
  // share a key; the pointers' deleters free the OpenSSL objects on leaving the constructor.
  DevKey() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which goes when bio is freed, hence the copy
    // into pem.
    const long n = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<std::size_t>(n));
    unsigned char pk[32];
    // len goes in as the room in pk and comes back as the bytes written, 32 for Ed25519.
    std::size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key.get(), pk, &len);
    // 2 bytes "Ed", 8 bytes of key id "OrlaDev1" and 32 of key make 42 bytes, so 56 base64
    // characters without padding.
    const std::string line =
        orla::update::base64_encode("EdOrlaDev1" + std::string(reinterpret_cast<const char*>(pk), len));
    // Base64 is applied twice: the key line is encoded already, then the whole two-line text
    // again.
    public_key = orla::update::base64_encode("untrusted comment: minisign public key\n" + line + "\n");
  }
};

class DemoUpdateMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
      no_proxies.push_back(std::make_unique<orla::test::ScopedEnv>(name, std::nullopt));
    orla::update::set_system_roots_for_test(orla::test::cert_dir() / "system-root.pem");
    ASSERT_TRUE(orla::files::write_atomic(dir.path() / "signing.key", key.pem));
    orla::override_setting_for_test("ORLA_UPDATE_PUBKEY", key.public_key);
    const auto installer = dir.path() / "installer.sh";
    ASSERT_TRUE(orla::files::write_atomic(installer, "#!/bin/sh\ndpkg-deb --field \"$1\" Package Version > \"" +
                                                         (dir.path() / "handed").string() + "\"\n"));
    ::chmod(installer.c_str(), 0700);
    orla::override_setting_for_test("ORLA_UPDATE_INSTALLER", installer.string());
  }
  void TearDown() override {
    // Both overrides outlive the fixture object, so they are undone here lest the next test
    // inherit them.
    orla::update::set_system_roots_for_test(std::nullopt);
    orla::clear_setting_overrides_for_test();
  }
  // The log callback captures this fixture, so the mirror must not outlive it; each test keeps it
  // as a local.
  demo::UpdateMirror mirror(bool offer) {
    return demo::UpdateMirror({0, (orla::test::cert_dir() / "server-system.pem").string(),
                               (orla::test::cert_dir() / "server-system.key").string(),
                               (dir.path() / "signing.key").string(), ORLA_VERSION, offer,
                               [this](std::string_view line) { log.emplace_back(line); }});
  }

  std::vector<std::unique_ptr<orla::test::ScopedEnv>> no_proxies;
  orla::test::TempDir dir;
  DevKey key;
  std::vector<std::string> log;
  std::vector<std::string> events;
  // Both hooks write to events, so one list shows their order as well as their arguments.
  InstallHooks hooks{[this] { events.push_back("stop"); }, [this](int c) { events.push_back(std::to_string(c)); }};
};

TEST_F(DemoUpdateMirror, ByDefaultNothingNewerIsOffered) {
  auto m = mirror(false);
  ASSERT_TRUE(m.start());
  auto answer = cmd_update_via({m.base()}, hooks);
  ASSERT_TRUE(answer) << answer.error().chain();
  // A null answer is success with nothing to install, distinct from an error.
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(events.empty());
}

TEST_F(DemoUpdateMirror, TheOfferedVersionIsDownloadedVerifiedAndHandedOver) {
  auto m = mirror(true);
  ASSERT_TRUE(m.start());
  auto answer = cmd_update_via({m.base()}, hooks);
  ASSERT_TRUE(answer) << answer.error().chain();
  const std::string version = *answer;
  EXPECT_NE(version, ORLA_VERSION);
  EXPECT_THAT(events, ::testing::ElementsAre("stop", "0"));
  // The version is read from the delivered package itself, so it must agree with the one the
  // updater answered.
  EXPECT_EQ(orla::files::read(dir.path() / "handed"), "Package: orlanet-demo-update\nVersion: " + version + "\n");
}

TEST_F(DemoUpdateMirror, AnotherKeyThanTheBuildsIsRefused) {
  // Only the public half changes; signing.key still holds the fixture's private key. Both keys
  // carry the same id and differ in their 32 key bytes alone.
  orla::override_setting_for_test("ORLA_UPDATE_PUBKEY", DevKey().public_key);
  auto m = mirror(true);
  ASSERT_TRUE(m.start());
  auto answer = cmd_update_via({m.base()}, hooks);
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), ::testing::HasSubstr("signature verification failed"));
  // The refusal comes before the stop hook, so a bad package interrupts nothing.
  EXPECT_TRUE(events.empty());
}

}  // namespace
