/*
 * Runs the status, config and wipe commands against a store in a test data folder and compares
 * their results with the files on disk. Records are stamped by record_for, put into slots through
 * the store functions, and sometimes damaged with put before a command runs. The central rule
 * concerns the key file: it seals both the stored records and the saved secrets, so a wipe may
 * replace or delete it only when the secrets can be sealed again or there are none. Separate
 * SecretsCache objects play the part of processes that have, or have not, read the secrets yet.
 */
#include "secrets/lkgc_commands.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lkgc/active_config.h"
#include "lkgc/blob.h"
#include "lkgc/store.h"
#include "lkgc/store_env.h"
#include "platform/private_files.h"
#include "secrets/secrets.h"

namespace orla::secrets {
namespace {

namespace fs = std::filesystem;

// Three lines behind one selector, two of them with the same tag "hk". The status counts 3 nodes
// for it: equal tags are not merged and the selector itself is not counted.
constexpr const char* kConfig =
    R"({"outbounds":[{"type":"selector","tag":"select"},{"type":"vless","tag":"hk","server":"a"},)"
    R"({"type":"vless","tag":"hk","server":"b"},{"type":"vless","tag":"jp","server":"c"}]})";

// The times 10 to 13 are small and all different, so a status that mixes up two fields does not
// match the expected text.
lkgc::LkgcFile record_for(const std::string& user, const std::string& config = kConfig) {
  lkgc::LkgcFile r;
  r.client_version = "0.5.26";
  r.account_hash = lkgc::compute_account_hash(user);
  r.generated_at = 10;
  r.fetched_at = 11;
  r.verified_at = 12;
  r.last_successful_connection_at = 13;
  r.entitlement = {99, true, false, std::nullopt};
  r.config_json = config;
  r.last_working_tag = "jp";
  return lkgc::stamp_lkgc_integrity(r);
}

// The fixture keeps one cache for the whole test, while the helpers go back to the files on each
// call.
class LkgcCommandsTest : public testing::StoreEnvTest {
 protected:
  // The store is opened anew each time, so its key is the one on disk now. The wipe test relies on
  // this to see the key change.
  lkgc::LkgcStore store() { return lkgc::open_lkgc_store().value(); }
  fs::path file(std::string_view name) const { return data_dir() / name; }
  // A file that cannot be read gives an empty text, so a comparison with bytes saved earlier also
  // fails when the file has gone.
  std::string read(std::string_view name) const { return platform::read_whole_file(file(name)).value_or(""); }
  void put(std::string_view name, const std::string& bytes) const {
    fs::create_directories(data_dir());
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  // A secret as a process that starts now reads it.
  static std::optional<std::string> secret_read_afresh(std::string_view name) {
    // An empty cache has no copy to answer from, so the value has to come from the file and be
    // opened with the present key.
    SecretsCache fresh;
    return secret_get(fresh, name);
  }

  // This test's process.
  SecretsCache secrets_;
};

TEST_F(LkgcCommandsTest, StatusOfAnEmptyFolderCreatesTheKey) {
  const auto status = lkgc_status_command("alice");
  // Comparing the whole text fixes the order of the members and shows that absent values are
  // written as null instead of being left out.
  EXPECT_EQ(write_lkgc_status(status).dump(),
            R"({"present":false,"slot":null,"fetched_at":null,"last_successful_connection_at":null,)"
            R"("verified_at":null,"node_count":0,"last_working_tag":null,"server_verified_expiry":null,)"
            R"("revoked":false,"client_version":null,"schema_version":null,"error":null,)"
            R"("key_backend":"linux-keyfile"})");
  EXPECT_TRUE(fs::exists(file("lkgc.key")));
  EXPECT_EQ(mode_of(file("lkgc.key")), 0600u);
}

TEST_F(LkgcCommandsTest, StatusWithoutADataFolder) {
  // Without a folder each command answers in its own way: the status carries the error as text,
  // the configuration is empty and the wipe fails.
  remove_data_dir_env();
  const auto status = lkgc_status_command("alice");
  EXPECT_FALSE(status.present);
  EXPECT_EQ(status.error, "no data dir");
  EXPECT_EQ(status.key_backend, "none");
  EXPECT_EQ(lkgc_config_command("alice"), std::nullopt);
  EXPECT_EQ(lkgc_wipe_command(secrets_).error().message(), "no data dir");
}

TEST_F(LkgcCommandsTest, StatusOfAStoredRecordWritesEveryField) {
  auto r = record_for("alice");
  r.entitlement.revoked_at = 0;  // set, whatever its value
  // The record was changed after record_for had stamped it, so it is stamped again; otherwise its
  // integrity would no longer match.
  ASSERT_TRUE(lkgc::promote_lkgc(store(), lkgc::stamp_lkgc_integrity(r)).has_value());
  // The spaces around the name are dropped before the account is compared, or this would be a
  // mismatch. A revocation time of 0 still gives "revoked":true, because its presence decides.
  EXPECT_EQ(write_lkgc_status(lkgc_status_command(" alice ")).dump(),
            R"({"present":true,"slot":"current","fetched_at":11,"last_successful_connection_at":13,)"
            R"("verified_at":12,"node_count":3,"last_working_tag":"jp","server_verified_expiry":99,)"
            R"("revoked":true,"client_version":"0.5.26","schema_version":1,"error":null,)"
            R"("key_backend":"linux-keyfile"})");
}

TEST_F(LkgcCommandsTest, AnotherAccountsRecordIsAMismatch) {
  // The record is intact and opens with the key; only the account hash differs. So the error names
  // the account, and nothing of bob's record appears in the status.
  ASSERT_TRUE(lkgc::promote_lkgc(store(), record_for("bob")).has_value());
  const auto status = lkgc_status_command("alice");
  EXPECT_FALSE(status.present);
  EXPECT_EQ(status.error, "account mismatch");
  EXPECT_EQ(status.node_count, 0u);
  EXPECT_EQ(status.key_backend, "linux-keyfile");
  EXPECT_EQ(lkgc_config_command("alice"), std::nullopt);
}

TEST_F(LkgcCommandsTest, CorruptedCurrentFallsBackToPrevious) {
  const std::string previous_config =
      R"({"outbounds":[{"type":"vless","tag":"sg","server":"s"}]})";  // no select group: 0 nodes
  // Written as current first, so that the promotion below moves it to the previous slot.
  ASSERT_TRUE(lkgc::write_lkgc_current(store(), record_for("alice", previous_config)).has_value());
  ASSERT_TRUE(lkgc::promote_lkgc(store(), record_for("alice")).has_value());  // old current -> previous
  // The space after \x01 ends the escape. Without it the letters "da" would be read as further hex
  // digits.
  put(lkgc::kCurrentFile, "OLKG\x01 damaged beyond use, long enough to be a blob");

  EXPECT_EQ(lkgc_config_command("alice"), previous_config);
  const auto status = lkgc_status_command("alice");
  EXPECT_TRUE(status.present);
  EXPECT_EQ(status.slot, "previous");
  EXPECT_EQ(status.node_count, 0u);
  // A fallback that works is reported through the slot alone; the damage to the current record is
  // not an error of the status.
  EXPECT_EQ(status.error, std::nullopt);
}

TEST_F(LkgcCommandsTest, UnreadableStoreIsReportedNotThrown) {
  put("lkgc.key", "not a protected key");
  const auto status = lkgc_status_command("alice");
  EXPECT_FALSE(status.present);
  EXPECT_THAT(status.error.value_or(""), ::testing::StartsWith("lkgc key: os secure storage: unprotect: "));
}

TEST_F(LkgcCommandsTest, WipeRemovesTheStoreAndItsKeyButSealsTheSecretsAgain) {
  ASSERT_TRUE(secret_set(secrets_, "refresh_token", "abc").has_value());
  // Promoting twice fills both the current and the previous slot, so the wipe has a file of each
  // kind to remove.
  ASSERT_TRUE(lkgc::promote_lkgc(store(), record_for("alice")).has_value());
  ASSERT_TRUE(lkgc::promote_lkgc(store(), record_for("alice")).has_value());
  ASSERT_TRUE(lkgc::write_lkgc_pending(store(), record_for("alice")).has_value());
  put(lkgc::kUpdateTemp, "x");
  put(lkgc::kPromoteTemp, "x");
  lkgc::active_config().set({kConfig, lkgc::ConnectionSource::Lkgc});
  // The old key and a copy of the old record are kept in memory, to try them against the store
  // after the wipe.
  const auto old_key = store().key;
  const std::string old_current = read(lkgc::kCurrentFile);

  ASSERT_TRUE(lkgc_wipe_command(secrets_).has_value());
  for (auto name : {lkgc::kCurrentFile, lkgc::kPreviousFile, lkgc::kPendingFile, lkgc::kUpdateTemp, lkgc::kPromoteTemp})
    EXPECT_FALSE(fs::exists(file(name))) << name;
  EXPECT_FALSE(lkgc::active_config().get().has_value());
  EXPECT_EQ(lkgc_config_command("alice"), std::nullopt);
  // The old key is gone: a copy of a stored configuration no longer opens.
  ASSERT_TRUE(fs::exists(file("lkgc.key")));
  EXPECT_EQ(mode_of(file("lkgc.key")), 0600u);
  // The key file exists before and after, so only its content can show that the key was replaced.
  EXPECT_NE(store().key, old_key);
  EXPECT_FALSE(lkgc::open_lkgc_blob(store().key, old_current).has_value());
  // The secrets are readable here and in the next process alike.
  EXPECT_EQ(secret_get(secrets_, "refresh_token"), "abc");
  EXPECT_EQ(secret_read_afresh("refresh_token"), "abc");
  // Opening the file with the new key shows that the secrets were really sealed again and are not
  // just answered from memory.
  EXPECT_TRUE(lkgc::open_lkgc_blob(store().key, read("secrets.bin")).has_value());
}

TEST_F(LkgcCommandsTest, WipeWithoutSecretsLeavesNoKey) {
  ASSERT_TRUE(lkgc::promote_lkgc(store(), record_for("alice")).has_value());
  ASSERT_TRUE(lkgc_wipe_command(secrets_).has_value());
  // The file is looked for directly, because a status command would create a new key in the empty
  // folder.
  EXPECT_FALSE(fs::exists(file("lkgc.key")));
  EXPECT_FALSE(fs::exists(file("secrets.bin")));
  EXPECT_FALSE(fs::exists(file(lkgc::kCurrentFile)));
}

TEST_F(LkgcCommandsTest, WipeWhileTheKeyCannotBeReadKeepsTheSecretsThisProcessHolds) {
  ASSERT_TRUE(secret_set(secrets_, "refresh_token", "abc").has_value());
  // The fixture's cache still holds the token from the line above, so the lost key costs nothing:
  // the wipe can seal that copy under a new key.
  put("lkgc.key", "not a protected key");  // as a keyring locked after the secrets were read
  ASSERT_TRUE(lkgc_wipe_command(secrets_).has_value());
  EXPECT_EQ(secret_read_afresh("refresh_token"), "abc");
}

// A wipe through a cache that never read the secrets, while the store key cannot be read: the key-encryption
// key file is missing (moved away, as on a home not yet mounted) or the key does not unprotect (a locked
// keyring). The key seals the saved sign-in, which that cache holds no copy of and cannot seal again: the wipe
// fails and changes nothing, even while another cache of the same process holds a copy.
TEST_F(LkgcCommandsTest, WipeWhileTheKeyCannotBeReadKeepsTheKeyThatSealsTheSecrets) {
  const fs::path kek = root_ / "config" / "orlaWarden" / "key-protection.key";
  ASSERT_TRUE(secret_set(secrets_, "refresh_token", "abc").has_value());
  ASSERT_TRUE(lkgc::promote_lkgc(store(), record_for("alice")).has_value());
  lkgc::active_config().set({kConfig, lkgc::ConnectionSource::Lkgc});
  const std::string key_before = read("lkgc.key");
  const std::string secrets_before = read("secrets.bin");
  const std::string current_before = read(lkgc::kCurrentFile);
  ASSERT_TRUE(fs::exists(kek));
  const fs::path kek_aside = root_ / "kek-aside";
  // Renaming makes the store key unreadable while leaving its own file untouched, and lets the
  // test bring the key back later.
  fs::rename(kek, kek_aside);

  // This cache has read nothing, so the wipe called through it has no secrets to seal again,
  // although secrets_ still holds them.
  SecretsCache other;
  const auto wiped = lkgc_wipe_command(other);
  ASSERT_FALSE(wiped.has_value());
  EXPECT_THAT(wiped.error().message(), ::testing::StartsWith("os secure storage: unprotect: "));
  EXPECT_THAT(wiped.error().message(), ::testing::HasSubstr("nothing was wiped"));
  EXPECT_EQ(read("lkgc.key"), key_before);
  EXPECT_EQ(read("secrets.bin"), secrets_before);
  EXPECT_EQ(read(lkgc::kCurrentFile), current_before);
  // The configuration in memory stays as well, so the refusal comes before any part of the wipe
  // has been done.
  EXPECT_TRUE(lkgc::active_config().get().has_value());
  EXPECT_FALSE(fs::exists(kek)) << "the wipe made a key-encryption key of its own";

  // Once the key can be read again, the sign-in is there, and the wipe goes through keeping it.
  fs::remove(kek);
  fs::rename(kek_aside, kek);
  // The same cache that failed before now reads the token, so the earlier failure was not
  // remembered as "no secrets".
  EXPECT_EQ(secret_get(other, "refresh_token"), "abc");
  // Another cache that has read nothing: with a readable key the wipe gets the secrets from the
  // file itself before the key goes.
  SecretsCache another;
  ASSERT_TRUE(lkgc_wipe_command(another).has_value());
  EXPECT_FALSE(fs::exists(file(lkgc::kCurrentFile)));
  EXPECT_EQ(secret_read_afresh("refresh_token"), "abc");
  lkgc::active_config().clear();
}

TEST_F(LkgcCommandsTest, WipeWithAnUnreadableKeyDeletesOnlyTheKey) {
  ASSERT_TRUE(lkgc::promote_lkgc(store(), record_for("alice")).has_value());
  put("lkgc.key", "not a protected key");
  ASSERT_TRUE(lkgc_wipe_command(secrets_).has_value());
  // No secrets are saved here, so nothing depends on the unreadable key and it may go. The record
  // file stays, but the status below makes a new key, which fails to open it.
  EXPECT_FALSE(fs::exists(file("lkgc.key")));
  EXPECT_TRUE(fs::exists(file(lkgc::kCurrentFile)));
  // A new key cannot open the old record.
  EXPECT_THAT(lkgc_status_command("alice").error.value_or(""),
              ::testing::HasSubstr("decrypt failed (wrong key or tampered)"));
}

}  // namespace
}  // namespace orla::secrets
