#pragma once
// Files that matter: written to a temporary file beside the target, flushed to disk, then renamed over it,
// so a reader sees the old content or the new, never a torn write.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace orla::files {

inline constexpr std::filesystem::perms kPrivate =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

struct WriteOptions {
  // Permission bits of the new file; secrets use 0600.
  std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  // The temporary file's name (opened without following a link); default: a fresh name beside the target,
  // the target's name followed by a dot and six random characters, created exclusively.
  std::optional<std::filesystem::path> temp_path;
};

// Options of a secret file (mode 0600, default temporary name).
inline const WriteOptions kPrivateFile{kPrivate, std::nullopt};

// Writes `bytes` to `path` through a temporary file, fsync and rename; creates missing parent folders.
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                        const WriteOptions& options = {});

// Writes in place (no temporary file), as the control-plane client's small cache files are written.
[[nodiscard]] Result<void> write_in_place(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file, or none when there is none or it cannot be read.
[[nodiscard]] std::optional<std::string> read(const std::filesystem::path& path);

// Removes a file; a missing file is no error, a folder in its place is one.
[[nodiscard]] Result<void> remove_if_exists(const std::filesystem::path& path);

}  // namespace orla::files
