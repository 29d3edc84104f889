#pragma once
// The encrypted secrets store: a small map of named texts kept in "secrets.bin" in the per-user data folder,
// sealed under the same store key as the last-known-good store, cached in memory after the first read.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lkgc/src/crypto.h"

namespace orla::secrets {

inline constexpr std::string_view kSecretsFileName = "secrets.bin";

// Entries in the byte order of their names.
using SecretMap = std::map<std::string, std::string>;

// The store key (created when there is none). Errors: "no data dir", "mkdir: ...", "secret key: ...".
[[nodiscard]] tl::expected<lkgc::StoreKey, std::string> secrets_key();

// The full path of "secrets.bin"; none without a data folder.
[[nodiscard]] std::optional<std::filesystem::path> secrets_path();

// A copy of the whole map; never fails (every problem reads as an empty map).
[[nodiscard]] SecretMap load_secrets();

// Makes `map` the cache and the file (an empty map removes the file). Errors: "no data dir", "secret key: ...",
// "encode: ...", "write: ...", "remove: ...".
[[nodiscard]] tl::expected<void, std::string> persist_secrets(const SecretMap& map);

[[nodiscard]] std::optional<std::string> secret_get(std::string_view name);
// An empty value removes the name.
[[nodiscard]] tl::expected<void, std::string> secret_set(std::string_view name, std::string_view value);
[[nodiscard]] tl::expected<void, std::string> secret_delete(std::string_view name);

#ifdef ORLA_TEST_HOOKS
// Forgets the cache, as a new process would start.
void reset_secrets_cache_for_test();
#endif

}  // namespace orla::secrets
