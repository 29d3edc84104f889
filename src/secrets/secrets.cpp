#include "secrets/secrets.h"

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <system_error>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "lkgc/blob.h"
#include "lkgc/key_provider.h"
#include "platform/data_dirs.h"
#include "platform/private_files.h"
#include "util/files.h"
#include "util/json_value.h"
#include "util/log.h"

namespace orla::secrets {
namespace {

namespace fs = std::filesystem;

using files::FileIdentity;
using files::identity_of;

// Changes of "secrets.bin" and of the key that seals it run one at a time: this mutex among the process's
// threads, then the data folder's lock among the user's processes (the last-known-good store's writes and the
// key's creation take the same folder lock). One per process, not per cache: the file and the key belong to
// the data folder, and every cache of the process changes the same ones. Never taken while a cache's lock is
// held.
std::mutex g_change_mutex;

std::shared_ptr<spdlog::logger> logger() { return log::get("orlanet_lib::secrets"); }

std::optional<fs::path> data_dir() {
  platform::ensure_legacy_migration();
  return platform::user_data_dir();
}

class FolderLock {
 public:
  static Result<FolderLock> acquire(const fs::path& dir) {
    std::unique_lock guard(g_change_mutex);
    auto lock = platform::DirLock::acquire(dir);
    if (!lock) return fail("lock: " + lock.error().message());
    return FolderLock(std::move(guard), std::move(*lock));
  }
  [[nodiscard]] const platform::DirLock& held() const { return lock_; }

 private:
  FolderLock(std::unique_lock<std::mutex> guard, platform::DirLock lock)
      : guard_(std::move(guard)), lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> guard_;
  platform::DirLock lock_;
};

std::optional<SecretMap> parse_map(std::string_view plaintext) {
  auto root = json::parse_strict(plaintext);
  if (!root || root->kind() != json::Value::Kind::Object) return std::nullopt;
  SecretMap map;
  for (const auto& [name, value] : root->as_object()) {
    if (value.kind() != json::Value::Kind::String) return std::nullopt;
    map[name] = value.as_string();
  }
  return map;
}

// What "secrets.bin" holds, read under the folder lock with the store key.
struct Stored {
  SecretMap map;
  FileIdentity file;
};

// An unreadable file or store key is an error: the store then cannot be known, and must not be taken for
// empty. A file that does not open under the key is discarded (logged and removed) and reads empty; one
// that opens but holds no map of texts reads empty and stays until the next write replaces it.
Result<Stored> read_stored(const fs::path& path, const lkgc::StoreKey& key) {
  const auto file = identity_of(path);
  auto bytes = platform::read_whole_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return Stored{};
    return fail("read: " + bytes.error().message());
  }
  if (!file) return fail("read: the file changed while it was read");
  auto plain = lkgc::open_lkgc_blob(key, *bytes);
  if (!plain) {
    logger()->warn("secrets.bin 解不开({}), 丢弃", plain.error().message());
    (void)files::remove_if_exists(path);
    return Stored{};
  }
  auto map = parse_map(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  return Stored{map ? std::move(*map) : SecretMap{}, *file};
}

Result<lkgc::StoreKey> key_under(const fs::path& dir, const FolderLock& lock) {
  auto key = lkgc::new_key_provider(dir).load_or_create_key(lock.held());
  if (!key) return fail("secret key: " + key.error().message());
  return *key;
}

// Writes `map` as "secrets.bin" sealed under `key` (an empty map removes the file); the caller holds the lock.
Result<void> write_stored(const fs::path& path, const SecretMap& map, const lkgc::StoreKey& key) {
  if (map.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("remove: " + ec.message());
    return {};
  }
  std::string plaintext;
  try {
    plaintext = nlohmann::json(map).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail("encode: " + json::library_error_text(e));
  }
  const std::string blob = lkgc::seal_lkgc_blob(key, plaintext);
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  // A write cut short leaves the old file: the new one appears whole or not at all.
  auto written = files::write_atomic(path, blob, files::kPrivateFile);
  if (!written) return fail("write: " + written.error().messages().back());
  return {};
}

// One change of the store: under the lock, the file is read afresh (another process may have written it
// since this one last looked), `edit` changes the map and, when it reports a change, the map is written.
Result<void> change(SecretsCache& cache, const std::function<bool(SecretMap&)>& edit) {
  const auto dir = data_dir();
  if (!dir) {
    // No folder, no file: an empty store that can take no entry.
    SecretMap none;
    if (!edit(none) || none.empty()) return {};
    return fail("no data dir");
  }
  if (const auto ec = files::create_private_folders(*dir)) return fail("mkdir: " + ec.message());
  const fs::path path = *dir / kSecretsFileName;

  auto lock = FolderLock::acquire(*dir);
  if (!lock) return tl::unexpected(lock.error());
  auto key = key_under(*dir, *lock);
  if (!key) return tl::unexpected(key.error());
  auto stored = read_stored(path, *key);
  if (!stored) {
    OPENSSL_cleanse(key->data(), key->size());
    return tl::unexpected(stored.error());
  }
  SecretMap map = stored->map;
  if (!edit(map)) {
    OPENSSL_cleanse(key->data(), key->size());
    cache.remember(std::move(stored->map), stored->file);
    return {};
  }
  auto written = write_stored(path, map, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!written) {
    // The file still holds what it held: so does the cache.
    cache.remember(std::move(stored->map), stored->file);
    return written;
  }
  if (const auto file = identity_of(path)) {
    cache.remember(std::move(map), *file);
  } else {
    cache.forget();
  }
  return {};
}

}  // namespace

std::optional<SecretMap> SecretsCache::map_of(const FileIdentity& file) const {
  std::lock_guard lock(mutex_);
  if (!entry_ || entry_->file != file) return std::nullopt;
  return entry_->map;
}

void SecretsCache::remember(SecretMap map, const FileIdentity& file) {
  std::lock_guard lock(mutex_);
  entry_ = Entry{std::move(map), file};
}

void SecretsCache::forget() {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

SecretsCache& process_secrets_cache() {
  // Never destroyed: a command still running on another thread when the program exits must not find it gone.
  static SecretsCache* const cache = new SecretsCache();
  return *cache;
}

Result<lkgc::StoreKey> secrets_key() {
  const auto dir = data_dir();
  if (!dir) return fail("no data dir");
  if (const auto ec = files::create_private_folders(*dir)) return fail("mkdir: " + ec.message());
  auto key = lkgc::new_key_provider(*dir).load_or_create_key();
  if (!key) return fail("secret key: " + key.error().message());
  return *key;
}

std::optional<fs::path> secrets_path() {
  const auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / kSecretsFileName;
}

SecretMap load_secrets(SecretsCache& cache) {
  const auto path = secrets_path();
  if (!path) return {};
  const auto file = identity_of(*path);
  if (file) {
    if (auto cached = cache.map_of(*file)) return std::move(*cached);
  }
  if (file && !file->present) {
    cache.remember({}, *file);
    return {};
  }
  // Read under the lock: a file that does not open under the key is removed, and only the holder of the
  // lock knows that the key has not just been replaced together with the file.
  auto lock = FolderLock::acquire(path->parent_path());
  if (!lock) return {};
  auto key = key_under(path->parent_path(), *lock);
  if (!key) return {};  // the store cannot be read now; a later call tries again
  auto stored = read_stored(*path, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!stored) return {};
  cache.remember(stored->map, stored->file);
  return std::move(stored->map);
}

Result<void> persist_secrets(SecretsCache& cache, const SecretMap& map) {
  return change(cache, [&map](SecretMap& stored) {
    stored = map;
    return true;
  });
}

std::optional<std::string> secret_get(SecretsCache& cache, std::string_view name) {
  const SecretMap map = load_secrets(cache);
  const auto it = map.find(std::string(name));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

Result<void> secret_set(SecretsCache& cache, std::string_view name, std::string_view value) {
  // Written even when nothing changes.
  return change(cache, [&](SecretMap& map) {
    if (value.empty())
      map.erase(std::string(name));
    else
      map.insert_or_assign(std::string(name), std::string(value));
    return true;
  });
}

Result<void> secret_delete(SecretsCache& cache, std::string_view name) {
  return change(cache, [&](SecretMap& map) { return map.erase(std::string(name)) > 0; });
}

Result<void> drop_store_key(SecretsCache& cache, const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  const fs::path path = dir / kSecretsFileName;
  const auto provider = lkgc::new_key_provider(dir);
  auto lock = FolderLock::acquire(dir);
  if (!lock) return tl::unexpected(lkgc::key_io_error(lock.error().message()));

  // The entries to keep: read under the old key, or, when that key cannot be read now (a locked keyring, a
  // key-encryption key that is not there), the cache's copy of that very file. Secrets that can be neither
  // read nor taken from that copy keep their key: the wipe then fails and changes nothing, so that the key can
  // open them again once it is readable.
  std::optional<SecretMap> keep;
  if (auto old_key = provider.load_or_create_key(lock->held())) {
    auto stored = read_stored(path, *old_key);
    OPENSSL_cleanse(old_key->data(), old_key->size());
    if (!stored) return tl::unexpected(lkgc::key_io_error(stored.error().message()));
    if (stored->file.present) keep = std::move(stored->map);
  } else {
    const auto file = identity_of(path);
    if (!file) return tl::unexpected(lkgc::key_io_error("secrets.bin cannot be read"));
    if (file->present) keep = cache.map_of(*file);
    // A key that unprotects to the wrong length never opened anything: what it sealed is lost either way.
    if (file->present && !keep && old_key.error().kind() != lkgc::KeyErrorKind::WrongLength)
      return fail(old_key.error().message() +
                  " (the store key seals saved secrets that cannot be read now: nothing was wiped)");
  }

  if (!keep || keep->empty()) {
    if (auto deleted = provider.delete_key(lock->held()); !deleted) return fail(deleted.error().message());
    return {};
  }
  auto key = provider.replace_key(lock->held());
  if (!key) return fail(key.error().message());
  auto written = write_stored(path, *keep, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!written) return tl::unexpected(lkgc::key_io_error(written.error().message()));
  if (const auto file = identity_of(path)) cache.remember(std::move(*keep), *file);
  return {};
}

}  // namespace orla::secrets
