/*
 * Assembles the settings that control-plane requests share and keeps the installation's device id.
 * api_client_builder gathers headers, timeouts and roots from ApiState, and tunnel_client adds the
 * core's local proxy to that same client. The device id and the roots are made on first use and
 * then served from the state, each under its own mutex. ApiClient::request copies the settings
 * into a request but sends nothing.
 */
#include "api/client.h"

#include <openssl/rand.h>

#include <fmt/format.h>
#include <orla/builtin_roots.h>

#include <random>

#include "api/client_config.h"
#include "api/state.h"
#include "platform/data_dirs.h"
#include "util/files.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::api {
namespace fs = std::filesystem;

// Each request owns its copy of the headers and may change them without touching the client. The
// roots are shared pointers, so the parsed certificates are not duplicated.
http::Request ApiClient::request(std::string method, std::string url) const {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = default_headers;
  r.proxy = proxy;
  r.connect_timeout = connect_timeout;
  r.total_timeout = total_timeout;
  r.extra_roots = extra_roots;
  r.follow_redirects = follow_redirects;
  return r;
}

bool header_value_ok(std::string_view value) {
  for (const char ch : value) {
    // Without the cast, a platform with signed char would see a UTF-8 byte such as 0xE4 as
    // negative, hence below 0x20, and refuse it.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  }
  return true;
}

std::string client_ident() { return ORLA_SETTING(ORLA_PLATFORM) + "/" + ORLA_SETTING(ORLA_VERSION); }

ApiClient api_client_builder(ApiState& state) {
  ApiClient c;
  // An unusable value leaves the header out instead of failing the client; the device header below
  // is treated the same way.
  if (const auto ident = client_ident(); header_value_ok(ident)) c.default_headers.emplace_back("x-orla-client", ident);
  c.default_headers.emplace_back("x-orla-capabilities", std::string(kCapabilities));
  if (const auto id = device_id(state); header_value_ok(id)) c.default_headers.emplace_back("x-orla-device", id);
  c.total_timeout = kWholeRequestTimeout;
  // With no cached configuration a JSON null is passed, for which api_connect_timeout answers 5000
  // ms.
  c.connect_timeout = api_connect_timeout(cached_client_config(state).value_or(nlohmann::json()));
  c.extra_roots = pinned_ca(state);
  return c;
}

void set_core_proxy_port_source(ApiState& state, std::function<std::uint16_t()> source) {
  std::lock_guard lock(state.sources_mutex);
  state.core_proxy_port = std::move(source);
}

std::uint16_t core_proxy_port(ApiState& state) {
  std::function<std::uint16_t()> source;
  {
    std::lock_guard lock(state.sources_mutex);
    // The function is copied under the lock and called after it, so a source may take locks of its
    // own or replace itself without deadlock. It can therefore still run just after being
    // replaced, and what it captures must outlive that call.
    source = state.core_proxy_port;
  }
  return source ? source() : 0;
}

std::optional<ApiClient> tunnel_client(ApiState& state) {
  const std::uint16_t port = core_proxy_port(state);
  if (port == 0) return std::nullopt;
  ApiClient c = api_client_builder(state);
  c.proxy = fmt::format("http://127.0.0.1:{}", port);
  return c;
}

// Checks only length, hyphens and hex digits, not the version or variant bits. 36 is 32 digits
// plus hyphens at 8, 13, 18 and 23, the 8-4-4-4-12 grouping.
std::optional<std::string> canonical_uuid(std::string_view raw) {
  const auto t = text::trim(raw);
  if (t.size() != 36) return std::nullopt;
  std::string out;
  out.reserve(36);
  bool all_zero = true;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      out.push_back('-');
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != '0') all_zero = false;
    out.push_back(lower);
  }
  if (all_zero) return std::nullopt;
  return out;
}

std::string random_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // RAND_bytes answers 1 on success; otherwise each byte comes from std::random_device, so an id
    // is still produced.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version and variant bits and leaves the rest random: 0xAB becomes 0x4B in byte 6, and
  // 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// A valid id is returned in canonical form without rewriting the file. Write errors are ignored:
// the new id is still returned, but the next load then finds no file and makes another.
std::string load_install_id(const fs::path& dir) {
  const fs::path file = dir / "install_id";
  if (const auto text = files::read(file)) {
    if (auto id = canonical_uuid(*text)) return *id;
  }
  std::string id = random_uuid_v4();
  (void)files::create_private_folders(dir);
  files::WriteOptions options;
  options.temp_path = dir / "install_id.tmp";
  (void)files::write_atomic(file, id, options);
  return id;
}

std::string device_id(ApiState& state) {
  std::lock_guard lock(state.device_mutex);  // concurrent first callers wait for one initialisation
  if (!state.device_id) {
    platform::ensure_legacy_migration();
    const auto dir = platform::user_data_dir();
    // Without a data directory the id is random and lives only as long as this state.
    state.device_id = dir ? load_install_id(*dir) : random_uuid_v4();
  }
  return *state.device_id;
}

std::vector<std::shared_ptr<const http::TrustedRoots>> init_pinned_ca(const std::vector<std::string_view>& pems) {
  std::vector<std::shared_ptr<const http::TrustedRoots>> out;
  for (const auto pem : pems) {
    auto roots = http::TrustedRoots::from_pem(pem);
    // An entry must hold exactly one certificate; one that fails to parse or holds several is
    // skipped without an error.
    if (roots && (*roots)->size() == 1) out.push_back(std::move(*roots));
  }
  return out;
}

std::vector<std::shared_ptr<const http::TrustedRoots>> pinned_ca(ApiState& state) {
  std::lock_guard lock(state.pinned_mutex);
  // An empty result is kept as well, so the parsing is not repeated when no root was usable.
  if (!state.pinned_ca) {
    state.pinned_ca =
        init_pinned_ca(std::vector<std::string_view>(build::kBuiltInRootPems.begin(), build::kBuiltInRootPems.end()));
  }
  return *state.pinned_ca;
}

}  // namespace orla::api
