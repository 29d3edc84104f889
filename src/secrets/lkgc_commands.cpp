/*
 * Reports on, hands out and wipes the configuration stored for a user. Status and config both open
 * the store, derive the account hash from the user id and load the current record or else the
 * previous one; status turns failures into fields of its result, while config turns them into an
 * absent value. The wipe works from the disk inwards: record files, then the store key, then the
 * active configuration in memory.
 */
#include "secrets/lkgc_commands.h"

#include "lkgc/active_config.h"
#include "lkgc/key_provider.h"
#include "lkgc/lkgc_file.h"
#include "lkgc/store.h"
#include "platform/data_dirs.h"
#include "secrets/secrets.h"
#include "singbox/usable_nodes.h"

namespace orla::secrets {
namespace {

// Keeps the key in the output with a null value, so a reader finds the same members whether or not
// a record exists.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The order of these assignments is the order of the output, since ordered_json keeps insertion
// order.
nlohmann::ordered_json write_lkgc_status(const LkgcStatus& s) {
  nlohmann::ordered_json j;
  j["present"] = s.present;
  j["slot"] = or_null(s.slot);
  j["fetched_at"] = or_null(s.fetched_at);
  j["last_successful_connection_at"] = or_null(s.last_successful_connection_at);
  j["verified_at"] = or_null(s.verified_at);
  j["node_count"] = s.node_count;
  j["last_working_tag"] = or_null(s.last_working_tag);
  j["server_verified_expiry"] = or_null(s.server_verified_expiry);
  j["revoked"] = s.revoked;
  j["client_version"] = or_null(s.client_version);
  j["schema_version"] = or_null(s.schema_version);
  j["error"] = or_null(s.error);
  j["key_backend"] = s.key_backend;
  return j;
}

LkgcStatus lkgc_status_command(std::string_view user_uuid) {
  platform::ensure_legacy_migration();
  LkgcStatus status;
  // Filled in before the store is opened, so that the early returns below carry the key backend as
  // well.
  if (const auto dir = platform::user_data_dir())
    status.key_backend = lkgc::new_key_provider(*dir).key_backend_name();
  else
    status.key_backend = "none";

  auto store = lkgc::open_lkgc_store();
  if (!store) {
    status.error = store.error().message();
    return status;
  }
  auto loaded = lkgc::load_lkgc_current_or_previous(*store, lkgc::compute_account_hash(user_uuid));
  if (!loaded) {
    // A user with no stored record is an ordinary state: `present` stays false and `error` stays
    // empty. Other load failures give their message.
    if (loaded.error().kind() != lkgc::LoadErrorKind::Missing) status.error = loaded.error().message();
    return status;
  }
  const auto& [record, slot] = *loaded;
  status.present = true;
  status.slot = std::string(lkgc::slot_name(slot));
  status.fetched_at = record.fetched_at;
  status.last_successful_connection_at = record.last_successful_connection_at;
  status.verified_at = record.verified_at;
  // A stored text whose nodes cannot be extracted leaves the count at 0; the record is still
  // reported as present.
  if (auto nodes = singbox::extract_usable_nodes(record.config_json)) status.node_count = nodes->nodes.size();
  status.last_working_tag = record.last_working_tag;
  status.server_verified_expiry = record.entitlement.server_verified_expiry;
  // Only whether a revocation time exists is reported, not the time itself.
  status.revoked = record.entitlement.revoked_at.has_value();
  status.client_version = record.client_version;
  status.schema_version = record.schema_version;
  return status;
}

std::optional<std::string> lkgc_config_command(std::string_view user_uuid) {
  auto store = lkgc::open_lkgc_store();
  if (!store) return std::nullopt;
  auto loaded = lkgc::load_lkgc_current_or_previous(*store, lkgc::compute_account_hash(user_uuid));
  if (!loaded) return std::nullopt;
  // `loaded` is a local about to go, so its text is moved out instead of copied.
  return std::move(loaded->first.config_json);
}

Result<void> lkgc_wipe_command(SecretsCache& secrets_cache) {
  platform::ensure_legacy_migration();
  const auto dir = platform::user_data_dir();
  if (!dir) return fail("no data dir");
  // A store that does not open (a key that no longer unprotects, say) leaves its files; the key still goes,
  // unless it seals secrets that cannot be sealed again now (then nothing changes and the wipe fails).
  if (auto store = lkgc::open_lkgc_store()) {
    // A failed removal ends the wipe here, with the key and the active configuration still
    // untouched.
    if (auto wiped = lkgc::wipe_lkgc_files(*store); !wiped) return fail(wiped.error().message());
  }
  // The key goes with what it sealed; the secrets (the interface keeps its sign-in across a wipe) are sealed
  // again under a new one.
  if (auto dropped = drop_store_key(secrets_cache, *dir); !dropped) return tl::unexpected(dropped.error());
  // Reached only once the key is dropped, so a wipe that fails earlier leaves the active
  // configuration in use.
  lkgc::active_config().clear();
  return {};
}

}  // namespace orla::secrets
