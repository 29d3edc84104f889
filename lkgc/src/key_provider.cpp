/*
 * Keeps the store's key in a file, wrapped by the platform's per-user protection, and makes it on
 * first demand. Loading tries the file without locks; only when it is absent does creation take
 * the process mutex, then the folder lock, and look again. Whatever bytes are found go through
 * unprotect_key, which checks their length before they become a key. Failures come back as
 * KeyError values whose kind tells file trouble, protection trouble and a wrong length apart.
 */
#include "lkgc/src/key_provider.h"

#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "platform/key_protection.h"
#include "platform/private_files.h"

namespace orla::lkgc {
namespace {

// Serialises creation and deletion of the key among this process's threads; the folder lock does the same
// among processes.
std::mutex g_key_mutex;

KeyError io_error(const std::error_code& ec) { return KeyError{KeyError::Kind::Io, ec.message()}; }
KeyError io_error(std::string text) { return KeyError{KeyError::Kind::Io, std::move(text)}; }

}  // namespace

std::string KeyError::display() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io: {}", text);
    case Kind::SecureStorage:
      return fmt::format("os secure storage: {}", text);
    case Kind::WrongLength:
      return fmt::format("stored key has wrong length {}", length);
  }
  // Reached only if kind holds a value outside the three cases.
  return {};
}

tl::expected<StoreKey, KeyError> KeyProvider::unprotect_key(std::string_view protected_bytes) const {
  auto plain = platform::unprotect_for_user(protected_bytes, kKeyProtectionLabel);
  if (!plain) return tl::unexpected(KeyError{KeyError::Kind::SecureStorage, plain.error()});
  // The copy below reads a full key's worth of bytes, so a shorter plaintext must be turned away
  // first. The length is saved before the wipe for use in the error.
  if (plain->size() != kKeySize) {
    const std::size_t length = plain->size();
    OPENSSL_cleanse(plain->data(), plain->size());
    return tl::unexpected(KeyError{KeyError::Kind::WrongLength, {}, length});
  }
  StoreKey key{};
  std::memcpy(key.data(), plain->data(), key.size());
  // The plaintext buffer is wiped on both paths; OPENSSL_cleanse is used because a plain memset
  // before destruction may be optimised away.
  OPENSSL_cleanse(plain->data(), plain->size());
  return key;
}

tl::expected<StoreKey, KeyError> KeyProvider::load_or_create_key() const {
  auto existing = platform::read_whole_file(path_);
  if (existing) return unprotect_key(*existing);
  // Only a missing file leads on to creation. Any other failure, such as denied permission, is
  // returned, since a key may well exist there.
  if (existing.error() != std::errc::no_such_file_or_directory) return tl::unexpected(io_error(existing.error()));

  std::error_code ec;
  // The folder has to exist before the lock on it can be taken; one that is already there is no
  // error.
  std::filesystem::create_directories(folder_, ec);
  if (ec) return tl::unexpected(io_error(ec));

  std::lock_guard guard(g_key_mutex);
  auto lock = platform::DirLock::acquire(folder_);
  if (!lock) return tl::unexpected(io_error(lock.error()));
  // Another creator may have won while this one waited: use its key.
  existing = platform::read_whole_file(path_);
  if (existing) return unprotect_key(*existing);
  if (existing.error() != std::errc::no_such_file_or_directory) return tl::unexpected(io_error(existing.error()));

  StoreKey key = crypto::random_key();
  auto sealed = platform::protect_for_user(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                           kKeyProtectionLabel);
  // Nothing has been written yet at this point, so a failed protection leaves no key file behind.
  if (!sealed) return tl::unexpected(KeyError{KeyError::Kind::SecureStorage, sealed.error()});
  auto created = platform::create_private_file_exclusive(path_, *sealed);
  if (!created) return tl::unexpected(io_error(created.error()));
  // Creation is exclusive and never replaces a file that appeared meanwhile. The key generated
  // here is then dropped in favour of the stored one, so that both creators end up with the same
  // key.
  if (*created == platform::CreateOutcome::AlreadyExists) {
    existing = platform::read_whole_file(path_);
    if (!existing) return tl::unexpected(io_error(existing.error()));
    return unprotect_key(*existing);
  }
  return key;
}

tl::expected<void, KeyError> KeyProvider::delete_key() const {
  std::lock_guard guard(g_key_mutex);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  // Deleting a key that is not there counts as success, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) return tl::unexpected(io_error(ec));
  return {};
}

std::string_view KeyProvider::key_backend_name() const {
  return platform::key_backend_name(platform::current_key_backend());
}

}  // namespace orla::lkgc
