#pragma once
// The bodies of the stored-configuration commands "cmd_lkgc_status", "cmd_lkgc_config" and "cmd_lkgc_wipe".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "secrets/secrets.h"
#include "util/error.h"

namespace orla::secrets {

struct LkgcStatus {
  bool present = false;
  std::optional<std::string> slot;
  std::optional<std::int64_t> fetched_at;
  std::optional<std::int64_t> last_successful_connection_at;
  std::optional<std::int64_t> verified_at;
  std::uint64_t node_count = 0;
  std::optional<std::string> last_working_tag;
  std::optional<std::int64_t> server_verified_expiry;
  bool revoked = false;
  std::optional<std::string> client_version;
  std::optional<std::uint32_t> schema_version;
  std::optional<std::string> error;
  std::string key_backend;
};

// All thirteen members in their order, absent values as null.
[[nodiscard]] nlohmann::ordered_json write_lkgc_status(const LkgcStatus& status);

// Never fails: a store that cannot be opened or read is reported in `error` with `present` false.
[[nodiscard]] LkgcStatus lkgc_status_command(std::string_view user_uuid);

// The stored configuration text of the user's current (else previous) record; none on any failure.
[[nodiscard]] std::optional<std::string> lkgc_config_command(std::string_view user_uuid);

// Removes the stored configurations and the store key and empties the active configuration. `secrets_cache`:
// the cache whose copy keeps the secrets when the key cannot be read now.
[[nodiscard]] Result<void> lkgc_wipe_command(SecretsCache& secrets_cache);

}  // namespace orla::secrets
