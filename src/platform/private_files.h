#pragma once
// Small helpers for files that hold keys or other private data: a folder lock shared by every process of the
// user, the exclusive, crash-safe creation of a private file, and a private folder (and file) inside a folder
// that other users can write to.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "util/error.h"

namespace orla::platform {

// An exclusive advisory lock (flock) on a folder, held until the object is destroyed. Two processes (or two
// threads with their own DirLock) that lock the same folder run one after the other.
class DirLock {
 public:
  [[nodiscard]] static Result<DirLock> acquire(const std::filesystem::path& folder);
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&&) = delete;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

enum class CreateOutcome { Created, AlreadyExists };

// Creates `path` with `bytes` and mode 0600 only when it does not exist yet: the bytes go to a temporary
// file beside it, are flushed to the disk and then linked to `path`, which fails when `path` exists. A
// reader therefore finds no file or the whole file, never a part. The folder must exist. Errors are the
// system's texts.
[[nodiscard]] Result<CreateOutcome> create_private_file_exclusive(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// Makes `folder` a private folder of the effective user: created with mode 0700 when missing (its parent must
// exist); an existing one must be a real folder (not a link) owned by this user, and is narrowed to 0700. In a
// folder every user can write to (sticky, like /tmp) nobody else can then read, replace or add anything in it.
// Errors are texts for the user.
[[nodiscard]] Result<void> ensure_private_folder(const std::filesystem::path& folder);

// Makes `path` a private file of the effective user, created empty when missing: a regular file (a link is not
// followed) owned by this user, narrowed to 0600. Its content is left as it is.
[[nodiscard]] Result<void> ensure_private_file(const std::filesystem::path& path);

// Reads a whole file. An error carries the system error (ENOENT when the file does not exist).
[[nodiscard]] tl::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

#ifdef ORLA_TEST_HOOKS
// A hook, not an option: the crash it stands for happens inside a write no caller should configure.
// Called after the temporary file of create_private_file_exclusive is complete and flushed, before it is
// published; a test may end the process here to stand for a crash.
void set_before_publish_hook_for_test(void (*hook)(const std::filesystem::path& temp));
#endif

}  // namespace orla::platform
