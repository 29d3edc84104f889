#pragma once
// Files that matter: written to a temporary file beside the target, flushed to disk, then renamed over it,
// so a reader sees the old content or the new, never a torn write.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.h"

namespace orla::files {

inline constexpr std::filesystem::perms kPrivate =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

struct WriteOptions {
  // Permission bits of the new file: the user's data is 0600, like secrets.
  std::filesystem::perms mode = kPrivate;
  // The temporary file's name (opened without following a link); default: a fresh name beside the target,
  // the target's name followed by a dot and six random characters, created exclusively.
  std::optional<std::filesystem::path> temp_path;
};

// Options of a secret file (mode 0600, default temporary name).
inline const WriteOptions kPrivateFile{kPrivate, std::nullopt};

// Creates `folder` and its missing ancestors, each new one 0700 (folders that exist are left as they are).
[[nodiscard]] std::error_code create_private_folders(const std::filesystem::path& folder);

// Narrows a folder of the user's data that may have been made wider (by an older version, or by a library
// that follows the umask): `folder` and every folder below it to 0700, every file to 0600. Only what this user
// owns is changed; links are not followed. A missing folder is no error; the first failure is returned.
[[nodiscard]] std::error_code tighten_private_tree(const std::filesystem::path& folder);

// Writes `bytes` to `path` through a temporary file, fsync and rename; creates missing parent folders (0700).
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                        const WriteOptions& options = {});

// Writes in place (no temporary file): a crash or a full disk in the middle leaves a torn or empty file, so
// nothing the program reads back is written this way.
[[nodiscard]] Result<void> write_in_place(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file, or none when there is none or it cannot be read.
[[nodiscard]] std::optional<std::string> read(const std::filesystem::path& path);

// Which file a path names at this moment. Every atomic write replaces the file by a rename, so a write by
// another process shows as another inode (and times); `present` is false for a missing file.
struct FileIdentity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// None when the file's state cannot be told (an error other than its absence).
[[nodiscard]] std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Removes a file; a missing file is no error, a folder in its place is one.
[[nodiscard]] Result<void> remove_if_exists(const std::filesystem::path& path);

}  // namespace orla::files
