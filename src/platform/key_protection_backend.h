#pragma once
// The backends behind platform/key_protection.h: each keeps one 32-byte key-encryption key for the user.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"

namespace orla::platform::detail {

using Kek = std::array<unsigned char, 32>;

// True when the session bus has a running Secret Service whose default collection exists and is unlocked
// (using it then needs no prompt). Never starts a service or a bus.
[[nodiscard]] bool secret_service_offered();

// The user's folder for key protection ($XDG_CONFIG_HOME/orlaWarden, by default ~/.config/orlaWarden), created
// private (0700); none when the user has no home. Its folder lock serialises key-encryption key creation
// across the user's processes, whichever backend keeps the key.
[[nodiscard]] Result<std::filesystem::path> key_protection_folder();

// The key-encryption key of a backend. get_or_create makes one when there is none; get never does.
[[nodiscard]] Result<Kek> secret_service_get(bool create);
[[nodiscard]] Result<Kek> keyfile_get(bool create);

}  // namespace orla::platform::detail
