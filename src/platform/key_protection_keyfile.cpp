// Key protection without a keyring: the user's key-encryption key lives in a 0600 file in the user's
// configuration folder, outside the data folder, so that a copy of the data folder alone opens nothing.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/key_protection_backend.h"
#include "platform/private_files.h"

namespace orla::platform::detail {
namespace {

constexpr const char* kFolderName = "orlaWarden";
constexpr const char* kFileName = "key-protection.key";

std::mutex g_create_mutex;

// Takes the first absolute path among XDG_CONFIG_HOME, HOME and the passwd entry of the effective
// user; an unset, empty or relative value is passed over. With XDG_CONFIG_HOME=cfg and
// HOME=/home/u the result is /home/u/.config. Changing this order would look for an existing key
// in another folder.
std::optional<std::filesystem::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".config";
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    return std::filesystem::path(pw->pw_dir) / ".config";
  return std::nullopt;
}

Result<Kek> read_kek(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return fail("key-encryption key not found");
    return fail("key-encryption key: " + bytes.error().message());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    return fail("key-encryption key belongs to another user");
  Kek kek{};
  // The file holds the raw key bytes and nothing else, so 33 bytes, a key plus a newline, are
  // refused just as 31 are. The copy below relies on this check.
  if (bytes->size() != kek.size()) return fail("key-encryption key has wrong length " + std::to_string(bytes->size()));
  std::memcpy(kek.data(), bytes->data(), kek.size());
  return kek;
}

}  // namespace

Result<std::filesystem::path> key_protection_folder() {
  const auto home = config_home();
  if (!home) return fail("no configuration folder for the key-encryption key");
  const auto folder = *home / kFolderName;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("key-encryption key folder: " + ec.message());
    // create_directories leaves the mode to the umask, so a folder made here is narrowed to 0700;
    // one that already existed keeps its mode.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  return folder;
}

Result<Kek> keyfile_get(bool create) {
  const auto home = config_home();
  if (!home) return fail("no configuration folder for the key-encryption key");
  const auto path = *home / kFolderName / kFileName;
  auto kek = read_kek(path);
  // Only an absent file leads to creation. One that exists but cannot be used returns its error,
  // because a new key in its place would leave the blobs made under the old one unreadable.
  if (kek || !create || std::filesystem::exists(path)) return kek;

  const auto folder = key_protection_folder();
  if (!folder) return tl::unexpected(folder.error());
  // One creator at a time, in this process and across the user's processes; a loser reads the winner's key.
  std::lock_guard guard(g_create_mutex);
  auto lock = DirLock::acquire(*folder);
  if (!lock) return fail("key-encryption key folder: " + lock.error().message());
  // Another creator may have finished between the first look and the lock, so look again before
  // making a key.
  if (std::filesystem::exists(path)) return read_kek(path);
  Kek fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return fail("secure random source failed");
  auto created =
      create_private_file_exclusive(path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
  if (!created) return fail("key-encryption key: " + created.error().message());
  // Return the key on disk, not the fresh one, which no later call could find.
  if (*created == CreateOutcome::AlreadyExists) return read_kek(path);
  return fresh;
}

}  // namespace orla::platform::detail
