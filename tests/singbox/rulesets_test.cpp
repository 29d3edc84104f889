// Rule sets: which declarations are installed, and how rules that need missing ones are trimmed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "singbox/config_builder.h"
#include "singbox/rulesets.h"

namespace orla::singbox {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The name becomes the suffix of the test's name, so it must be unique and made of letters and
// digits.
struct FilterCase {
  const char* name;
  json rule;
  std::optional<json> expected;  // none: dropped
};

class FilterRule : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterRule, KeepsOnlyInstalledRuleSets) {
  // Only "A" is installed, so "B" and the lower-case "a" count as missing in the cases below.
  const TagSet available = {"A"};
  const auto out = filter_rule(GetParam().rule, available);
  // Fatal on a mismatch, because the comparison below dereferences both optionals.
  ASSERT_EQ(out.has_value(), GetParam().expected.has_value()) << (out ? out->dump() : "dropped");
  if (out) {
    EXPECT_EQ(*out, *GetParam().expected);
  }
}

// A list in braces with a single text becomes a JSON array, so this is ["B"] and not the text "B";
// the two are filtered differently.
const json kX = {{"rule_set", {"B"}}, {"outbound", "x"}};  // needs a missing rule set
const json kY = {{"domain", {"y"}}, {"outbound", "y"}};    // needs none

// A plain rule loses the missing names from its rule_set array and is dropped when none remain; a
// single text is not filtered. A logical rule filters its sub-rules first. With mode "and", one
// lost sub-rule drops the whole rule, since the remaining conditions would match more traffic than
// before. With another mode or none, the survivors stay: {kX, kY} becomes {kY}, and the rule falls
// only when nothing is left. A nested rule that is dropped counts as lost for its parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterRule,
    testing::Values(
        FilterCase{"NoRuleSet", kY, kY}, FilterCase{"OnlyMissing", kX, std::nullopt},
        FilterCase{"MixedKeepsAvailable",
                   {{"rule_set", {"A", "B"}}, {"outbound", "o"}},
                   json{{"rule_set", {"A"}}, {"outbound", "o"}}},
        FilterCase{"NonTextsGo", {{"rule_set", {"A", 5}}}, json{{"rule_set", {"A"}}}},
        FilterCase{"DuplicatesStay", {{"rule_set", {"A", "A"}}}, json{{"rule_set", {"A", "A"}}}},
        FilterCase{"CaseSensitive", {{"rule_set", {"a"}}}, std::nullopt},
        FilterCase{"EmptyArrayDropped", {{"rule_set", json::array()}}, std::nullopt},
        FilterCase{"SingleTextUntouched", {{"rule_set", "B"}}, json{{"rule_set", "B"}}},
        FilterCase{"NotAnObject", "text", json("text")},
        FilterCase{"AndLosesSubRule", {{"type", "logical"}, {"mode", "and"}, {"rules", {kX, kY}}}, std::nullopt},
        FilterCase{"OrKeepsSurvivor",
                   {{"type", "logical"}, {"mode", "or"}, {"rules", {kX, kY}}, {"outbound", "o"}},
                   json{{"type", "logical"}, {"mode", "or"}, {"rules", {kY}}, {"outbound", "o"}}},
        FilterCase{
            "NoModeActsAsOr", {{"type", "logical"}, {"rules", {kX, kY}}}, json{{"type", "logical"}, {"rules", {kY}}}},
        FilterCase{"UpperCaseAndActsAsOr",
                   {{"type", "logical"}, {"mode", "AND"}, {"rules", {kX, kY}}},
                   json{{"type", "logical"}, {"mode", "AND"}, {"rules", {kY}}}},
        FilterCase{"AndAllSurvive",
                   {{"type", "logical"}, {"mode", "and"}, {"rules", {kY, kY}}, {"invert", true}},
                   json{{"type", "logical"}, {"mode", "and"}, {"rules", {kY, kY}}, {"invert", true}}},
        FilterCase{"NoSurvivor", {{"type", "logical"}, {"rules", {kX}}}, std::nullopt},
        FilterCase{"LogicalWithoutRules", {{"type", "logical"}, {"mode", "or"}}, std::nullopt},
        FilterCase{"LogicalRulesNotArray", {{"type", "logical"}, {"rules", kY}}, std::nullopt},
        FilterCase{"NestedLossCounts",
                   {{"type", "logical"},
                    {"mode", "and"},
                    {"rules", {kY, {{"type", "logical"}, {"mode", "and"}, {"rules", {kX, kY}}}}}},
                   std::nullopt},
        FilterCase{"NestedSurvivorFiltered",
                   {{"type", "logical"}, {"rules", {{{"type", "logical"}, {"rules", {kX, kY}}}}}},
                   json{{"type", "logical"}, {"rules", {{{"type", "logical"}, {"rules", {kY}}}}}}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(FilterRules, MissingObjectOrRulesGiveNothing) {
  const TagSet none;
  EXPECT_TRUE(filter_rules(nullptr, none).empty());
  const json no_rules = {{"final", "x"}};
  EXPECT_TRUE(filter_rules(&no_rules, none).empty());
  const json text_rules = {{"rules", "x"}};
  EXPECT_TRUE(filter_rules(&text_rules, none).empty());
  // With nothing installed, both copies of kX go, while kY survives because it names no rule set.
  const json rules = {{"rules", {kX, kY, kX}}};
  EXPECT_EQ(filter_rules(&rules, none), std::vector<json>{kY});
}

class RuleSetFolder : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("orla-rulesets-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, so that only the files made
    // here count as installed.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "A.srs") << "srs";
    fs::create_directories(dir_ / "D.srs");  // a folder named like a rule-set file
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Of the nine declarations only the two with tag "A" yield entries. B has no file, D is a folder,
// one has no tag, one has a number for a tag, and the other three hold a slash, a backslash or a
// colon.
TEST_F(RuleSetFolder, CollectsInstalledDeclarationsInOrder) {
  const json doc = json::parse(R"({"route":{"rule_set":[
      {"tag":"A","type":"remote","url":"https://x/A.srs"},{"tag":"B"},{"type":"local"},{"tag":5},
      {"tag":"D"},{"tag":"../A"},{"tag":"x\\A"},{"tag":"c:A"},{"tag":"A"}]}})");
  const auto local = collect_local_rule_sets(doc, dir_);
  // The declared type "remote" and its url are gone: an entry is written anew and points at the
  // file in the folder.
  const json entry = {{"type", "local"}, {"tag", "A"}, {"format", "binary"}, {"path", (dir_ / "A.srs").string()}};
  // The repeated tag gives two entries, while the set of available tags holds it once.
  EXPECT_EQ(local.entries, json::array({entry, entry}));
  EXPECT_EQ(local.available, TagSet{"A"});
}

TEST_F(RuleSetFolder, NoFolderOrNoArrayGivesNothing) {
  const json doc = json::parse(R"({"route":{"rule_set":[{"tag":"A"}]}})");
  // Without a folder nothing can be installed; the next two lines keep the folder but give an
  // object for rule_set and a text for route.
  EXPECT_TRUE(collect_local_rule_sets(doc, std::nullopt).entries.empty());
  EXPECT_TRUE(collect_local_rule_sets(json::parse(R"({"route":{"rule_set":{"tag":"A"}}})"), dir_).entries.empty());
  EXPECT_TRUE(collect_local_rule_sets(json::parse(R"({"route":"x"})"), dir_).entries.empty());
}

TEST(ApplyLocalRuleSets, ReplacesOrRemoves) {
  json route = {{"rule_set", "server's"}};
  // An empty list removes the key instead of leaving an empty array; the second call then shows
  // that the key is added when it is absent.
  apply_local_rule_sets(route, json::array());
  EXPECT_FALSE(route.contains("rule_set"));
  apply_local_rule_sets(route, json::array({{{"tag", "A"}}}));
  EXPECT_EQ(route["rule_set"], json::array({{{"tag", "A"}}}));
}

TEST_F(RuleSetFolder, BuildTrimsRulesOfMissingRuleSetsAndKeepsDefaultsFirst) {
  const std::string server = R"({
    "route": {"rule_set": [{"tag":"A","type":"remote"},{"tag":"B","type":"remote"}],
              "rules": [{"rule_set":["B"],"outbound":"x"},{"rule_set":["A","B"],"outbound":"a"},{"port":53,"outbound":"d"}]},
    "dns": {"rules": [{"rule_set":["B"],"server":"remote"},{"rule_set":["A"],"server":"local"}]}})";
  // Only A.srs exists in the folder, so every mention of B in the server's text has to disappear
  // from the result.
  auto out = build_tun_config({server, 2080, 9090, dir_, {"/f", "/f/l", "/f/c"}, "s"});
  ASSERT_TRUE(out) << out.error().chain();
  const json doc = json::parse(*out);
  // The three default rules come first. The server's B rule is dropped, ["A","B"] shrinks to
  // ["A"], and the port rule passes unchanged, in the server's order.
  const json expected_rules = json::parse(R"([{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},
      {"ip_is_private":true,"outbound":"direct"},{"rule_set":["A"],"outbound":"a"},{"port":53,"outbound":"d"}])");
  EXPECT_EQ(doc["route"]["rules"], expected_rules);
  EXPECT_EQ(doc["route"]["rule_set"], json::parse(R"([{"type":"local","tag":"A","format":"binary","path":")" +
                                                  (dir_ / "A.srs").string() + "\"}]"));
  // The B rule is gone, and the server's A rule stands at index 1, behind one rule the builder
  // puts first.
  ASSERT_EQ(doc["dns"]["rules"].size(), 2u);
  EXPECT_EQ(doc["dns"]["rules"][1], json::parse(R"({"rule_set":["A"],"server":"local"})"));
}

TEST(RuleSetsDir, IsTheFolderBesideTheProgramAndStaysFixed) {
  const auto& first = rulesets_dir();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->filename(), "rulesets");
  // Addresses are compared, not values: repeated calls must return the same object, so a reference
  // that a caller keeps stays current.
  EXPECT_EQ(&rulesets_dir(), &first);
}

}  // namespace
}  // namespace orla::singbox
