// Key protection through the Secret Service: the user's key-encryption key is an item of the default
// keyring collection. Only a running service with an unlocked default collection is used, so no unlock or
// "create keyring" prompt is ever raised and no service is started on demand.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/key_protection_backend.h"
#include "platform/private_files.h"

namespace orla::platform::detail {
namespace {

const SecretSchema kSchema = {"com.orlawarden.KeyProtection",
                              SECRET_SCHEMA_NONE,
                              {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};
constexpr const char* kPurpose = "store-key-protection";
constexpr const char* kItemLabel = "orlaWarden store key protection";

std::mutex g_create_mutex;

struct GErrorBox {
  GError* e = nullptr;
  ~GErrorBox() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

template <class T>
struct GObjectBox {
  T* p = nullptr;
  ~GObjectBox() {
    if (p) g_object_unref(p);
  }
};

bool session_bus_configured() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
  }
  return false;
}

bool service_running() {
  if (!session_bus_configured()) return false;  // never let GLib autolaunch a bus
  GErrorBox err;
  GObjectBox<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e)};
  if (!bus.p) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus.p, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err.e);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The service with an unlocked default collection, or an error text.
Result<SecretService*> usable_service() {
  if (!service_running()) return fail("secret service: not available in this session");
  GErrorBox err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
  if (!service) return fail("secret service: " + err.text());
  GObjectBox<SecretCollection> collection{
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.e)};
  if (!collection.p) {
    g_object_unref(service);
    return fail(err.e ? "secret service: " + err.text() : std::string("secret service: no default keyring"));
  }
  if (secret_collection_get_locked(collection.p)) {
    g_object_unref(service);
    return fail("secret service: keyring is locked");
  }
  return service;
}

bool decode_hex(std::string_view hex, Kek& out) {
  if (hex.size() != out.size() * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// The stored key, none when no item exists, or an error text.
Result<std::optional<Kek>> lookup(SecretService* service) {
  GErrorBox err;
  GHashTable* attributes = secret_attributes_build(&kSchema, "purpose", kPurpose, nullptr);
  // No SECRET_SEARCH_UNLOCK: a locked item is skipped rather than prompting for it.
  GList* items = secret_service_search_sync(
      service, &kSchema, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &err.e);
  g_hash_table_unref(attributes);
  if (err.e) return fail("secret service: " + err.text());
  std::optional<Kek> found;
  bool malformed = false;
  for (GList* l = items; l && !found; l = l->next) {
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(l->data));
    if (!value) continue;
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    Kek kek{};
    if (decode_hex(std::string_view(text, length), kek))
      found = kek;
    else
      malformed = true;
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  if (!found && malformed) return fail("secret service: stored key is malformed");
  return found;
}

}  // namespace

bool secret_service_offered() {
  auto service = usable_service();
  if (!service) return false;
  g_object_unref(*service);
  return true;
}

Result<Kek> secret_service_get(bool create) {
  std::unique_lock guard(g_create_mutex, std::defer_lock);
  if (create) guard.lock();
  auto service = usable_service();
  if (!service) return tl::unexpected(service.error());
  GObjectBox<SecretService> owned{*service};
  auto existing = lookup(owned.p);
  if (!existing) return tl::unexpected(existing.error());
  if (*existing) return **existing;
  if (!create) return fail("secret service: key-encryption key not found in the keyring");

  // Storing replaces an item with the same attributes, so two creators at once would leave one of them with
  // a key the keyring no longer holds: create under the user's folder lock and look again first.
  const auto folder = key_protection_folder();
  if (!folder) return tl::unexpected(folder.error());
  auto lock = DirLock::acquire(*folder);
  if (!lock) return fail("key-encryption key folder: " + lock.error().message());
  existing = lookup(owned.p);
  if (!existing) return tl::unexpected(existing.error());
  if (*existing) return **existing;

  Kek fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return fail("secure random source failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : fresh) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  GErrorBox err;
  const gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, kItemLabel, hex.c_str(),
                                                     nullptr, &err.e, "purpose", kPurpose, nullptr);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (!stored) return fail("secret service: " + err.text());
  // Read back what the keyring holds, so that every caller uses the one stored item.
  auto after = lookup(owned.p);
  if (!after) return tl::unexpected(after.error());
  if (!*after) return fail("secret service: stored key not found after storing it");
  return **after;
}

}  // namespace orla::platform::detail
