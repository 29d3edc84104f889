#pragma once
// The encrypted secrets store: a small map of named texts kept in "secrets.bin" in the per-user data folder,
// sealed under the same store key as the last-known-good store, and cached in memory for as long as the
// file is the one that was read.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lkgc/crypto.h"
#include "util/error.h"

namespace orla::secrets {

inline constexpr std::string_view kSecretsFileName = "secrets.bin";

// Entries in the byte order of their names.
using SecretMap = std::map<std::string, std::string>;

// The store key (created when there is none). Errors: "no data dir", "mkdir: ...", "secret key: ...".
[[nodiscard]] Result<lkgc::StoreKey> secrets_key();

// The full path of "secrets.bin"; none without a data folder.
[[nodiscard]] std::optional<std::filesystem::path> secrets_path();

// A copy of the whole map; never fails: a store that cannot be read now (its key, say) reads empty, and is
// read again by the next call.
[[nodiscard]] SecretMap load_secrets();

// Makes `map` the file (an empty map removes it). Errors: "no data dir", "mkdir: ...", "lock: ...",
// "secret key: ...", "read: ...", "encode: ...", "write: ...", "remove: ...".
[[nodiscard]] Result<void> persist_secrets(const SecretMap& map);

[[nodiscard]] std::optional<std::string> secret_get(std::string_view name);
// An empty value removes the name. Every change reads the file afresh under the data folder's lock, so
// changes of several processes do not lose one another; one that cannot read the store writes nothing.
[[nodiscard]] Result<void> secret_set(std::string_view name, std::string_view value);
[[nodiscard]] Result<void> secret_delete(std::string_view name);

// The wiping of local data: the store key in `dir` goes, and so does everything sealed under it, except the
// secrets, which are sealed again under a new key (the key file is then replaced, not removed). Errors are
// the key's display texts ("io: ...", "os secure storage: ..."). A key that cannot be read now while it seals
// secrets this process holds no copy of is kept, and so is everything else: the call fails.
[[nodiscard]] Result<void> drop_store_key(const std::filesystem::path& dir);

#ifdef ORLA_TEST_HOOKS
// The cache is one per process, reached by free commands without an owner passed in: a test starts it over
// as a new process would.
// Forgets the cache, as a new process would start.
void reset_secrets_cache_for_test();
#endif

}  // namespace orla::secrets
