/*
 * Carries records between memory and the slot files. Writing serialises and seals the record,
 * takes the write lock, fills a temporary file and renames it over the slot; loading opens the
 * sealed bytes, probes the version, parses the record and then checks account and digest. Loaders
 * take no lock and depend on the rename to see whole files. Promotion also shifts the current
 * record to previous, which is where loading falls back when current cannot be used.
 */
#include "lkgc/store.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lkgc/blob.h"
#include "lkgc/key_provider.h"
#include "platform/data_dirs.h"
#include "platform/private_files.h"
#include "util/files.h"

namespace orla::lkgc {
namespace fs = std::filesystem;
namespace {

// Writes of the store run one at a time within the process; the folder lock extends this to the user's
// other processes (orlactl beside the window, say).
std::mutex g_write_mutex;

#ifdef ORLA_TEST_HOOKS
// Atomic because a test may set it on one thread while another is writing.
std::atomic<void (*)(const fs::path&)> g_before_rename{nullptr};
#endif

std::string errno_text(int err) { return std::generic_category().message(err); }

// Holds both locks for as long as it lives. The mutex is not recursive, so code that holds a
// WriteLock must not call a function that acquires one, such as write_slot.
class WriteLock {
 public:
  static Result<WriteLock> acquire(const fs::path& dir) {
    // The mutex comes first, so threads of this process queue here before asking for the folder
    // lock. If that lock fails, returning releases the mutex.
    std::unique_lock guard(g_write_mutex);
    auto lock = platform::DirLock::acquire(dir);
    if (!lock) return tl::unexpected(lock.error());
    return WriteLock(std::move(guard), std::move(*lock));
  }

 private:
  WriteLock(std::unique_lock<std::mutex> guard, platform::DirLock lock)
      : guard_(std::move(guard)), lock_(std::move(lock)) {}
  // Members are destroyed in reverse order: the folder lock is released before the mutex lets the
  // next thread in.
  std::unique_lock<std::mutex> guard_;
  platform::DirLock lock_;
};

// The switch has no default, so a compiler can warn about a slot added to the enum but not handled
// here.
fs::path slot_path(const LkgcStore& store, LkgcSlot slot) {
  switch (slot) {
    case LkgcSlot::Current:
      return store.dir / kCurrentFile;
    case LkgcSlot::Previous:
      return store.dir / kPreviousFile;
    case LkgcSlot::Pending:
      break;
  }
  return store.dir / kPendingFile;
}

Result<void> create_store_dir(const LkgcStore& store) {
  if (const auto ec = files::create_private_folders(store.dir)) return fail(ec.message());
  return {};
}

// Creates or truncates `temp` (mode 0600), writes all bytes and flushes them to the disk.
Result<void> write_flushed(const fs::path& temp, std::string_view bytes) {
  // Truncation lets a temporary file left by a crash be reused. O_NOFOLLOW makes the open fail if
  // the name is a symbolic link, instead of writing to its target.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_text(errno));
  // The message is built from errno before the call, so close() cannot overwrite the error being
  // reported.
  auto close_with = [fd](std::string message) {
    ::close(fd);
    return fail(std::move(message));
  };
  // The mode given to open() applies only to a file it creates; this sets it on a leftover file
  // too.
  if (::fchmod(fd, 0600) != 0) return close_with(errno_text(errno));
  while (!bytes.empty()) {
    // A write may take fewer bytes than asked: if 4096 of 5000 go out, the next round sends the
    // remaining 904.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return close_with(errno_text(errno));
    }
    // Without this check, a write that makes no progress would loop forever.
    if (n == 0) return close_with("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Must precede the rename: otherwise a power loss could leave the slot's name pointing at
  // contents that never reached the disk.
  if (::fsync(fd) != 0) return close_with(errno_text(errno));
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {};
}

// Best effort: flushes the folder entry so that a rename survives a power loss. A failure is
// ignored, as the rename itself has already happened.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Replaces the target in one step because both names lie in the store folder, and so on one file
// system.
Result<void> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  sync_dir(to.parent_path());
  return {};
}

Result<void> publish_temp(const fs::path& temp, const fs::path& target) {
#ifdef ORLA_TEST_HOOKS
  // Loaded once into a local, so the pointer tested is the pointer called.
  if (auto hook = g_before_rename.load()) hook(temp);
#endif
  return rename_over(temp, target);
}

// A write that failed takes its temporary file with it: on a full disk a partial copy would only hold on to
// the space. The caller holds the write lock, so the file is this write's own.
Result<void> discard_on_failure(Result<void> outcome, const fs::path& temp) {
  if (!outcome) ::unlink(temp.c_str());
  return outcome;
}

// Sealing precedes the lock and the temporary file, so a record that cannot be serialised leaves
// the slot files untouched and holds up no other writer.
Result<void> write_slot(const LkgcStore& store, const LkgcFile& record, std::string_view temp_name, LkgcSlot slot) {
  if (auto ok = create_store_dir(store); !ok) return ok;
  auto sealed = seal_lkgc_file(store, record);
  if (!sealed) return tl::unexpected(sealed.error());
  auto lock = WriteLock::acquire(store.dir);
  if (!lock) return tl::unexpected(lock.error());
  const fs::path temp = store.dir / temp_name;
  if (auto ok = write_flushed(temp, *sealed); !ok) return discard_on_failure(ok, temp);
  return discard_on_failure(publish_temp(temp, slot_path(store, slot)), temp);
}

// True when `path` holds a record sealed under the store key whose account is `account_hash`.
bool same_account(const LkgcStore& store, const fs::path& path, std::string_view account_hash) {
  // Any failure to read, open or parse counts as a different account, so promotion discards such a
  // file instead of keeping it as previous.
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return false;
  auto plain = open_lkgc_blob(store.key, *bytes);
  if (!plain) return false;
  auto probe = read_acct_probe(*plain);
  return probe && probe->account_hash == account_hash;
}

// A file that is already absent counts as removed.
Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return {};
}

}  // namespace

std::string_view slot_name(LkgcSlot slot) {
  switch (slot) {
    case LkgcSlot::Current:
      return "current";
    case LkgcSlot::Previous:
      return "previous";
    case LkgcSlot::Pending:
      break;
  }
  return "pending";
}

Result<LkgcStore> open_lkgc_store() {
  platform::ensure_legacy_migration();
  const auto dir = platform::user_data_dir();
  if (!dir) return fail("no data dir");
  if (const auto ec = files::create_private_folders(*dir)) return fail("mkdir: " + ec.message());
  // Needs the folder to exist, since the key file is kept in it.
  auto key = new_key_provider(*dir).load_or_create_key();
  if (!key) return fail("lkgc key: " + key.error().message());
  return LkgcStore{*dir, *key};
}

// The checks run from the outside in and the first failure decides the error kind. A record of
// another account whose digest is also wrong therefore reports AccountMismatch.
KindedResult<LkgcFile, LoadErrorKind> load_lkgc_slot(const LkgcStore& store, LkgcSlot slot,
                                                     std::string_view account_hash) {
  using Kind = LoadErrorKind;
  const auto corrupted = [](std::string_view what) {
    return fail(Kind::Corrupted, fmt::format("corrupted: {}", what));
  };
  auto bytes = platform::read_whole_file(slot_path(store, slot));
  if (!bytes) {
    // Only an absent file is Missing; another read failure, such as a denied permission, is
    // reported as Corrupted.
    if (bytes.error() == std::errc::no_such_file_or_directory) return fail(Kind::Missing, "missing");
    return corrupted("read: " + bytes.error().message());
  }
  auto plain = open_lkgc_blob(store.key, *bytes);
  if (!plain) return corrupted(plain.error().message());
  auto probe = read_probe(*plain);
  if (!probe) return corrupted("probe: " + probe.error());
  // Tested before the full parse, so another version yields IncompatibleSchema and not a parse
  // error about its fields.
  if (probe->schema_version != kLkgcSchemaVersion) {
    return fail(Kind::IncompatibleSchema, fmt::format("incompatible schema {} (this client understands {})",
                                                      probe->schema_version, kLkgcSchemaVersion));
  }
  auto record = read_lkgc_file(*plain);
  if (!record) return corrupted("parse: " + record.error());
  if (record->account_hash != account_hash) return fail(Kind::AccountMismatch, "account mismatch");
  if (!verify_lkgc_integrity(*record)) return fail(Kind::IntegrityMismatch, "integrity mismatch");
  return std::move(*record);
}

// Previous is tried whatever made current fail, and the returned slot tells the caller which one
// was used. If current is corrupted and previous missing, the error is Corrupted; if current is
// missing and previous has another account, it is AccountMismatch.
KindedResult<std::pair<LkgcFile, LkgcSlot>, LoadErrorKind> load_lkgc_current_or_previous(
    const LkgcStore& store, std::string_view account_hash) {
  auto current = load_lkgc_slot(store, LkgcSlot::Current, account_hash);
  if (current) return std::pair{std::move(*current), LkgcSlot::Current};
  auto previous = load_lkgc_slot(store, LkgcSlot::Previous, account_hash);
  if (previous) return std::pair{std::move(*previous), LkgcSlot::Previous};
  // "missing" only when both are missing; a damaged current is reported ahead of a damaged previous.
  if (previous.error().kind() == LoadErrorKind::Missing) return tl::unexpected(current.error());
  if (current.error().kind() == LoadErrorKind::Missing) return tl::unexpected(previous.error());
  return tl::unexpected(current.error());
}

KindedResult<LkgcFile, LoadErrorKind> load_lkgc_pending(const LkgcStore& store, std::string_view account_hash) {
  return load_lkgc_slot(store, LkgcSlot::Pending, account_hash);
}

Result<std::string> seal_lkgc_file(const LkgcStore& store, const LkgcFile& record) {
  auto json = write_lkgc_file(record);
  if (!json) return tl::unexpected(json.error());
  return seal_lkgc_blob(store.key, *json);
}

Result<void> write_lkgc_current(const LkgcStore& store, const LkgcFile& record) {
  return write_slot(store, record, kUpdateTemp, LkgcSlot::Current);
}

Result<void> write_lkgc_pending(const LkgcStore& store, const LkgcFile& record) {
  return write_slot(store, record, kPendingTemp, LkgcSlot::Pending);
}

Result<void> write_lkgc_previous(const LkgcStore& store, const LkgcFile& record) {
  return write_slot(store, record, kPreviousTemp, LkgcSlot::Previous);
}

// The new record is complete on disk before current is touched. If the process stops between the
// two renames, current is absent but the old record sits in previous, where
// load_lkgc_current_or_previous finds it.
Result<void> promote_lkgc(const LkgcStore& store, const LkgcFile& record) {
  if (auto ok = create_store_dir(store); !ok) return ok;
  auto sealed = seal_lkgc_file(store, record);
  if (!sealed) return tl::unexpected(sealed.error());
  auto lock = WriteLock::acquire(store.dir);
  if (!lock) return tl::unexpected(lock.error());
  const fs::path temp = store.dir / kPromoteTemp;
  const fs::path current = store.dir / kCurrentFile;
  const fs::path previous = store.dir / kPreviousFile;
  if (auto ok = write_flushed(temp, *sealed); !ok) return discard_on_failure(ok, temp);

  std::error_code ec;
  // symlink_status looks at the name itself, so even a dangling link counts as present and is
  // dealt with.
  if (fs::exists(fs::symlink_status(current, ec))) {
    if (same_account(store, current, record.account_hash)) {
      // Overwrites the older previous record. On failure the promotion stops with current still in
      // place.
      if (auto ok = rename_over(current, previous); !ok) return discard_on_failure(ok, temp);
    } else {
      // Another account's (or an unreadable) current record: neither it nor its previous may stay.
      if (auto ok = remove_file(current); !ok) return discard_on_failure(ok, temp);
      (void)remove_file(previous);
    }
  }
  return discard_on_failure(publish_temp(temp, current), temp);
}

// When the lock cannot be had, the pending file stays and the caller is not told.
void remove_lkgc_pending(const LkgcStore& store) {
  auto lock = WriteLock::acquire(store.dir);
  if (!lock) return;
  (void)remove_file(store.dir / kPendingFile);
}

Result<void> wipe_lkgc_files(const LkgcStore& store) {
  auto lock = WriteLock::acquire(store.dir);
  if (!lock) {
    if (!fs::exists(store.dir)) return {};  // nothing to wipe
    return tl::unexpected(lock.error());
  }
  static constexpr std::array<std::string_view, 5> kWiped{kPendingFile, kCurrentFile, kPreviousFile, kPromoteTemp,
                                                          kUpdateTemp};
  // Stops at the first file that cannot be removed. Running the wipe again is fine, since files
  // already gone count as removed.
  for (const auto name : kWiped) {
    if (auto ok = remove_file(store.dir / name); !ok) return ok;
  }
  return {};
}

#ifdef ORLA_TEST_HOOKS
// Passing null turns the hook off again.
void set_before_slot_rename_hook_for_test(void (*hook)(const fs::path& temp)) { g_before_rename = hook; }
#endif

}  // namespace orla::lkgc
