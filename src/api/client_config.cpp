/*
 * Keeps the server's configuration and the list of bootstrap endpoints in memory and on disk, and
 * reads single settings out of the configuration. Loading prefers the copy in ApiState and falls
 * back to the file, while saving sets the memory first and then writes the file.
 * apply_server_config is the way in for a new configuration: it feeds the endpoints to
 * save_bootstrap_endpoints and then replaces the cached object. The readers below it take any JSON
 * value, null included, and fall back to a default or none. Files are read and written outside the
 * mutexes.
 */
#include "api/client_config.h"

#include <algorithm>
#include <mutex>

#include "api/state.h"
#include "platform/data_dirs.h"
#include "util/files.h"
#include "util/json_value.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::api {
namespace {

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The pointer leads into `object` and is good only while that value lives unchanged. Null for a
// non-object lets callers pass a missing configuration as JSON null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Puts the file beside the bootstrap file, so both share one folder; none when that path is not
// known.
std::optional<std::filesystem::path> sibling_of_bootstrap(std::string_view name) {
  auto p = platform::bootstrap_file_path();
  if (!p) return std::nullopt;
  p->replace_filename(name);
  return p;
}

std::vector<std::string> read_bootstrap_file() {
  const auto path = platform::bootstrap_file_path();
  if (!path) return {};
  const auto text = files::read(*path);
  if (!text) return {};
  const auto doc = orla::json::parse_or_discarded(*text);
  if (!doc.is_array()) return {};
  std::vector<std::string> items;
  for (const auto& item : doc) {
    // One item that is not a string voids the whole file, whereas apply_server_config merely skips
    // such items in a server's list.
    if (!item.is_string()) return {};
    items.push_back(item.get<std::string>());
  }
  return collect_valid_bases(items);
}

// "bootstrap.json" and "clientcfg.json" are replaced through a flushed temporary file: a crash or a full disk
// in the middle of a write leaves the previous file, never a torn one that reads as no file at all.
void write_bootstrap_file(const std::vector<std::string>& bases) {
  const auto path = platform::bootstrap_file_path();
  if (!path) return;
  (void)files::write_atomic(*path, nlohmann::json(bases).dump());
}

}  // namespace

bool is_valid_base(std::string_view text) {
  return text.starts_with("https://") && text.size() > 8 && !text::contains_space(text);
}

std::vector<std::string> collect_valid_bases(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string base = strip_trailing_slashes(text::trim(item));
    if (is_valid_base(base)) out.push_back(std::move(base));
  }
  return out;
}

std::vector<std::string> load_bootstrap_endpoints(ApiState& state) {
  {
    std::lock_guard lock(state.bootstrap_mutex);
    if (state.bootstrap) return *state.bootstrap;
  }
  auto list = read_bootstrap_file();
  std::lock_guard lock(state.bootstrap_mutex);
  // The file was read without the lock, so a list saved meanwhile wins over it. An empty list is
  // cached too, which means a missing file is looked for only until the first load finishes.
  if (!state.bootstrap) state.bootstrap = list;
  return *state.bootstrap;
}

void save_bootstrap_endpoints(ApiState& state, const std::vector<std::string>& bases,
                              const std::optional<std::string>& scope) {
  const auto incoming = collect_valid_bases(bases);
  // A list without one valid base never erases the endpoints already saved.
  if (incoming.empty()) return;
  std::vector<std::string> next;
  // The scope "public" adds to the saved list, any other or none replaces it. With A and B saved
  // and B and C incoming, "public" gives A, B, C, and otherwise B, C remain.
  if (scope && text::trim(*scope) == "public") {
    next = collect_valid_bases(load_bootstrap_endpoints(state));
    for (const auto& b : incoming) {
      if (std::find(next.begin(), next.end(), b) == next.end()) next.push_back(b);
    }
  } else {
    next = incoming;
  }
  next = collect_valid_bases(next);
  if (next.empty()) return;
  {
    std::lock_guard lock(state.bootstrap_mutex);
    // Memory changes before the file, so the new list is in use even if the write fails.
    state.bootstrap = next;
  }
  write_bootstrap_file(next);
}

std::optional<nlohmann::json> cached_client_config(ApiState& state) {
  {
    std::lock_guard lock(state.config_mutex);
    if (state.client_config) return *state.client_config;
  }
  std::optional<nlohmann::json> read;
  if (const auto path = sibling_of_bootstrap("clientcfg.json")) {
    if (const auto text = files::read(*path)) {
      auto doc = orla::json::parse_or_discarded(*text);
      // Any JSON that parses is taken, object or not, since the readers treat a non-object as
      // having no members. When nothing is read the cache stays unset, and the next call tries the
      // file again.
      if (!doc.is_discarded()) read = std::move(doc);
    }
  }
#ifdef ORLA_TEST_HOOKS
  if (state.after_config_file_read) state.after_config_file_read();
#endif
  // The file was read outside the lock: a configuration applied meanwhile is newer than what was read, and
  // stays.
  std::lock_guard lock(state.config_mutex);
  if (!state.client_config) state.client_config = std::move(read);
  return state.client_config;
}

void apply_server_config(ApiState& state, const nlohmann::json& config) {
  // The endpoints are handled before the configuration is stored, and a key that is missing or not
  // an array leaves the saved list alone.
  if (const auto* eps = member(config, "bootstrap_endpoints"); eps != nullptr && eps->is_array()) {
    std::vector<std::string> bases;
    for (const auto& item : *eps) {
      if (item.is_string()) bases.push_back(item.get<std::string>());
    }
    std::optional<std::string> scope;
    if (const auto* sc = member(config, "bootstrap_scope"); sc != nullptr && sc->is_string())
      scope = sc->get<std::string>();
    save_bootstrap_endpoints(state, bases, scope);
  }
  // An empty object stops here, so it cannot wipe a useful cached configuration.
  if (!config.is_object() || config.empty()) return;
  {
    std::lock_guard lock(state.config_mutex);
    // The configuration is replaced whole, not merged: a key absent from the new one falls back to
    // its default.
    state.client_config = config;
  }
  if (const auto path = sibling_of_bootstrap("clientcfg.json")) (void)files::write_atomic(*path, config.dump());
}

std::optional<std::uint64_t> config_non_negative_int(const nlohmann::json& config, std::string_view key) {
  const auto* v = member(config, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // nlohmann stores a parsed non-negative integer as unsigned, but one built from a signed C++
  // value as signed, so both kinds are accepted. Negative numbers, 30.0 and "30" give none.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::chrono::seconds sticky_lifetime(const nlohmann::json& config) {
  const auto hours = config_non_negative_int(config, "entry_sticky_hours").value_or(0);
  if (hours == 0) return std::chrono::hours(24);
  // Missing, invalid and 0 all mean 24 hours; 48 stays 48 and 200 becomes 168. The cap is applied
  // before the conversion, so a huge number cannot overflow the duration.
  return std::chrono::hours(std::min<std::uint64_t>(hours, 168));
}

std::chrono::seconds reprobe_interval(const nlohmann::json& config) {
  const auto minutes = config_non_negative_int(config, "entry_reprobe_minutes").value_or(0);
  if (minutes == 0) return std::chrono::minutes(10);
  // Same scheme in minutes: 0 or missing gives 10, 45 stays 45, and 500 becomes 120.
  return std::chrono::minutes(std::min<std::uint64_t>(minutes, 120));
}

std::vector<std::string> disabled_seeds(const nlohmann::json& config) {
  std::vector<std::string> out;
  const auto* v = member(config, "disabled_seeds");
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    // Entries get the same trimming and slash stripping as the bases but no validity check, so an
    // entry without https stays in the list.
    if (item.is_string()) out.push_back(strip_trailing_slashes(text::trim(item.get_ref<const std::string&>())));
  }
  return out;
}

std::chrono::milliseconds api_connect_timeout(const nlohmann::json& config) {
  const auto ms = config_non_negative_int(config, "api_connect_timeout_ms").value_or(0);
  if (ms == 0) return std::chrono::milliseconds(5000);
  // Unlike the two intervals above, this has a lower bound as well: 200 becomes 1000, 3000 stays
  // and 20000 becomes 6000. Only 0 or an unusable value gives 5000.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 1000, 6000));
}

std::optional<std::string> download_base(const nlohmann::json& config) {
  const auto* v = member(config, "download_base");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // The text is returned untouched, so an empty string is a value here and not none.
  return v->get<std::string>();
}

// Walks one object level per key: the path "a", "b" is true for {"a":{"b":true}}. A missing level,
// the number 1 or the string "true" all give false.
bool config_flag(const nlohmann::json& config, std::initializer_list<std::string_view> path) {
  const nlohmann::json* v = &config;
  for (const auto key : path) {
    v = member(*v, key);
    if (v == nullptr) return false;
  }
  return v->is_boolean() && v->get<bool>();
}

std::vector<std::string> egress_probe_urls(const nlohmann::json& config) {
  std::vector<std::string> out;
  if (const auto* v = member(config, "egress_probe_urls"); v != nullptr && v->is_array()) {
    for (const auto& item : *v) {
      if (!item.is_string()) continue;
      const auto url = text::trim(item.get_ref<const std::string&>());
      // Plain http is allowed here, unlike for bases. The prefix test is case-sensitive.
      if (url.starts_with("http://") || url.starts_with("https://")) out.emplace_back(url);
    }
  }
  // The built-in URL steps in only when no listed one was usable, so the result always has at
  // least one entry.
  if (out.empty()) out.push_back(ORLA_SETTING(ORLA_EGRESS_PROBE_URL));
  return out;
}

std::vector<std::string> load_egress_probe_urls(ApiState& state) {
  return egress_probe_urls(cached_client_config(state).value_or(nlohmann::json()));
}

}  // namespace orla::api
