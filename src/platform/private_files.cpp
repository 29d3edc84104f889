/*
 * Locks folders and creates, checks and reads private files through raw descriptors, so that
 * permission bits, flushing and link handling are explicit. New key content is written under a
 * temporary name, flushed and then linked into place, while the folder and file checks open their
 * target first and examine it through the open descriptor. Failures travel as results, with errno
 * saved before cleanup calls can overwrite it.
 */
#include "platform/private_files.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orla::platform {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

#ifdef ORLA_TEST_HOOKS
std::atomic<void (*)(const std::filesystem::path&)> g_before_publish{nullptr};
#endif

// write may take fewer bytes than asked, so the loop drops what was written and goes on: 32 bytes
// with 20 taken leaves 12. A return of 0 becomes EIO, as retrying it could loop forever.
bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes the folder entry that link made, since fsync on the file does not cover its name. Best
// effort: a failure here is not reported.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<DirLock> DirLock::acquire(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  // Waits without a time limit. The lock belongs to this one open of the folder, so a thread that
  // already holds a DirLock on it and acquires a second one blocks itself.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  return DirLock(fd);
}

// -1 marks the source as empty, so that its destructor does not close the descriptor and drop the
// lock.
DirLock::DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

Result<CreateOutcome> create_private_file_exclusive(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp = path;
  // Beside the target because link cannot cross file systems. The name differs per process, not
  // per thread: threads creating the same path must take turns, as keyfile_get does with its
  // mutex.
  temp += "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_text(errno));
  int err = 0;
  // A temporary file left by an earlier run may carry other permission bits.
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, bytes, err) || ::fsync(fd) != 0) {
    // Only write_all sets err; 0 means fchmod or fsync failed and errno still holds the reason.
    if (err == 0) err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(errno_text(err));
  }
  if (::close(fd) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return fail(errno_text(err));
  }
#ifdef ORLA_TEST_HOOKS
  if (auto hook = g_before_publish.load()) hook(temp);
#endif
  // link() publishes the complete file and fails when the target exists: the first creator wins.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    if (err == EEXIST) return CreateOutcome::AlreadyExists;
    return fail(errno_text(err));
  }
  ::unlink(temp.c_str());
  sync_folder(path.parent_path());
  return CreateOutcome::Created;
}

namespace {

// Checks an opened file or folder: of the kind `is_kind` accepts, owned by the effective user; then narrows its
// mode to `mode`.
Result<void> check_owned(int fd, bool (*is_kind)(mode_t), std::string_view kind, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  if (!is_kind(st.st_mode)) return fail(fmt::format("不是{}", kind));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("属于另一个用户 (uid {})", st.st_uid));
  // 07777 takes in the setuid, setgid and sticky bits, so 01700 is also reset to 0700.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return fail(errno_text(errno));
  return {};
}

bool is_folder(mode_t mode) { return S_ISDIR(mode); }
bool is_regular(mode_t mode) { return S_ISREG(mode); }

}  // namespace

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  // O_NOFOLLOW: a link planted under the folder's name is refused, never followed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(err == ENOTDIR || err == ELOOP ? std::string("不是文件夹") : errno_text(err));
  }
  auto checked = check_owned(fd, is_folder, "文件夹", 0700);
  ::close(fd);
  return checked;
}

Result<void> ensure_private_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the caller up.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;  // a link, a folder, or a FIFO without a reader
    return fail(err == ELOOP || err == EISDIR || err == ENXIO ? std::string("不是普通文件") : errno_text(err));
  }
  // A FIFO that has a reader opens without error and is turned away by is_regular here instead.
  auto checked = check_owned(fd, is_regular, "普通文件", 0600);
  ::close(fd);
  return checked;
}

tl::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // generic_category lets callers compare with std::errc, as read_kek does to tell a missing file
  // from other failures.
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return tl::unexpected(std::error_code(err, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

#ifdef ORLA_TEST_HOOKS
void set_before_publish_hook_for_test(void (*hook)(const std::filesystem::path& temp)) { g_before_publish = hook; }
#endif

}  // namespace orla::platform
