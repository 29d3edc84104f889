#pragma once
// Rule sets installed with the application. The core never fetches rule sets: it gets the binary files
// "<tag>.srs" of the folder "rulesets" beside the program, and every rule that needs a rule set that is not
// installed is trimmed away instead of making the core refuse the configuration.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orla::singbox {

// RULESETS_DIR: the folder "rulesets" of the application's resource folder (the program's own folder), or
// none when that cannot be determined. Decided on the first call, then fixed for the process.
[[nodiscard]] const std::optional<std::filesystem::path>& rulesets_dir();

using TagSet = std::set<std::string, std::less<>>;

struct LocalRuleSets {
  nlohmann::json entries = nlohmann::json::array();  // {"type":"local","tag":…,"format":"binary","path":…}
  TagSet available;
};

// The server's declarations under "/route/rule_set" whose file is installed, in the server's order; a
// missing file is logged as a warning and its declaration left out.
[[nodiscard]] LocalRuleSets collect_local_rule_sets(const nlohmann::json& document,
                                                    const std::optional<std::filesystem::path>& folder);

// Sets the route's "rule_set" to the entries, or removes the member when there are none.
void apply_local_rule_sets(nlohmann::json& route, const nlohmann::json& entries);

// The rule with the rule sets it may keep, or none when it must go (see the definition for logical rules).
[[nodiscard]] std::optional<nlohmann::json> filter_rule(const nlohmann::json& rule, const TagSet& available);

// The surviving "rules" of an object, in order; empty when there is no object or its "rules" is no array.
[[nodiscard]] std::vector<nlohmann::json> filter_rules(const nlohmann::json* object, const TagSet& available);

}  // namespace orla::singbox
