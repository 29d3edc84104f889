#include "secrets/secrets.h"

#include <mutex>
#include <system_error>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "api/data_dirs.h"
#include "lkgc/src/blob.h"
#include "lkgc/src/key_provider.h"
#include "platform/private_files.h"
#include "util/files.h"
#include "util/json_value.h"
#include "util/log.h"

namespace orla::secrets {
namespace {

// SECRETS: held only to copy or replace the cache, never across file access or key loading.
std::mutex g_cache_mutex;
std::optional<SecretMap> g_cache;

// Serialises the changes (load, change, persist) so that two changes at once cannot lose one another.
// Never held together with SECRETS.
std::mutex g_change_mutex;
// Serialises the writes of "secrets.bin", whose temporary file they share.
std::mutex g_file_mutex;

std::shared_ptr<spdlog::logger> logger() { return log::get("orlanet_lib::secrets"); }

std::optional<std::filesystem::path> data_dir() {
  api::ensure_legacy_migration();
  return api::user_data_dir();
}

void store_cache(const SecretMap& map) {
  std::lock_guard lock(g_cache_mutex);
  g_cache = map;
}

std::optional<SecretMap> parse_map(std::string_view plaintext) {
  auto root = json::parse_strict(plaintext);
  if (!root || root->kind() != json::Value::Kind::Object) return std::nullopt;
  SecretMap map;
  for (const auto& [name, value] : root->as_object()) {
    if (value.kind() != json::Value::Kind::String) return std::nullopt;
    map[name] = value.as_string();
  }
  return map;
}

SecretMap read_from_disk() {
  const auto path = secrets_path();
  if (!path) return {};
  auto bytes = platform::read_whole_file(*path);
  if (!bytes) return {};
  auto key = secrets_key();
  if (!key) return {};
  auto plain = lkgc::open_lkgc_blob(*key, *bytes);
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain) {
    logger()->warn("secrets.bin 解不开({}), 丢弃", plain.error().display());
    (void)files::remove_if_exists(*path);
    return {};
  }
  auto map = parse_map(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  return map ? std::move(*map) : SecretMap{};
}

tl::expected<void, std::string> write_map(const std::filesystem::path& path, const SecretMap& map) {
  std::lock_guard file(g_file_mutex);
  if (map.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return tl::unexpected("remove: " + ec.message());
    return {};
  }
  auto key = secrets_key();
  if (!key) return tl::unexpected(key.error());
  std::string plaintext;
  try {
    plaintext = nlohmann::json(map).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string("encode: ") + e.what());
  }
  const std::string blob = lkgc::seal_lkgc_blob(*key, plaintext);
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  OPENSSL_cleanse(key->data(), key->size());
  auto written = files::write_atomic(path, blob, files::WriteOptions{files::kPrivate, std::nullopt});
  if (!written) return tl::unexpected("write: " + written.error().message());
  return {};
}

}  // namespace

tl::expected<lkgc::StoreKey, std::string> secrets_key() {
  const auto dir = data_dir();
  if (!dir) return tl::unexpected(std::string("no data dir"));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return tl::unexpected("mkdir: " + ec.message());
  auto key = lkgc::new_key_provider(*dir).load_or_create_key();
  if (!key) return tl::unexpected("secret key: " + key.error().display());
  return *key;
}

std::optional<std::filesystem::path> secrets_path() {
  const auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / kSecretsFileName;
}

SecretMap load_secrets() {
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache) return *g_cache;
  }
  SecretMap map = read_from_disk();
  store_cache(map);
  return map;
}

tl::expected<void, std::string> persist_secrets(const SecretMap& map) {
  const auto path = secrets_path();
  if (!path) return tl::unexpected(std::string("no data dir"));
  store_cache(map);
  return write_map(*path, map);
}

std::optional<std::string> secret_get(std::string_view name) {
  const SecretMap map = load_secrets();
  const auto it = map.find(std::string(name));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

tl::expected<void, std::string> secret_set(std::string_view name, std::string_view value) {
  std::lock_guard change(g_change_mutex);
  SecretMap map = load_secrets();
  if (value.empty())
    map.erase(std::string(name));
  else
    map.insert_or_assign(std::string(name), std::string(value));
  return persist_secrets(map);
}

tl::expected<void, std::string> secret_delete(std::string_view name) {
  std::lock_guard change(g_change_mutex);
  SecretMap map = load_secrets();
  if (map.erase(std::string(name)) == 0) return {};
  return persist_secrets(map);
}

#ifdef ORLA_TEST_HOOKS
void reset_secrets_cache_for_test() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}
#endif

}  // namespace orla::secrets
