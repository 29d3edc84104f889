/*
 * Interposes four C library calls so that one chosen call can be made to fail. Each wrapper looks
 * up the next definition once, turns its descriptor or target name into a path, and asks
 * should_fail whether to return -1 or pass the call on. Arming, disarming and the wrappers share
 * one mutex-guarded record, with an atomic flag in front that keeps unarmed calls cheap.
 */
#include "faults/failing_io.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

namespace orla::faults {
namespace {

struct Armed {
  std::mutex mutex;
  bool on = false;
  IoCall call = IoCall::Write;
  // Matching calls left, counting the one that fails.
  int remaining = 0;
  int err = 0;
  std::string folder;  // with a trailing slash
  bool delivered = false;
};

Armed& armed() {
  static Armed a;
  return a;
}

// A fast check first: nothing armed, nothing to look up.
std::atomic<bool> g_any{false};

// RTLD_NEXT skips this executable's own definition; a plain call by name would recurse into the
// wrapper.
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The folder's trailing slash keeps "/t/ab/x" from matching "/t/a/".
bool inside(const std::string& path, const std::string& folder) { return path.compare(0, folder.size(), folder) == 0; }

// Restores errno, since readlink may change it on a call that is then passed on.
std::string path_of_fd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const int saved = errno;
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  errno = saved;
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// True when this call is the one to fail (errno is then set).
bool should_fail(IoCall call, const std::string& path) {
  if (!g_any.load(std::memory_order_relaxed)) return false;
  auto& a = armed();
  std::lock_guard lock(a.mutex);
  if (!a.on || a.call != call || !inside(path, a.folder)) return false;
  // With nth 2, the first match leaves 1 and passes; the second reaches 0 and fails.
  if (--a.remaining > 0) return false;
  a.on = false;
  g_any = false;
  a.delivered = true;
  errno = a.err;
  return true;
}

bool should_fail_fd(IoCall call, int fd) {
  if (!g_any.load(std::memory_order_relaxed)) return false;
  return should_fail(call, path_of_fd(fd));
}

std::string absolute(const char* path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  return ec ? std::string(path) : p.lexically_normal().string();
}

}  // namespace

void arm_io_failure(IoCall call, int nth, int err, const std::filesystem::path& folder) {
  auto& a = armed();
  std::lock_guard lock(a.mutex);
  a.on = true;
  a.call = call;
  a.remaining = nth;
  a.err = err;
  // Links under /proc/self/fd give resolved paths, so the folder must be resolved too for the
  // prefix to match.
  a.folder = std::filesystem::weakly_canonical(folder).string() + "/";
  a.delivered = false;
  g_any = true;
}

// Leaves `delivered` alone, so it can still be asked after disarming.
void disarm_io_failure() {
  auto& a = armed();
  std::lock_guard lock(a.mutex);
  a.on = false;
  g_any = false;
}

bool io_failure_delivered() {
  auto& a = armed();
  std::lock_guard lock(a.mutex);
  return a.delivered;
}

}  // namespace orla::faults

using orla::faults::IoCall;

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
  static const auto next = orla::faults::real<ssize_t (*)(int, const void*, size_t)>("write");
  if (orla::faults::should_fail_fd(IoCall::Write, fd)) return -1;
  return next(fd, buf, count);
}

int fsync(int fd) {
  static const auto next = orla::faults::real<int (*)(int)>("fsync");
  if (orla::faults::should_fail_fd(IoCall::Fsync, fd)) return -1;
  return next(fd);
}

// Judged by the target name, not the source.
int rename(const char* from, const char* to) {
  static const auto next = orla::faults::real<int (*)(const char*, const char*)>("rename");
  if (orla::faults::g_any && orla::faults::should_fail(IoCall::Rename, orla::faults::absolute(to))) return -1;
  return next(from, to);
}

int link(const char* from, const char* to) {
  static const auto next = orla::faults::real<int (*)(const char*, const char*)>("link");
  if (orla::faults::g_any && orla::faults::should_fail(IoCall::Link, orla::faults::absolute(to))) return -1;
  return next(from, to);
}

}  // extern "C"
