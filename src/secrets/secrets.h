#pragma once
// The encrypted secrets store: a small map of named texts kept in "secrets.bin" in the per-user data folder,
// sealed under the same store key as the last-known-good store, and cached in memory for as long as the
// file is the one that was read. Every call that reads or changes the store takes the cache it works on; the
// program keeps one per process (process_secrets_cache()), a test makes its own.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lkgc/crypto.h"
#include "util/error.h"
#include "util/files.h"

namespace orla::secrets {

inline constexpr std::string_view kSecretsFileName = "secrets.bin";

// Entries in the byte order of their names.
using SecretMap = std::map<std::string, std::string>;

// The map that "secrets.bin" held when its owner last read or wrote it, with that file's identity (another
// process's write shows as another file). Only a map that came from the file (or from its absence) is kept: a
// store that could not be read is never cached, so a later change cannot overwrite the entries it failed to
// see. The lock is held only to copy or replace the map, never across file access or key loading.
class SecretsCache {
 public:
  SecretsCache() = default;
  SecretsCache(const SecretsCache&) = delete;
  SecretsCache& operator=(const SecretsCache&) = delete;

  // A copy of the map, when it was read from (or written as) `file`.
  [[nodiscard]] std::optional<SecretMap> map_of(const files::FileIdentity& file) const;
  void remember(SecretMap map, const files::FileIdentity& file);
  void forget();

 private:
  struct Entry {
    SecretMap map;
    files::FileIdentity file;
  };
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The process's cache, made on first use and never destroyed. One per process: a wipe whose store key cannot
// be read keeps the secrets this process holds a copy of, so the wipe and the rows that read and change the
// secrets must share the one copy. The command table takes it from here and hands it to those rows; tests
// build their own.
[[nodiscard]] SecretsCache& process_secrets_cache();

// The store key (created when there is none). Errors: "no data dir", "mkdir: ...", "secret key: ...".
[[nodiscard]] Result<lkgc::StoreKey> secrets_key();

// The full path of "secrets.bin"; none without a data folder.
[[nodiscard]] std::optional<std::filesystem::path> secrets_path();

// A copy of the whole map; never fails: a store that cannot be read now (its key, say) reads empty, and is
// read again by the next call.
[[nodiscard]] SecretMap load_secrets(SecretsCache& cache);

// Makes `map` the file (an empty map removes it). Errors: "no data dir", "mkdir: ...", "lock: ...",
// "secret key: ...", "read: ...", "encode: ...", "write: ...", "remove: ...".
[[nodiscard]] Result<void> persist_secrets(SecretsCache& cache, const SecretMap& map);

[[nodiscard]] std::optional<std::string> secret_get(SecretsCache& cache, std::string_view name);
// An empty value removes the name. Every change reads the file afresh under the data folder's lock, so
// changes of several processes do not lose one another; one that cannot read the store writes nothing.
[[nodiscard]] Result<void> secret_set(SecretsCache& cache, std::string_view name, std::string_view value);
[[nodiscard]] Result<void> secret_delete(SecretsCache& cache, std::string_view name);

// The wiping of local data: the store key in `dir` goes, and so does everything sealed under it, except the
// secrets, which are sealed again under a new key (the key file is then replaced, not removed). Errors are
// the key's display texts ("io: ...", "os secure storage: ..."). A key that cannot be read now while it seals
// secrets `cache` holds no copy of is kept, and so is everything else: the call fails.
[[nodiscard]] Result<void> drop_store_key(SecretsCache& cache, const std::filesystem::path& dir);

}  // namespace orla::secrets
