#include "platform/data_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "util/files.h"
#include "util/log.h"
#include "util/settings.h"

namespace orla::platform {
namespace fs = std::filesystem;
namespace {

// Files older releases kept in the machine-wide folder, in the order they are moved.
constexpr std::array<std::string_view, 8> kLegacyFiles{
    "bootstrap.json", "clientcfg.json", "sticky.json",      "telemetry.json",
    "secrets.bin",    "lkgc.key",       "lkgc-current.bin", "lkgc-previous.bin",
};

// An environment variable that is set, non-empty and valid UTF-8; anything else counts as absent.
std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  const std::string_view s(v);
  // Validate UTF-8 (the value must be a Unicode text).
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::nullopt;
    }
    i += len;
  }
  return fs::path(s);
}

std::optional<fs::path> xdg_data_home() {
  if (auto d = env_dir("XDG_DATA_HOME")) return d;
  if (auto home = env_dir("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

// LEGACY_MIGRATION: whether this process has made the move.
struct LegacyMigration {
  std::mutex mutex;
  bool done = false;
};

LegacyMigration& legacy_migration() {
  static LegacyMigration migration;
  return migration;
}

enum class Copy { Done, Refused, Failed };

// Copies one machine-wide legacy file into the per-user folder. The file is adopted only when the current
// user owns it and nobody else could have written it: the shared folder is writable by other accounts, so a
// file planted there must not become this user's configuration, keys or secrets. The checks are made on the
// opened file itself (no symbolic link followed), so the name cannot be swapped between check and copy.
Copy copy_if_owned(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return Copy::Failed;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Copy::Failed;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(in);
    return Copy::Refused;
  }
  // The per-user copy is private, whatever the shared folder's copy allowed.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return Copy::Failed;
  }
  bool ok = true;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ok = ::fsync(out) == 0 && ok;
  ok = ::close(out) == 0 && ok;
  ::close(in);
  if (!ok) {
    ::unlink(to.c_str());
    return Copy::Failed;
  }
  return Copy::Done;
}

}  // namespace

std::optional<fs::path> user_data_dir() {
  if (auto d = env_dir("LOCALAPPDATA")) return *d / kDataFolderName;
  if (auto d = env_dir("APPDATA")) return *d / kDataFolderName;
  if (auto d = xdg_data_home()) return *d / kDataFolderName;
  return std::nullopt;
}

std::optional<fs::path> machine_data_dir() {
  if (auto d = env_dir("PROGRAMDATA")) return *d / kDataFolderName;
  return fs::path("/var/lib") / kDataFolderName;
}

std::optional<fs::path> core_data_dir() {
  if (auto d = env_dir("XDG_RUNTIME_DIR")) return *d / kDataFolderName;
  if (auto d = user_data_dir()) return *d / "core";
  return std::nullopt;
}

std::optional<fs::path> app_local_data_dir() {
  if (auto d = xdg_data_home()) return *d / ORLA_SETTING(ORLA_IDENTIFIER);
  return std::nullopt;
}

void ensure_legacy_migration() {
  auto& m = legacy_migration();
  std::lock_guard lock(m.mutex);
  if (m.done) return;
  migrate_legacy_data();
  m.done = true;
}

#ifdef ORLA_TEST_HOOKS
void forget_legacy_migration_for_test() {
  auto& m = legacy_migration();
  std::lock_guard lock(m.mutex);
  m.done = false;
}
#endif

void migrate_legacy_data() {
  const auto old_dir = machine_data_dir();
  const auto new_dir = user_data_dir();
  if (!old_dir || !new_dir) return;
  if (old_dir->lexically_normal() == new_dir->lexically_normal()) return;
  std::error_code ec;
  if (fs::equivalent(*old_dir, *new_dir, ec)) return;
  if (!fs::is_directory(*old_dir, ec)) return;

  std::vector<fs::path> copied;
  for (const auto name : kLegacyFiles) {
    const fs::path from = *old_dir / name;
    const fs::path to = *new_dir / name;
    if (!fs::is_regular_file(fs::symlink_status(from, ec))) continue;
    if (fs::exists(fs::symlink_status(to, ec))) continue;  // the per-user copy wins
    if (files::create_private_folders(*new_dir))
      return;  // nothing is removed, not even files already copied in this run
    switch (copy_if_owned(from, to)) {
      case Copy::Done:
        copied.push_back(from);
        break;
      case Copy::Refused:
        log::get("orlanet_lib::api")->warn("旧数据 {} 不属于当前用户或他人可写, 不迁移", from.string());
        break;
      case Copy::Failed:
        break;
    }
  }
  for (const auto& from : copied) {
    if (!fs::remove(from, ec) && ec)
      log::get("orlanet_lib::api")->warn("旧数据 {} 删不掉: {}", from.string(), ec.message());
  }
}

std::optional<fs::path> app_data_file_path(std::string_view name) {
  ensure_legacy_migration();
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

std::optional<fs::path> bootstrap_file_path() { return app_data_file_path("bootstrap.json"); }

}  // namespace orla::platform
