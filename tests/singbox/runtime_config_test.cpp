/*
 * Checks how a server's JSON fragment and the local options become the configuration the core
 * runs. The inbounds are first built alone, then build_runtime_config merges them into a fragment,
 * and its whole output is compared as text. That comparison works because nlohmann::json sorts
 * object keys by default, so equal content is dumped in one form. The last tests cover fragments
 * that give an error instead of a configuration.
 */
#include "singbox/runtime_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orla::singbox {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(BuildInbounds, MixedOnlyWithoutTun) {
  // The first port is the mixed inbound's; the second, the controller's, leaves no trace in the
  // inbounds. Tun is off unless it is set.
  const auto inbounds = build_inbounds(RuntimeOptions(7890, 9090));
  ASSERT_EQ(inbounds.size(), 1u);
  EXPECT_EQ(inbounds[0].dump(), R"({"listen":"127.0.0.1","listen_port":7890,"tag":"mixed-in","type":"mixed"})");
}

TEST(BuildInbounds, TunFirstWhenTheFlagIsOn) {
  RuntimeOptions options(1, 0);
  options.tun = true;
  const auto inbounds = build_inbounds(options);
  ASSERT_EQ(inbounds.size(), 2u);
  EXPECT_EQ(inbounds[0].dump(),
            R"({"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"interface_name":"",)"
            R"("strict_route":true,"tag":"tun-in","type":"tun"})");
  EXPECT_EQ(inbounds[1]["tag"], "mixed-in");
}

// A control port of 0 means that the fragment's experimental part is left as it is.
struct AssemblyCase {
  std::string name;
  std::string fragment;
  std::uint16_t control_port;
  bool tun;
  std::string expected;
};

class RuntimeAssembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(RuntimeAssembly, Assembles) {
  // The mixed port must stay equal to the one written in kMixed, which the expected texts contain.
  RuntimeOptions options(7890, GetParam().control_port);
  options.tun = GetParam().tun;
  auto text = build_runtime_config(GetParam().fragment, options);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, GetParam().expected);
}

// The keys stand in alphabetical order, as dump() writes them; another order would fail the text
// comparison.
constexpr const char* kMixed = R"({"listen":"127.0.0.1","listen_port":7890,"tag":"mixed-in","type":"mixed"})";

// The server's inbounds are replaced, except that with tun on its first tun inbound is kept ahead
// of the mixed one: t1 stays, t2 goes. A nonzero control port overwrites the controller's address
// but keeps a default_mode already given, else "Rule" is set. Outbounds need only be a non-empty
// array, so [1] will do. 1e3 is parsed as a floating-point number and written as 1000.0, and the
// last of two equal keys wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeAssembly,
    ::testing::Values(
        AssemblyCase{
            "ServerInboundsReplaced",
            R"({"route":{},"inbounds":[{"type":"tun","tag":"t"},{"type":"socks"},{"type":"mixed","listen_port":1}],)"
            R"("outbounds":[{"tag":"a"}]})",
            0, false, std::string(R"({"inbounds":[)") + kMixed + R"(],"outbounds":[{"tag":"a"}],"route":{}})"},
        AssemblyCase{"FirstServerTunKept",
                     R"({"inbounds":[{"type":"tun","tag":"t1"},{"type":"tun","tag":"t2"}],"outbounds":[1]})", 0, true,
                     std::string(R"({"inbounds":[{"tag":"t1","type":"tun"},)") + kMixed + R"(],"outbounds":[1]})"},
        AssemblyCase{
            "OwnTunWithoutServerTun", R"({"outbounds":[1]})", 0, true,
            std::string(R"({"inbounds":[{"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],)"
                        R"("auto_route":true,"interface_name":"","strict_route":true,"tag":"tun-in","type":"tun"},)") +
                kMixed + R"(],"outbounds":[1]})"},
        AssemblyCase{
            "ControllerReplacedModeKept",
            R"({"outbounds":[1],"experimental":{"cache_file":{},"clash_api":{"default_mode":"Global","external_controller":"0.0.0.0:1"}}})",
            9090, false,
            std::string(R"({"experimental":{"cache_file":{},"clash_api":{"default_mode":"Global",)"
                        R"("external_controller":"127.0.0.1:9090"}},"inbounds":[)") +
                kMixed + R"(],"outbounds":[1]})"},
        AssemblyCase{
            "ClashApiAdded", R"({"outbounds":[1],"experimental":{"x":1}})", 9090, false,
            std::string(
                R"({"experimental":{"clash_api":{"default_mode":"Rule","external_controller":"127.0.0.1:9090"},"x":1},"inbounds":[)") +
                kMixed + R"(],"outbounds":[1]})"},
        AssemblyCase{
            "ExperimentalReplacedWhenNotAnObject", R"({"outbounds":[1],"experimental":3})", 1, false,
            std::string(
                R"({"experimental":{"clash_api":{"default_mode":"Rule","external_controller":"127.0.0.1:1"}},"inbounds":[)") +
                kMixed + R"(],"outbounds":[1]})"},
        AssemblyCase{"PortZeroLeavesExperimentalAlone", R"({"outbounds":[1],"experimental":{"clash_api":7}})", 0, false,
                     std::string(R"({"experimental":{"clash_api":7},"inbounds":[)") + kMixed + R"(],"outbounds":[1]})"},
        AssemblyCase{"NumbersAndRepeatedKeys", R"({"outbounds":[1e3,2.5,-3],"log":1,"log":2})", 0, false,
                     std::string(R"({"inbounds":[)") + kMixed + R"(],"log":2,"outbounds":[1000.0,2.5,-3]})"}),
    [](const auto& info) { return info.param.name; });

TEST(RuntimeAssembly, FragmentsWithoutOutboundsFail) {
  // An empty array, a wrong type, a missing key and a top level that is no object all end in the
  // same message.
  for (const char* fragment : {R"({"outbounds":[]})", R"({"outbounds":{}})", "[1]", "null", R"({"inbounds":[]})"}) {
    auto r = build_runtime_config(fragment, RuntimeOptions(1, 1));
    ASSERT_FALSE(r.has_value()) << fragment;
    EXPECT_EQ(r.error().message(), "服务端片段里没有 outbounds —— 这不是一份能用的配置");
  }
}

TEST(RuntimeAssembly, TextThatIsNotJsonFails) {
  // The text breaks off after the colon, so parsing itself fails, before outbounds can be looked
  // at.
  auto r = build_runtime_config("{\"outbounds\":", RuntimeOptions(1, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("服务端片段不是合法 JSON: "));
  // The message must be longer than its fixed prefix, so that the parser's reason follows it.
  EXPECT_GT(r.error().message().size(), std::string("服务端片段不是合法 JSON: ").size());
}

}  // namespace
}  // namespace orla::singbox
