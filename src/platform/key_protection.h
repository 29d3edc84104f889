#pragma once
// Protection of small secrets (the store key) for the current user: protect() turns bytes into a blob that
// only this user, with the same label, can turn back with unprotect(). No user interface is ever shown.
//
// Backends: the Secret Service (libsecret) when the session offers an unlocked default keyring, else a
// per-user key-encryption key in a 0600 file outside the data folder ($XDG_CONFIG_HOME/orlaWarden, by
// default ~/.config/orlaWarden). Either way the backend holds a 32-byte key-encryption key and the blob is
// AES-256-GCM under it, with the label as associated data; the blob names the backend that made it, so a
// blob stays readable when the session later offers a different backend.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace orla::platform {

enum class KeyBackend { SecretService, KeyFile };

// "linux-secret-service" or "linux-keyfile".
[[nodiscard]] std::string_view key_backend_name(KeyBackend backend);

// The backend new blobs are protected with in this session (decided once per process).
[[nodiscard]] KeyBackend current_key_backend();

// Errors are neutral texts beginning "protect: " or "unprotect: ".
[[nodiscard]] Result<std::string> protect_for_user(std::string_view data, std::string_view label);
[[nodiscard]] Result<std::string> unprotect_for_user(std::string_view blob, std::string_view label);

#ifdef ORLA_TEST_HOOKS
// The backend is chosen from the desktop session, which a test cannot change: it picks one instead.
// Forces a backend (none: decide from the session again). A child process of a test build also honours the
// environment variable ORLA_TEST_KEY_BACKEND ("keyfile" or "secret-service").
void force_key_backend_for_test(std::optional<KeyBackend> backend);
#endif

}  // namespace orla::platform
