/*
 * Answers a build setting by name, as one string or split into a list at its commas. With
 * ORLA_TEST_HOOKS a lookup first consults one process-wide override table, filled at first use
 * from the file that ORLA_TEST_SETTINGS names and afterwards by the test functions; otherwise the
 * compiled value is the answer. The table's mutex is taken before the table is touched.
 */
#include "util/settings.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace orla {
namespace {

#ifdef ORLA_TEST_HOOKS
struct Overrides {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
  bool env_loaded = false;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

// Caller holds the mutex.
void load_env_overrides(Overrides& o) {
  if (o.env_loaded) return;
  // Set before the file is read, so a missing path or a file that holds no JSON object is not
  // tried again.
  o.env_loaded = true;
  const char* path = std::getenv("ORLA_TEST_SETTINGS");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path);
  const auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_string()) o.values.emplace(key, value.get<std::string>());
  }
}
#endif

}  // namespace

std::string setting(std::string_view name, std::string_view built_in) {
#ifdef ORLA_TEST_HOOKS
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  load_env_overrides(o);
  if (auto it = o.values.find(name); it != o.values.end()) return it->second;
#else
  (void)name;
#endif
  return std::string(built_in);
}

std::vector<std::string> setting_list(std::string_view name, std::string_view built_in) {
  const std::string all = setting(name, built_in);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string_view item(all.data() + start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    // For "a, b" start goes from 0 to 2 and then to 5, past the size of 4, which ends the loop.
    start = end + 1;
  }
  return items;
}

#ifdef ORLA_TEST_HOOKS
void override_setting_for_test(std::string_view name, std::string value) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  load_env_overrides(o);
  o.values.insert_or_assign(std::string(name), std::move(value));
}

void clear_setting_overrides_for_test() {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.values.clear();
  // Marks the file as loaded, so that the next lookup does not bring its values back.
  o.env_loaded = true;
}
#endif

}  // namespace orla
