/*
 * Exercises the sealed record store on real files: loading from the current, previous and pending
 * slots, promotion, wiping, concurrent writers and a crash in the middle of a write. The fixture
 * makes a store with a random key in a private folder. Tests plant slot files directly with put()
 * or put_record(), call the store, then read back through tag_in(), which goes through the store's
 * own decryption and checks. Records are told apart by their tag, and kAlice is the account that
 * loads ask for unless a test says otherwise.
 */
#include "lkgc/store.h"

#include <fstream>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lkgc/blob.h"
#include "lkgc/store_env.h"
#include "platform/private_files.h"

namespace orla::lkgc {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

const std::string kAlice = compute_account_hash("alice");
const std::string kBob = compute_account_hash("bob");

// Builds a record whose tag appears both in the configuration and as the last working tag. With
// stamp false the integrity field stays unset, which gives a record that decrypts and parses but
// fails the integrity check.
LkgcFile record_for(const std::string& account_hash, const std::string& tag, bool stamp = true) {
  LkgcFile r;
  r.client_version = "0.5.26";
  r.account_hash = account_hash;
  r.generated_at = 1;
  r.fetched_at = 2;
  r.verified_at = 3;
  r.last_successful_connection_at = 4;
  r.entitlement.status_active = true;
  r.config_json = R"({"outbounds":[{"type":"vless","tag":")" + tag + R"(","server":"s"}]})";
  r.last_working_tag = tag;
  return stamp ? stamp_lkgc_integrity(r) : r;
}

class StoreTest : public testing::StoreEnvTest {
 protected:
  // The base SetUp must run first, because data_dir() is built from the directory it creates. The
  // key is new for each test, so blobs cannot be prepared as constants.
  void SetUp() override {
    StoreEnvTest::SetUp();
    store_.dir = data_dir();
    store_.key = crypto::random_key();
    fs::create_directories(store_.dir);
  }
  fs::path file(std::string_view name) const { return store_.dir / name; }
  // Writes raw bytes past the store's own writers, which lets a test plant damaged content. The
  // stream is a temporary, so the file is closed when the statement ends.
  void put(std::string_view name, const std::string& bytes) const {
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  void put_record(std::string_view name, const LkgcFile& r) const { put(name, seal_lkgc_file(store_, r).value()); }
  // Returns nullopt when the slot does not load and also when the record has no tag; a test that
  // needs the reason calls load_lkgc_slot itself.
  std::optional<std::string> tag_in(LkgcSlot slot, const std::string& account = kAlice) const {
    auto r = load_lkgc_slot(store_, slot, account);
    if (!r) return std::nullopt;
    return r->last_working_tag;
  }

  LkgcStore store_;
};

TEST_F(StoreTest, EmptyFolderHasNoRecords) {
  for (auto slot : {LkgcSlot::Current, LkgcSlot::Previous, LkgcSlot::Pending})
    EXPECT_EQ(load_lkgc_slot(store_, slot, kAlice).error().message(), "missing");
  EXPECT_EQ(load_lkgc_current_or_previous(store_, kAlice).error().message(), "missing");
}

// What a slot file holds in the load-order table.
enum class Held { Missing, Good, OtherAccount, Corrupt, Unstamped, Schema2 };

struct LoadCase {
  std::string name;
  Held current;
  Held previous;
  std::string expected;  // "current" / "previous" for a loaded record, else the error text
};

class LoadOrder : public StoreTest, public ::testing::WithParamInterface<LoadCase> {
 protected:
  // The tag given is the name of the slot, so one expected string can check both which slot was
  // answered and which record came out of it.
  void hold(std::string_view name, Held held, const std::string& tag) {
    switch (held) {
      case Held::Missing:
        return;
      case Held::Good:
        return put_record(name, record_for(kAlice, tag));
      case Held::OtherAccount:
        return put_record(name, record_for(kBob, tag));
      case Held::Corrupt:
        // Has the magic and a version byte but only 12 bytes in all, so it is refused for its
        // length.
        return put(name, "OLKG\x01garbage");
      case Held::Unstamped:
        return put_record(name, record_for(kAlice, tag, false));
      case Held::Schema2:
        // Sealed as a raw blob with a fetched_at that a full parse would refuse. Getting the
        // schema error shows that the version is judged before the rest is parsed.
        return put(name, seal_lkgc_blob(store_.key, R"({"schema_version":2,"fetched_at":"not a number"})"));
    }
  }
};

// A good current wins, then a good previous. If neither loads, the error of current is reported,
// unless current is merely missing; then the error of previous is. For example, another account's
// current with a corrupt previous gives "account mismatch", while a missing current with the same
// previous gives "corrupted: blob too short".
TEST_P(LoadOrder, CurrentThenPreviousWithErrorPrecedence) {
  hold(kCurrentFile, GetParam().current, "current");
  hold(kPreviousFile, GetParam().previous, "previous");
  auto loaded = load_lkgc_current_or_previous(store_, kAlice);
  if (loaded) {
    EXPECT_EQ(slot_name(loaded->second), GetParam().expected);
    EXPECT_EQ(loaded->first.last_working_tag, GetParam().expected);
  } else {
    EXPECT_EQ(loaded.error().message(), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadOrder,
    ::testing::Values(LoadCase{"BothMissing", Held::Missing, Held::Missing, "missing"},
                      LoadCase{"CurrentGood", Held::Good, Held::Good, "current"},
                      LoadCase{"CurrentGoodPreviousCorrupt", Held::Good, Held::Corrupt, "current"},
                      LoadCase{"OtherAccountFallsBack", Held::OtherAccount, Held::Good, "previous"},
                      LoadCase{"CorruptFallsBack", Held::Corrupt, Held::Good, "previous"},
                      LoadCase{"OnlyPrevious", Held::Missing, Held::Good, "previous"},
                      LoadCase{"CorruptCurrentAlone", Held::Corrupt, Held::Missing, "corrupted: blob too short"},
                      LoadCase{"CorruptPreviousAlone", Held::Missing, Held::Corrupt, "corrupted: blob too short"},
                      LoadCase{"BothBadCurrentWins", Held::OtherAccount, Held::Corrupt, "account mismatch"},
                      LoadCase{"BothBadCurrentWins2", Held::Unstamped, Held::OtherAccount, "integrity mismatch"},
                      LoadCase{"OtherAccountAlone", Held::OtherAccount, Held::Missing, "account mismatch"},
                      LoadCase{"UnstampedPrevious", Held::Missing, Held::Unstamped, "integrity mismatch"},
                      LoadCase{"SchemaBeforeParse", Held::Schema2, Held::Missing,
                               "incompatible schema 2 (this client understands 1)"}),
    [](const auto& info) { return info.param.name; });

struct CorruptCase {
  std::string name;
  // A function that takes the key, since the store's key does not exist until SetUp has run. The
  // lambdas in the table capture nothing and so convert to this pointer.
  std::string (*bytes)(const StoreKey& key);
  std::string expected;
};

class CorruptSlot : public StoreTest, public ::testing::WithParamInterface<CorruptCase> {};

// Uses the pending slot, which has no fallback, so the error comes straight from the planted
// bytes.
TEST_P(CorruptSlot, ReportsWhy) {
  put(kPendingFile, GetParam().bytes(store_.key));
  EXPECT_EQ(load_lkgc_pending(store_, kAlice).error().message(), GetParam().expected);
}

// The cases get further into the load one after another. 40 bytes are enough to reach the magic
// check, the right key is needed to reach the probe, and a bare schema version satisfies the probe
// but not the full parse, which names the first missing field.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptSlot,
    ::testing::Values(
        CorruptCase{"BadMagic", [](const StoreKey&) { return std::string(40, 'x'); }, "corrupted: bad magic"},
        CorruptCase{"Version",
                    [](const StoreKey& k) {
                      auto b = seal_lkgc_blob(k, "{}");
                      // Byte 4 follows the four magic bytes and holds the format version.
                      b[4] = 9;
                      return b;
                    },
                    "corrupted: unsupported blob format version 9"},
        CorruptCase{"OtherKey", [](const StoreKey&) { return seal_lkgc_blob(crypto::random_key(), "{}"); },
                    "corrupted: decrypt failed (wrong key or tampered)"},
        CorruptCase{"Probe", [](const StoreKey& k) { return seal_lkgc_blob(k, "[]"); },
                    "corrupted: probe: invalid length 0, expected struct Probe with 1 elements"},
        CorruptCase{"Parse", [](const StoreKey& k) { return seal_lkgc_blob(k, R"({"schema_version":1})"); },
                    "corrupted: parse: missing field `client_version`"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, UnreadableSlotIsCorruptedWithTheSystemText) {
  // A folder under the slot's name exists but cannot be read as a file, so the result must differ
  // from "missing". The rest of the message is the system's text, hence the prefix match.
  fs::create_directories(file(kCurrentFile));
  EXPECT_THAT(load_lkgc_slot(store_, LkgcSlot::Current, kAlice).error().message(), StartsWith("corrupted: read: "));
}

// The mode is checked on the final name: the rename carries over the permissions of the temporary
// file.
TEST_F(StoreTest, SlotWritesArePrivateAndLeaveNoTemporaryFile) {
  ASSERT_TRUE(write_lkgc_current(store_, record_for(kAlice, "a")).has_value());
  ASSERT_TRUE(write_lkgc_pending(store_, record_for(kAlice, "p")).has_value());
  EXPECT_EQ(mode_of(file(kCurrentFile)), 0600u);
  EXPECT_EQ(mode_of(file(kPendingFile)), 0600u);
  EXPECT_FALSE(fs::exists(file(kUpdateTemp)));
  EXPECT_FALSE(fs::exists(file(kPendingTemp)));
  EXPECT_EQ(tag_in(LkgcSlot::Current), "a");
  EXPECT_EQ(tag_in(LkgcSlot::Pending), "p");
}

TEST_F(StoreTest, WriteCurrentLeavesPreviousUntouched) {
  put_record(kPreviousFile, record_for(kAlice, "old"));
  ASSERT_TRUE(write_lkgc_current(store_, record_for(kAlice, "new")).has_value());
  EXPECT_EQ(tag_in(LkgcSlot::Previous), "old");
  EXPECT_EQ(tag_in(LkgcSlot::Current), "new");
}

// With no current there is nothing to rotate, so promotion must not drop the older record.
TEST_F(StoreTest, PromotionWithoutCurrentKeepsPrevious) {
  put_record(kPreviousFile, record_for(kAlice, "old"));
  ASSERT_TRUE(promote_lkgc(store_, record_for(kAlice, "new")).has_value());
  EXPECT_EQ(tag_in(LkgcSlot::Current), "new");
  EXPECT_EQ(tag_in(LkgcSlot::Previous), "old");
  EXPECT_FALSE(fs::exists(file(kPromoteTemp)));
}

TEST_F(StoreTest, PromotionOverSameAccountRotatesCurrentToPrevious) {
  put_record(kCurrentFile, record_for(kAlice, "one"));
  put_record(kPreviousFile, record_for(kAlice, "zero"));
  ASSERT_TRUE(promote_lkgc(store_, record_for(kAlice, "two")).has_value());
  EXPECT_EQ(tag_in(LkgcSlot::Current), "two");
  EXPECT_EQ(tag_in(LkgcSlot::Previous), "one");
}

// The three contents are a record of another account, a blob sealed with a different key and plain
// junk. None can be shown to belong to the account being promoted, so none may become its
// previous, and the previous already there goes too.
TEST_F(StoreTest, PromotionOverAnotherAccountOrOldKeyClearsBothSlots) {
  for (const std::string& current : {seal_lkgc_file(store_, record_for(kBob, "bob")).value(),
                                     seal_lkgc_blob(crypto::random_key(), "{}"), std::string("junk")}) {
    put(kCurrentFile, current);
    // Planted again in each round, because the promotion before it removed the file.
    put_record(kPreviousFile, record_for(kBob, "bob-old"));
    ASSERT_TRUE(promote_lkgc(store_, record_for(kAlice, "alice")).has_value());
    EXPECT_EQ(tag_in(LkgcSlot::Current), "alice");
    EXPECT_FALSE(fs::exists(file(kPreviousFile)));
  }
}

// The two promotions leave "old" in previous and "new" in current; the direct write must then
// replace the first without rotating anything.
TEST_F(StoreTest, PreviousIsRewrittenInPlace) {
  ASSERT_TRUE(promote_lkgc(store_, record_for(kAlice, "old")).has_value());
  ASSERT_TRUE(promote_lkgc(store_, record_for(kAlice, "new")).has_value());
  ASSERT_TRUE(write_lkgc_previous(store_, record_for(kAlice, "marked")).has_value());
  EXPECT_EQ(tag_in(LkgcSlot::Previous), "marked");
  EXPECT_EQ(tag_in(LkgcSlot::Current), "new");
  EXPECT_FALSE(fs::exists(file(kPreviousTemp)));
}

// The first call runs on an empty folder and must not fail.
TEST_F(StoreTest, RemovePendingToleratesAMissingFile) {
  remove_lkgc_pending(store_);
  put_record(kPendingFile, record_for(kAlice, "p"));
  remove_lkgc_pending(store_);
  EXPECT_FALSE(fs::exists(file(kPendingFile)));
}

// The key file and the secrets share the folder with the slots and must outlive a wipe. The
// pending temporary is likewise expected to stay.
TEST_F(StoreTest, WipeRemovesTheSlotsAndTheirTemporariesOnly) {
  EXPECT_TRUE(wipe_lkgc_files(store_).has_value());  // empty folder
  for (auto name : {kCurrentFile, kPreviousFile, kPendingFile, kUpdateTemp, kPromoteTemp, kPendingTemp,
                    std::string_view("lkgc.key"), std::string_view("secrets.bin")})
    put(name, "x");
  ASSERT_TRUE(wipe_lkgc_files(store_).has_value());
  for (auto name : {kCurrentFile, kPreviousFile, kPendingFile, kUpdateTemp, kPromoteTemp})
    EXPECT_FALSE(fs::exists(file(name))) << name;
  for (auto name : {kPendingTemp, std::string_view("lkgc.key"), std::string_view("secrets.bin")})
    EXPECT_TRUE(fs::exists(file(name))) << name;
}

// Odd threads write current and even ones promote, while all of them write pending, so writers
// compete for the same slot and temporary names. All records belong to one account, so no
// promotion clears previous.
TEST_F(StoreTest, OverlappingWritersNeverTearASlot) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([this, i] {
      for (int n = 0; n < 20; ++n) {
        // Lengths differ by thread, from 500 characters for thread 0 to 1179 for thread 7, so
        // bytes mixed from two writers would not decrypt as one record.
        const auto r = record_for(kAlice, std::string(500 + 97 * i, static_cast<char>('a' + i)));
        // A failed ASSERT inside the lambda ends only this thread's work; the others go on and are
        // still joined.
        ASSERT_TRUE((i % 2 ? write_lkgc_current(store_, r) : promote_lkgc(store_, r)).has_value());
        ASSERT_TRUE(write_lkgc_pending(store_, r).has_value());
      }
    });
  for (auto& t : writers) t.join();
  for (auto slot : {LkgcSlot::Current, LkgcSlot::Previous, LkgcSlot::Pending}) {
    // A successful load is the proof that a slot is whole, since it has passed decryption, parsing
    // and the integrity check.
    auto r = load_lkgc_slot(store_, slot, kAlice);
    EXPECT_TRUE(r.has_value()) << slot_name(slot) << ": " << r.error().message();
  }
}

// A crash between the flushed temporary file and its rename: the child process ends at that point.
class CrashBeforeRename : public StoreTest, public ::testing::WithParamInterface<std::pair<std::string, LkgcSlot>> {};

// Runs the write in a forked child that dies just before the rename, then inspects the files from
// the parent, which shares the folder but not the child's memory.
TEST_P(CrashBeforeRename, LeavesTheOldSlotReadable) {
  const auto& [operation, slot] = GetParam();
  const std::string_view slot_file = slot == LkgcSlot::Pending ? kPendingFile : kCurrentFile;
  put_record(slot_file, record_for(kAlice, "old"));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child only, so the parent's later writes are not cut short. _exit skips
    // destructors and the fixture's TearDown, which would delete the folder the parent still
    // needs.
    set_before_slot_rename_hook_for_test([](const fs::path&) { ::_exit(0); });
    const auto r = record_for(kAlice, "new");
    if (operation == "current")
      (void)write_lkgc_current(store_, r);
    else if (operation == "pending")
      (void)write_lkgc_pending(store_, r);
    else
      (void)promote_lkgc(store_, r);
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Status 0 comes from the hook alone. A write that returned without reaching it ends in
  // _exit(1), and the case fails instead of passing without a crash.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not reach the rename";
  if (operation == "promote") {
    // The old current was rotated before the crash; the store still answers it.
    auto loaded = load_lkgc_current_or_previous(store_, kAlice);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->first.last_working_tag, "old");
  } else {
    // The new record exists only under the temporary name, so the slot still answers the old one.
    EXPECT_EQ(tag_in(slot), "old");
  }
  // The next write of the same kind reuses the temporary file.
  const auto again = record_for(kAlice, "again");
  // For a promotion this starts with current already moved away, so it also covers promoting after
  // an interrupted rotation.
  ASSERT_TRUE((operation == "current"   ? write_lkgc_current(store_, again)
               : operation == "pending" ? write_lkgc_pending(store_, again)
                                        : promote_lkgc(store_, again))
                  .has_value());
  EXPECT_EQ(tag_in(slot), "again");
}

INSTANTIATE_TEST_SUITE_P(Writes, CrashBeforeRename,
                         ::testing::Values(std::pair{std::string("current"), LkgcSlot::Current},
                                           std::pair{std::string("pending"), LkgcSlot::Pending},
                                           std::pair{std::string("promote"), LkgcSlot::Current}),
                         [](const auto& info) { return info.param.first; });

}  // namespace
}  // namespace orla::lkgc
