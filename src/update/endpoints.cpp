/*
 * Works out the list of update endpoints and keeps it for the whole process. The built-in
 * configuration is reshaped by a download base from the client configuration, if that base passes
 * the checks here, and the result is stored under a mutex. updater_endpoints returns the stored
 * list or, when there is none yet, builds and stores it first.
 */
#include "update/endpoints.h"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::update {
namespace {

// True when `base` parses as a URL with the https scheme and a non-empty host.
bool parses_as_https_with_host(const std::string& base) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool ok = false;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) {
    // Both start as null because either lookup may fail, and curl_free accepts null.
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      ok = std::string_view(scheme) == "https" && host[0] != '\0';
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(url);
  return ok;
}

std::optional<std::string> accepted_download_base(const std::optional<nlohmann::json>& client_config) {
  if (!client_config || !client_config->is_object()) return std::nullopt;
  const auto it = client_config->find("download_base");
  if (it == client_config->end() || !it->is_string()) return std::nullopt;
  std::string base(text::trim(it->get_ref<const std::string&>()));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() < 8 || !base.starts_with("https://") || text::contains_space(base) ||
      !parses_as_https_with_host(base)) {
    return std::nullopt;
  }
  return base;
}

// The mutex guards both other members. An unset `endpoints` means no list was stored yet, which
// differs from a stored empty list.
struct UpdaterEndpoints {
  std::mutex mutex;
  std::optional<std::vector<std::string>> endpoints;
  std::function<std::optional<nlohmann::json>()> client_config;
};

UpdaterEndpoints& updater_state() {
  static UpdaterEndpoints s;
  return s;
}

}  // namespace

nlohmann::json plugin_config() {
  auto endpoints = nlohmann::json::array();
  for (const auto& mirror : ORLA_SETTING_LIST(ORLA_UPDATE_MIRRORS))
    endpoints.push_back(mirror + "/download/latest.json");
  return {{"updater", {{"endpoints", endpoints}, {"pubkey", ORLA_SETTING(ORLA_UPDATE_PUBKEY)}}}};
}

void adjust_updater_endpoints(nlohmann::json& plugins, const std::optional<nlohmann::json>& client_config) {
  const auto base = accepted_download_base(client_config);
  // Plug-in settings of another shape are left untouched; the updater section and its endpoints
  // array are not created here.
  if (!plugins.is_object()) return;
  const auto updater = plugins.find("updater");
  if (updater == plugins.end() || !updater->is_object()) return;
  const auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array()) return;

  std::vector<std::string> configured;
  for (const auto& e : *endpoints) {
    if (e.is_string()) configured.push_back(e.get<std::string>());
  }
  std::vector<std::string> result;
  if (base) result.push_back(*base + "/download/latest.json");
  // Keeps the first occurrence of each endpoint. If the base yields b and the configured list is
  // [a, b, a], the result is [b, a].
  for (const auto& e : configured) {
    if (std::find(result.begin(), result.end(), e) == result.end()) result.push_back(e);
  }
  if (result != configured) {
    std::vector<std::string> quoted;
    quoted.reserve(result.size());
    for (const auto& r : result) quoted.push_back(nlohmann::json(r).dump());
    log::get("orlanet_lib")->info("updater endpoints 按下发的 download_base 调整: [{}]", fmt::join(quoted, ", "));
  }
  *endpoints = result;
}

// Expects the shape plugin_config() returns, with both keys present and string entries. The list
// is complete before the lock is taken, so an exception from a non-string entry leaves the stored
// one as it was.
void set_updater_endpoints(const nlohmann::json& plugins) {
  std::vector<std::string> endpoints;
  for (const auto& e : plugins["updater"]["endpoints"]) endpoints.push_back(e.get<std::string>());
  auto& s = updater_state();
  std::lock_guard lock(s.mutex);
  s.endpoints = std::move(endpoints);
}

// The source is only stored here. It is called by updater_endpoints, and only while no list is
// stored.
void set_client_config_source(std::function<std::optional<nlohmann::json>()> source) {
  auto& s = updater_state();
  std::lock_guard lock(s.mutex);
  s.client_config = std::move(source);
}

std::vector<std::string> updater_endpoints() {
  std::function<std::optional<nlohmann::json>()> client_config;
  {
    auto& s = updater_state();
    std::lock_guard lock(s.mutex);
    if (s.endpoints) return *s.endpoints;
    // The source is copied out and called after the lock ends: set_updater_endpoints takes the
    // same non-recursive mutex, and holding it here would deadlock.
    client_config = s.client_config;
  }
  auto plugins = plugin_config();
  adjust_updater_endpoints(plugins, client_config ? client_config() : std::nullopt);
  set_updater_endpoints(plugins);
  // The second call finds the list just stored and returns it, so the recursion ends after one
  // step, even for an empty list.
  return updater_endpoints();
}

}  // namespace orla::update
