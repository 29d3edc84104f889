#pragma once
// The per-user store key: 32 random bytes kept in "lkgc.key" in the data folder, protected for the current
// user by the platform's key protection (platform/key_protection.h) under the store's fixed label.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lkgc/crypto.h"
#include "platform/private_files.h"
#include "util/error.h"

namespace orla::lkgc {

inline constexpr std::string_view kKeyFileName = "lkgc.key";

// Binds a protected store key to this application: a blob protected with another label does not unprotect.
// Changing it makes every existing key file unreadable.
inline constexpr std::string_view kKeyProtectionLabel = "orlaWarden-lkgc-key-v1";
static_assert(kKeyProtectionLabel.size() == 22);

// Why the key is not at hand. The message reads "io: <the file system's text>", "os secure storage: <the
// protection's text>" or "stored key has wrong length <n>".
enum class KeyErrorKind { Io, SecureStorage, WrongLength };

// The error of a key file that cannot be read or written.
[[nodiscard]] KindedError<KeyErrorKind> key_io_error(std::string_view text);

class KeyProvider {
 public:
  // Touches no file.
  explicit KeyProvider(const std::filesystem::path& folder) : folder_(folder), path_(folder / kKeyFileName) {}

  // Reads and unprotects the key, or makes, protects and stores a new one when there is no key file. Key
  // creation is serialised across threads and processes, and the file appears complete or not at all.
  [[nodiscard]] KindedResult<StoreKey, KeyErrorKind> load_or_create_key() const;

  // Removes the key file; a missing file counts as removed.
  [[nodiscard]] KindedResult<void, KeyErrorKind> delete_key() const;

  // The same for a caller that holds the folder's lock already (a change of the key together with what it
  // seals is then one step for every other thread and process): they do not take it again.
  [[nodiscard]] KindedResult<StoreKey, KeyErrorKind> load_or_create_key(const platform::DirLock& held) const;
  [[nodiscard]] KindedResult<void, KeyErrorKind> delete_key(const platform::DirLock& held) const;
  // A new key in place of the current one (or of none); the key file is replaced in one rename.
  [[nodiscard]] KindedResult<StoreKey, KeyErrorKind> replace_key(const platform::DirLock& held) const;

  // The name of the key protection in use: "linux-secret-service" or "linux-keyfile".
  [[nodiscard]] std::string_view key_backend_name() const;

  [[nodiscard]] const std::filesystem::path& key_path() const { return path_; }

 private:
  [[nodiscard]] KindedResult<std::string, KeyErrorKind> protect_key(const StoreKey& key) const;
  [[nodiscard]] KindedResult<StoreKey, KeyErrorKind> unprotect_key(std::string_view protected_bytes) const;

  std::filesystem::path folder_;
  std::filesystem::path path_;
};

[[nodiscard]] inline KeyProvider new_key_provider(const std::filesystem::path& folder) { return KeyProvider(folder); }

}  // namespace orla::lkgc
