/*
 * Creates, reads, replaces and deletes the file that holds the store key, which is written only in
 * the form protect_for_user returns. The overloads without a lock argument take the process mutex,
 * then the folder lock, and hand over to the overload that expects the lock to be held. An
 * existing key is read without either lock. Failures carry a kind that separates file errors,
 * secure storage errors and a key of the wrong length.
 */
#include "lkgc/key_provider.h"

#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "platform/key_protection.h"
#include "platform/private_files.h"
#include "util/files.h"

namespace orla::lkgc {
namespace {

// Serialises creation and deletion of the key among this process's threads; the folder lock does the same
// among processes. Always taken before the folder lock, never while holding it.
std::mutex g_key_mutex;

using KeyError = KindedError<KeyErrorKind>;

KeyError io_error(const std::error_code& ec) { return key_io_error(ec.message()); }

}  // namespace

KindedError<KeyErrorKind> key_io_error(std::string_view text) {
  return KeyError(KeyErrorKind::Io, fmt::format("io: {}", text));
}

KindedResult<std::string, KeyErrorKind> KeyProvider::protect_key(const StoreKey& key) const {
  auto sealed = platform::protect_for_user(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                           kKeyProtectionLabel);
  if (!sealed) return fail(KeyErrorKind::SecureStorage, fmt::format("os secure storage: {}", sealed.error().message()));
  return std::move(*sealed);
}

KindedResult<StoreKey, KeyErrorKind> KeyProvider::unprotect_key(std::string_view protected_bytes) const {
  auto plain = platform::unprotect_for_user(protected_bytes, kKeyProtectionLabel);
  if (!plain) return fail(KeyErrorKind::SecureStorage, fmt::format("os secure storage: {}", plain.error().message()));
  // Checked before the copy below, which reads exactly kKeySize bytes from the buffer.
  if (plain->size() != kKeySize) {
    const std::size_t length = plain->size();
    // Wipes the key material before the string releases its memory; unlike a plain memset, this
    // call is not optimised away.
    OPENSSL_cleanse(plain->data(), plain->size());
    return fail(KeyErrorKind::WrongLength, fmt::format("stored key has wrong length {}", length));
  }
  StoreKey key{};
  std::memcpy(key.data(), plain->data(), key.size());
  OPENSSL_cleanse(plain->data(), plain->size());
  return key;
}

KindedResult<StoreKey, KeyErrorKind> KeyProvider::load_or_create_key() const {
  // The usual case, a key that already exists, ends here without waiting for a lock.
  auto existing = platform::read_whole_file(path_);
  if (existing) return unprotect_key(*existing);
  // Only a missing file leads on to creation. Any other read error, such as denied permission, is
  // returned, because a new key could not open what was sealed under the existing one.
  if (existing.error() != std::errc::no_such_file_or_directory) return tl::unexpected(io_error(existing.error()));

  // The folder has to exist before its lock is taken.
  if (const auto ec = files::create_private_folders(folder_)) return tl::unexpected(io_error(ec));

  std::lock_guard guard(g_key_mutex);
  auto lock = platform::DirLock::acquire(folder_);
  if (!lock) return tl::unexpected(key_io_error(lock.error().message()));
  return load_or_create_key(*lock);
}

// The unnamed lock parameter makes the caller show that it holds the folder lock; taking it again
// here is not needed.
KindedResult<StoreKey, KeyErrorKind> KeyProvider::load_or_create_key(const platform::DirLock&) const {
  // Another creator may have won while this one waited for the lock: use its key.
  auto existing = platform::read_whole_file(path_);
  if (existing) return unprotect_key(*existing);
  if (existing.error() != std::errc::no_such_file_or_directory) return tl::unexpected(io_error(existing.error()));

  StoreKey key = crypto::random_key();
  // Protection comes before the file is created, so a failure here leaves no key file behind.
  auto sealed = protect_key(key);
  if (!sealed) return tl::unexpected(sealed.error());
  auto created = platform::create_private_file_exclusive(path_, *sealed);
  if (!created) return tl::unexpected(key_io_error(created.error().message()));
  // The file appeared after the read above. The key made here is wiped and the stored one used, so
  // that everyone ends up with the same key.
  if (*created == platform::CreateOutcome::AlreadyExists) {
    OPENSSL_cleanse(key.data(), key.size());
    existing = platform::read_whole_file(path_);
    if (!existing) return tl::unexpected(io_error(existing.error()));
    return unprotect_key(*existing);
  }
  return key;
}

// Overwrites the stored key without reading it; blobs sealed under the former key no longer open.
// The new key is returned only after it has been written, so a caller does not seal data under a
// key that was not stored.
KindedResult<StoreKey, KeyErrorKind> KeyProvider::replace_key(const platform::DirLock&) const {
  StoreKey key = crypto::random_key();
  auto sealed = protect_key(key);
  if (!sealed) return tl::unexpected(sealed.error());
  if (auto written = files::write_atomic(path_, *sealed, files::kPrivateFile); !written) {
    OPENSSL_cleanse(key.data(), key.size());
    return tl::unexpected(key_io_error(written.error().chain()));
  }
  return key;
}

KindedResult<void, KeyErrorKind> KeyProvider::delete_key() const {
  std::error_code ec;
  if (!std::filesystem::exists(folder_, ec)) return {};  // no folder, no key
  // Mutex first, folder lock second, the same order as in load_or_create_key; the reverse order in
  // one of them could deadlock.
  std::lock_guard guard(g_key_mutex);
  auto lock = platform::DirLock::acquire(folder_);
  if (!lock) return tl::unexpected(key_io_error(lock.error().message()));
  return delete_key(*lock);
}

KindedResult<void, KeyErrorKind> KeyProvider::delete_key(const platform::DirLock&) const {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  // A file that is already gone counts as deleted, so repeating the call succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) return tl::unexpected(io_error(ec));
  return {};
}

std::string_view KeyProvider::key_backend_name() const {
  return platform::key_backend_name(platform::current_key_backend());
}

}  // namespace orla::lkgc
