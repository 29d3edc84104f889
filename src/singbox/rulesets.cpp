/*
 * Matches the rule sets a configuration declares against the files installed beside the program,
 * and trims rules to what is there. One collection yields both the entries written into the route
 * and the set of available tags the rule filters consult. Both must come from the same collection,
 * or a kept rule could name a set the route does not declare. The filters return copies; only
 * apply_local_rule_sets changes its argument.
 */
#include "singbox/rulesets.h"

#include "util/log.h"
#include "util/process.h"

namespace orla::singbox {
namespace {

using json = nlohmann::json;

auto logger() { return log::get("orlanet_lib::singbox"); }

}  // namespace

const std::optional<std::filesystem::path>& rulesets_dir() {
  // The lambda runs once per process, so a failure is remembered too: later calls return none
  // without repeating the warning.
  static const std::optional<std::filesystem::path> dir = []() -> std::optional<std::filesystem::path> {
    auto exe = process::current_exe();
    if (!exe) {
      logger()->warn("resource_dir 拿不到({}), 本次不带本地规则集", exe.error().message());
      return std::nullopt;
    }
    return exe->parent_path() / "rulesets";
  }();
  return dir;
}

LocalRuleSets collect_local_rule_sets(const json& document, const std::optional<std::filesystem::path>& folder) {
  LocalRuleSets out;
  if (!folder) return out;
  if (!document.is_object()) return out;
  const auto route = document.find("route");
  if (route == document.end() || !route->is_object()) return out;
  const auto declared = route->find("rule_set");
  if (declared == route->end() || !declared->is_array()) return out;
  for (const json& element : *declared) {
    if (!element.is_object()) continue;
    const auto tag_it = element.find("tag");
    if (tag_it == element.end() || !tag_it->is_string()) continue;
    const std::string tag = tag_it->get<std::string>();
    // Only composes a path, which the warning below needs as well; the disk is not touched until
    // the name has passed the check.
    const std::filesystem::path file = *folder / (tag + ".srs");
    // A tag with a path separator or a drive colon would name a file outside the folder.
    const bool plain_name = tag.find_first_of("/\\:") == std::string::npos;
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is treated like a
    // missing file.
    if (plain_name && std::filesystem::is_regular_file(file, ec)) {
      out.entries.push_back({{"type", "local"}, {"tag", tag}, {"format", "binary"}, {"path", file.string()}});
      out.available.insert(tag);
    } else {
      logger()->warn("规则集 {} 没随包安装({}), 引用它的规则将被跳过", tag, file.string());
    }
  }
  return out;
}

void apply_local_rule_sets(json& route, const json& entries) {
  if (!route.is_object()) return;
  if (entries.empty())
    route.erase("rule_set");
  else
    route["rule_set"] = entries;
}

std::optional<json> filter_rule(const json& rule, const TagSet& available) {
  // Something that is no object cannot be judged here and passes through unchanged.
  if (!rule.is_object()) return rule;
  const auto type = rule.find("type");
  if (type != rule.end() && type->is_string() && type->get_ref<const std::string&>() == "logical") {
    const auto rules = rule.find("rules");
    if (rules == rule.end() || !rules->is_array()) return std::nullopt;
    json survivors = json::array();
    for (const json& sub : *rules) {
      // Recursion handles logical rules nested in logical rules; a sub-rule comes back whole,
      // trimmed or not at all.
      if (auto kept = filter_rule(sub, available)) survivors.push_back(std::move(*kept));
    }
    if (survivors.empty()) return std::nullopt;
    const auto mode = rule.find("mode");
    const bool is_and = mode != rule.end() && mode->is_string() && mode->get_ref<const std::string&>() == "and";
    // An "and" that lost a condition would match more traffic than before: "set X and port 443"
    // without X would catch everything on port 443. So it goes as a whole, while in the other
    // modes the remaining alternatives stay valid.
    if (is_and && survivors.size() < rules->size()) return std::nullopt;
    json copy = rule;
    copy["rules"] = std::move(survivors);
    return copy;
  }
  const auto sets = rule.find("rule_set");
  if (sets != rule.end() && sets->is_array()) {
    json kept = json::array();
    for (const json& tag : *sets) {
      if (tag.is_string() && available.contains(tag.get_ref<const std::string&>())) kept.push_back(tag);
    }
    // With only "a" installed, ["a","b"] shrinks to ["a"]. When nothing is left the whole rule
    // goes, even if it has other conditions, because dropping just the member would widen what it
    // matches.
    if (kept.empty()) return std::nullopt;
    json copy = rule;
    copy["rule_set"] = std::move(kept);
    return copy;
  }
  return rule;
}

std::vector<json> filter_rules(const json* object, const TagSet& available) {
  std::vector<json> out;
  if (object == nullptr || !object->is_object()) return out;
  const auto rules = object->find("rules");
  if (rules == object->end() || !rules->is_array()) return out;
  for (const json& rule : *rules) {
    if (auto kept = filter_rule(rule, available)) out.push_back(std::move(*kept));
  }
  return out;
}

}  // namespace orla::singbox
