/*
 * Wraps POSIX and std::filesystem calls into file operations that report failures as values. The
 * writers first create missing parent folders as private ones, then push all bytes through one
 * shared write loop. One writer swaps a finished temporary file into place, while the other
 * overwrites the target itself. A separate walk narrows the permissions of an existing tree to its
 * owner.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace orla::files {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so one is supplied here; callers build their error text from
      // it.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> create_parent(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  if (const auto ec = create_private_folders(path.parent_path()))
    return fail(fmt::format("create folder {}: {}", path.parent_path().string(), ec.message()));
  return {};
}

// Sets `mode` on `path` when it is this user's own file or folder of the expected kind (never through a link).
std::error_code narrow(const fs::path& path, bool folder, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
  if (st.st_uid != ::geteuid()) return {};
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return {};
  // The mask drops the file type but keeps the setuid, setgid and sticky bits: 0755 and 01700 both
  // differ from 0700 and are changed, while an exact 0700 skips the chmod.
  if ((st.st_mode & 07777) == mode) return {};
  if (::chmod(path.c_str(), mode) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace

// Recurses up to the nearest existing folder, then creates downwards: with only /a present, /a/b/c
// makes /a/b and then /a/b/c. Folders that already exist keep their mode.
std::error_code create_private_folders(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || fs::is_directory(folder, ec)) return {};
  // The root is its own parent, so this comparison ends the recursion there.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_private_folders(folder.parent_path())) return parent;
  }
  // EEXIST is accepted because another process may create the folder first; the check below still
  // rejects a non-folder of that name.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

// A failed chmod does not stop the walk, but an iteration or status error does. The first error
// met is returned.
std::error_code tighten_private_tree(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  std::error_code first = narrow(folder, true, 0700);
  std::error_code ec;
  // The folder itself is narrowed first: from then on nobody else can reach what lies below while it changes.
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The status is that of a link itself, so links match neither branch below and are left alone.
    const auto status = it->symlink_status(ec);
    if (ec) break;
    std::error_code changed;
    if (fs::is_directory(status))
      changed = narrow(it->path(), true, 0700);
    else if (fs::is_regular_file(status))
      changed = narrow(it->path(), false, 0600);
    if (changed && !first) first = changed;
  }
  if (ec && !first) first = ec;
  return first;
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
  if (auto ok = create_parent(path); !ok) return ok;
  const auto mode = static_cast<mode_t>(options.mode);
  fs::path temp;
  int fd = -1;
  if (options.temp_path) {
    temp = *options.temp_path;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  } else {
    // A fresh name, created exclusively: nothing planted under a predictable name (a link to another file)
    // is ever followed or written through.
    std::string name = path.string() + ".XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    // mkostemp fills in the X's inside the string, so the name is moved out only after the call.
    temp = std::move(name);
  }
  if (fd < 0) return fail(fmt::format("write {}: {}", temp.string(), errno_text(errno)));
  // The file may have existed with wider permissions; narrow them before any byte lands.
  const bool written = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  // Saved at once because close may overwrite errno.
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    return fail(fmt::format("write {}: {}", temp.string(), errno_text(written ? errno : write_errno)));
  }
  // Readers see either the old content or the complete new one, since the rename replaces the
  // target in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("rename {} -> {}: {}", temp.string(), path.string(), errno_text(err)));
  }
  // Make the rename itself durable.
  if (path.has_parent_path()) {
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open the folder is no error: the new content is already in place.
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

// Truncates the existing file, so its inode and mode stay, and a failure midway leaves it partial.
// The 0600 applies only when the file is created.
Result<void> write_in_place(const fs::path& path, std::string_view bytes) {
  if (auto ok = create_parent(path); !ok) return ok;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("write {}: {}", path.string(), errno_text(errno)));
  const bool written = write_all(fd, bytes);
  const int write_errno = errno;
  if (::close(fd) != 0 || !written)
    return fail(fmt::format("write {}: {}", path.string(), errno_text(written ? errno : write_errno)));
  return {};
}

std::optional<std::string> read(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // An empty file sets the fail state on the buffer, not bad on the input, and so yields an empty
  // string rather than nullopt.
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

Result<void> remove_if_exists(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, so a link to a folder passes and only the link is removed.
  if (fs::is_directory(fs::symlink_status(path, ec))) return fail(fmt::format("remove {}: is a folder", path.string()));
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(fmt::format("remove {}: {}", path.string(), ec.message()));
  return {};
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file has an identity of its own, the default one; nullopt means the file could not
    // be examined.
    if (errno == ENOENT) return FileIdentity{};
    return std::nullopt;
  }
  // Widened to 64 bits before multiplying; 2 s and 5 ns become 2000000005.
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace orla::files
