// The core configuration builder: the sections it owns, the default route rules, the printed form.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "singbox/config_builder.h"

#include "golden_config.h"
#include "support/case_names.h"

namespace orla::singbox {
namespace {

using json = nlohmann::json;

const CoreFiles kFiles{"/run/user/1000/orlaWarden", "/run/user/1000/orlaWarden/sing-box.log",
                       "/run/user/1000/orlaWarden/cache.db"};
constexpr std::string_view kSecret = "5ec2e7";

json build(std::string_view text, bool tun, std::optional<std::filesystem::path> rulesets = std::nullopt) {
  BuildInput input{text, 2080, 9090, std::move(rulesets), kFiles, kSecret};
  auto out = tun ? build_tun_config(input) : build_sysproxy_config(input);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().chain());
  return out ? json::parse(*out) : json();
}

const json kSniff = {{"action", "sniff"}};
const json kHijack = {{"protocol", "dns"}, {"action", "hijack-dns"}};
const json kPrivate = {{"ip_is_private", true}, {"outbound", "direct"}};
const json kA = {{"domain", json::array({"a.example"})}, {"outbound", "select"}};
const json kB = {{"port", 443}, {"outbound", "direct"}};
const json kC = {{"network", "udp"}, {"outbound", "block"}};

TEST(ConfigBuilder, EmptyObjectGivesTheExactSystemProxyText) {
  const std::string expected = "{\n" +
                               golden_builder_sections({.cache_file = "/run/user/1000/orlaWarden/cache.db",
                                                        .clash_port = 9090,
                                                        .secret = "5ec2e7",
                                                        .mixed_port = 2080,
                                                        .log_file = "/run/user/1000/orlaWarden/sing-box.log"}) +
                               "\n}";
  for (std::string_view text : {"{}", "null", "  {}\n"}) {
    auto out = build_sysproxy_config({text, 2080, 9090, std::nullopt, kFiles, kSecret});
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(*out, expected) << text;
  }
}

// One member of the built document, by JSON pointer.
struct MemberCase {
  const char* name;
  const char* input;
  bool tun;
  const char* pointer;
  json expected;  // null with `absent` set: the member must not exist
  bool absent = false;
};

class BuiltMember : public testing::TestWithParam<MemberCase> {};

TEST_P(BuiltMember, Holds) {
  const auto& c = GetParam();
  const json doc = build(c.input, c.tun);
  const json::json_pointer pointer(c.pointer);
  if (c.absent) {
    EXPECT_FALSE(doc.contains(pointer)) << doc.dump(2);
  } else {
    ASSERT_TRUE(doc.contains(pointer)) << doc.dump(2);
    EXPECT_EQ(doc.at(pointer), c.expected) << doc.dump(2);
  }
}

const std::string kRouteAB = json{{"route", {{"rules", {kA, kB}}, {"final", "select"}}}}.dump();
const std::string kRouteABCS = json{{"route", {{"rules", {kA, kB, kC, kSniff}}}}}.dump();
const std::string kSniffPlus = json{{"route", {{"rules", {json{{"action", "sniff"}, {"timeout", "1s"}}}}}}}.dump();
const std::string kServerDns =
    R"({"dns":{"servers":[{"type":"udp","tag":"x","server":"8.8.8.8"}],"rules":[{"domain":["a"],"server":"x"}],"final":"x"},
        "inbounds":[{"type":"socks","listen_port":1}]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, BuiltMember,
    testing::Values(
        MemberCase{"NoRouteWithoutServerRoute", "{}", false, "/route", nullptr, true},
        MemberCase{"EmptyRouteGetsDefaults", R"({"route":{}})", false, "/route/rules", {kSniff, kHijack, kPrivate}},
        MemberCase{"EmptyRouteGetsResolver",
                   R"({"route":{}})",
                   false,
                   "/route/default_domain_resolver",
                   {{"server", "local"}}},
        MemberCase{"EmptyRouteHasNoRuleSet", R"({"route":{"rule_set":[]}})", false, "/route/rule_set", nullptr, true},
        MemberCase{
            "DefaultsBeforeServerRules", kRouteAB.c_str(), false, "/route/rules", {kSniff, kHijack, kPrivate, kA, kB}},
        MemberCase{"OtherRouteMembersPass", kRouteAB.c_str(), false, "/route/final", "select"},
        MemberCase{"PresentDefaultKeepsPositions",
                   kRouteABCS.c_str(),
                   false,
                   "/route/rules",
                   {kA, kHijack, kPrivate, kB, kC, kSniff}},
        MemberCase{"ExtendedSniffIsNoDefault",
                   kSniffPlus.c_str(),
                   false,
                   "/route/rules",
                   {kSniff, kHijack, kPrivate, {{"action", "sniff"}, {"timeout", "1s"}}}},
        MemberCase{"RouteTextPassesThrough", R"({"route":"as is"})", false, "/route", "as is"},
        MemberCase{"ClashApiKeepsOwnMembersButTheSecret",
                   R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:1","secret":"s","x":1}}})",
                   false,
                   "/experimental/clash_api",
                   {{"external_controller", "127.0.0.1:9090"}, {"secret", kSecret}, {"x", 1}}},
        MemberCase{"TunClashApiGetsTheSecret",
                   R"({"experimental":{"clash_api":{"secret":""}}})",
                   true,
                   "/experimental/clash_api",
                   {{"external_controller", "127.0.0.1:9090"}, {"secret", kSecret}}},
        MemberCase{"ClashApiKeepsServerMode",
                   R"({"experimental":{"clash_api":{"default_mode":"Global"}}})",
                   false,
                   "/experimental/clash_api",
                   {{"external_controller", "127.0.0.1:9090"}, {"default_mode", "Global"}, {"secret", kSecret}}},
        MemberCase{
            "ExperimentalTextReplaced",
            R"({"experimental":"x"})",
            false,
            "/experimental",
            {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"default_mode", "Rule"}, {"secret", kSecret}}},
             {"cache_file", {{"enabled", true}, {"path", "/run/user/1000/orlaWarden/cache.db"}}}}},
        MemberCase{"TunExperimentalCreated",
                   "{}",
                   true,
                   "/experimental/clash_api",
                   {{"external_controller", "127.0.0.1:9090"}, {"default_mode", "Rule"}, {"secret", kSecret}}},
        MemberCase{"OtherExperimentalMembersPass",
                   R"({"experimental":{"v2ray_api":{"listen":"x"}}})",
                   false,
                   "/experimental/v2ray_api",
                   {{"listen", "x"}}},
        MemberCase{"SystemProxyDropsServerDns",
                   kServerDns.c_str(),
                   false,
                   "/dns",
                   {{"servers", {{{"type", "local"}, {"tag", "local"}}}}, {"strategy", "ipv4_only"}}},
        MemberCase{"SystemProxyDropsServerInbounds",
                   kServerDns.c_str(),
                   false,
                   "/inbounds",
                   {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}}},
        MemberCase{"TunDnsRulesCheckFirstThenServer",
                   kServerDns.c_str(),
                   true,
                   "/dns/rules",
                   {{{"domain_suffix", {"msftconnecttest.com", "msftncsi.com"}}, {"server", "local"}},
                    {{"domain", {"a"}}, {"server", "x"}}}},
        MemberCase{"TunDnsRulesCheckAlone",
                   "{}",
                   true,
                   "/dns/rules",
                   {{{"domain_suffix", {"msftconnecttest.com", "msftncsi.com"}}, {"server", "local"}}}},
        MemberCase{"TunDnsServers",
                   kServerDns.c_str(),
                   true,
                   "/dns/servers",
                   {{{"type", "local"}, {"tag", "local"}},
                    {{"type", "https"}, {"tag", "remote"}, {"server", "1.1.1.1"}, {"detour", "select"}},
                    {{"type", "fakeip"}, {"tag", "fakeip"}, {"inet4_range", "198.18.0.0/15"}}}},
        MemberCase{"TunDnsFinal", "{}", true, "/dns/final", "remote"},
        MemberCase{"TunInboundThenMixed",
                   kServerDns.c_str(),
                   true,
                   "/inbounds",
                   {{{"type", "tun"},
                     {"tag", "tun-in"},
                     {"interface_name", "orlawarden"},
                     {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
                     {"mtu", 1500},
                     {"auto_route", true},
                     {"strict_route", false},
                     {"stack", "system"}},
                    {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}}},
        MemberCase{"TunCacheFile",
                   "{}",
                   true,
                   "/experimental/cache_file",
                   {{"enabled", true}, {"path", "/run/user/1000/orlaWarden/cache.db"}, {"store_fakeip", true}}},
        MemberCase{"TunRouteRulesToo", R"({"route":{}})", true, "/route/rules", {kSniff, kHijack, kPrivate}}),
    [](const testing::TestParamInfo<MemberCase>& info) { return std::string(info.param.name); });

TEST(ConfigBuilder, PrintsKeysSortedAtEveryLevel) {
  auto out = build_tun_config({R"({"_orlanet":{"b":1,"a":2},"Zeta":1})", 2080, 9090, std::nullopt, kFiles, kSecret});
  ASSERT_TRUE(out);
  // Upper-case letters and the underscore sort before lower-case letters.
  EXPECT_LT(out->find("\"Zeta\""), out->find("\"_orlanet\""));
  EXPECT_LT(out->find("\"_orlanet\""), out->find("\"dns\""));
  EXPECT_LT(out->find("\"a\": 2"), out->find("\"b\": 1"));
  const std::string tun_keys = R"("address": [
        "172.19.0.1/30",
        "fdfe:dcba:9876::1/126"
      ],
      "auto_route": true,
      "interface_name": "orlawarden",
      "mtu": 1500,
      "stack": "system",
      "strict_route": false,
      "tag": "tun-in",
      "type": "tun")";
  EXPECT_NE(out->find(tun_keys), std::string::npos) << *out;
  EXPECT_NE(out->back(), '\n');
}

TEST(ConfigBuilder, KeepsNodeNamesReadableAndLastOfRepeatedKeys) {
  auto out = build_sysproxy_config({R"({"outbounds":[{"tag":"香港 01","type":"direct","tag":"香港 02"}]})", 2080, 9090,
                                    std::nullopt, kFiles, kSecret});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\"tag\": \"香港 02\""), std::string::npos) << *out;
  EXPECT_EQ(out->find("香港 01"), std::string::npos);
}

TEST(ConfigBuilder, KeepsIntegersAndDoubles) {
  const json doc = build(R"({"outbounds":[{"a":18446744073709551615,"b":-9223372036854775808,"c":1.5}]})", false);
  const json& o = doc["outbounds"][0];
  EXPECT_TRUE(o["a"].is_number_unsigned());
  EXPECT_EQ(o["a"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(o["b"].is_number_integer());
  EXPECT_TRUE(o["c"].is_number_float());
}

struct RejectCase {
  const char* name;
  std::string input;
  const char* message_part;
};

class RejectedText : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectedText, FailsWithTheParserMessage) {
  for (bool tun : {false, true}) {
    BuildInput input{GetParam().input, 2080, 9090, std::nullopt, kFiles, kSecret};
    auto out = tun ? build_tun_config(input) : build_sysproxy_config(input);
    ASSERT_FALSE(out) << GetParam().name;
    EXPECT_NE(out.error().message().find(GetParam().message_part), std::string::npos) << out.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedText,
    testing::Values(RejectCase{"SecondObject", "{} {}", "line 1, column 4"},
                    RejectCase{"StrayBrace", "{}}", "line 1, column 3"},
                    RejectCase{"Truncated", "{\"a\":", "unexpected end of input"},
                    RejectCase{"NotJson", "hello", "syntax error"},
                    RejectCase{"TooDeep", std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded"},
                    RejectCase{"NumberBeyondDouble", R"({"a":1e400})", "number overflow"},
                    RejectCase{"TopLevelArray", "[]", "JSON 对象"}, RejectCase{"TopLevelText", "\"x\"", "JSON 对象"}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// The parser quotes the bytes it last read; the message must still be a text the interface can be sent.
TEST(ConfigBuilder, TextThatIsNotUtf8FailsWithAReadableParseError) {
  auto out = build_sysproxy_config({"{\"a\":\"\xff\"}", 2080, 9090, std::nullopt, kFiles, kSecret});
  ASSERT_FALSE(out);
  const std::string message = out.error().message();
  EXPECT_TRUE(message.starts_with("parse error at line 1, column 7: ")) << message;
  EXPECT_NE(message.find("ill-formed UTF-8 byte"), std::string::npos) << message;
  EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
  EXPECT_NO_THROW((void)json(message).dump()) << "not UTF-8";
}

TEST(ConfigBuilder, AcceptsNestingUpToTheBound) {
  const std::string deep = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(build_sysproxy_config({deep, 2080, 9090, std::nullopt, kFiles, kSecret}));
}

struct EqualCase {
  const char* name;
  const char* a;
  const char* b;
  bool equal;
};

class JsonEqual : public testing::TestWithParam<EqualCase> {};

TEST_P(JsonEqual, ComparesByTypeAndValue) {
  const auto& c = GetParam();
  EXPECT_EQ(json_equal(json::parse(c.a), json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEqual,
    testing::Values(EqualCase{"AnIntegerIsNoDouble", "1", "1.0", false}, EqualCase{"EqualIntegers", "1", "1", true},
                    EqualCase{"ASignedAndAnUnsignedInteger", "-1", "18446744073709551615", false},
                    EqualCase{"EqualDoubles", "1.5", "1.5", true},
                    EqualCase{"ObjectsInAnyKeyOrder", R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
                    EqualCase{"AnObjectWithAnExtraKey", R"({"a":1})", R"({"a":1,"b":2})", false},
                    EqualCase{"ArraysInAnotherOrder", "[1,2]", "[2,1]", false},
                    EqualCase{"NullIsNotFalse", "null", "false", false}),
    orla::test::CaseName());

}  // namespace
}  // namespace orla::singbox
