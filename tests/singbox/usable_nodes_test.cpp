/*
 * Feeds configuration texts to extract_usable_nodes and checks both outcomes: the node list with
 * its group flags, and the error with its kind, message and server notice. Inputs are mostly
 * outbound fragments that config() wraps into a document, often behind the shared kGroups prefix,
 * so a case spells out just the entries it is about. Results are checked fatally before they are
 * dereferenced. Failing inputs run through one parameterised test on the exact message, and
 * separate tests look at the kind and the unescaped notice.
 */
#include "singbox/usable_nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orla::singbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A bare fragment without brackets or a trailing comma, so anything appended must begin with a
// comma. The 1 and the null among the members of "auto" are there to be skipped.
constexpr const char* kGroups =
    R"({"type":"selector","tag":"select","outbounds":["a"]},{"type":"urltest","tag":"auto","outbounds":["a",1,"b",null]},)"
    R"({"type":"direct","tag":"direct"},{"type":"block","tag":"block"},{"type":"dns","tag":"dns-out"})";

std::string config(const std::string& outbounds) { return R"({"log":{},"outbounds":[)" + outbounds + "]}"; }

// Ten entries follow the groups and four survive. The second "hk" shows that a null server still
// counts, and "x" that a type is not needed. "sg-ws" is dropped for its tag: "n" in the next test
// has the same type and server and is kept.
TEST(UsableNodes, ListsNodesInOrderWithRepeatsAndAutoMembers) {
  auto r = extract_usable_nodes(
      config(std::string(kGroups) +
             R"(,{"type":"vless","tag":"hk","server":"h"},{"type":"trojan","tag":"jp-w","server":"j"},)"
             R"({"type":"vmess","tag":"hk","server":null},{"tag":"x","server":"s"},)"
             R"({"type":"vless","tag":"sg-ws","server":"s"},{"type":"vless","tag":"us"},)"
             R"({"type":"vless","tag":"","server":"s"},{"type":"vless","tag":7,"server":"s"},5,"str")"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(r->nodes, ElementsAre("hk", "jp-w", "hk", "x"));
  EXPECT_THAT(r->auto_members, ElementsAre("a", "b"));
  EXPECT_TRUE(r->has_select);
  EXPECT_TRUE(r->has_auto);
}

// "fast" has the type without the tag and "auto" the tag without the type. Neither sets has_auto,
// and their server members do not turn them into nodes.
TEST(UsableNodes, GroupsAreRecognisedByTagAndTypeTogether) {
  auto r = extract_usable_nodes(
      config(R"({"type":"selector","tag":"select"},{"type":"urltest","tag":"fast","server":"s"},)"
             R"({"type":"selector","tag":"auto","server":"s"},{"type":"vless","tag":"n","server":"s"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->nodes, ElementsAre("n"));
  EXPECT_FALSE(r->has_auto);
  EXPECT_THAT(r->auto_members, IsEmpty());
}

TEST(UsableNodes, AutoGroupWithoutMembersStillCounts) {
  auto r = extract_usable_nodes(config(
      R"({"type":"selector","tag":"select"},{"type":"urltest","tag":"auto"},{"type":"x","tag":"n","server":1})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_auto);
}

TEST(UsableNodes, PlaceholderNextToARealNodeIsDropped) {
  auto r = extract_usable_nodes(config(
      std::string(kGroups) +
      R"(,{"type":"vless","tag":"续费提示","server":"127.0.0.1","server_port":1},{"type":"vless","tag":"n","server":"s"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->nodes, ElementsAre("n"));
}

struct NodeCase {
  std::string name;
  std::string text;
  std::string expected;
};

class UsableNodeErrors : public ::testing::TestWithParam<NodeCase> {};

TEST_P(UsableNodeErrors, Fail) {
  auto r = extract_usable_nodes(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsableNodeErrors,
    ::testing::Values(
        NodeCase{"ArrayRoot", "[]", "no outbounds"}, NodeCase{"EmptyOutbounds", config(""), "no outbounds"},
        NodeCase{"OutboundsString", R"({"outbounds":"x"})", "no outbounds"},
        NodeCase{"MissingOutbounds", R"({"log":{}})", "no outbounds"},
        NodeCase{"OnlyGroups", config(kGroups), "no usable node, server notice: None"},
        NodeCase{"OnePlaceholder",
                 config(std::string(kGroups) + R"(,{"type":"x","tag":"请续费","server":"127.0.0.1","server_port":1})"),
                 "no usable node, server notice: Some(\"请续费\")"},
        NodeCase{"LaterPlaceholderWins",
                 config(R"({"type":"x","tag":"first","server":"127.0.0.1","server_port":1},)"
                        R"({"type":"x","tag":"say \"hi\"\n","server":"127.0.0.1","server_port":1})"),
                 R"(no usable node, server notice: Some("say \"hi\"\n"))"},
        NodeCase{"PortAsFloatIsANode", config(R"({"type":"x","tag":"p","server":"127.0.0.1","server_port":1.0})"),
                 "no select group"},
        NodeCase{"PortAsStringIsANode", config(R"({"type":"x","tag":"p","server":"127.0.0.1","server_port":"1"})"),
                 "no select group"},
        NodeCase{"NodesWithoutSelect", config(R"({"type":"vless","tag":"n","server":"s"})"), "no select group"},
        NodeCase{"SelectOfWrongType",
                 config(R"({"type":"urltest","tag":"select"},{"type":"vless","tag":"n","server":"s"})"),
                 "no select group"}),
    [](const auto& info) { return info.param.name; });

// The message quotes and escapes the tag, while server_notice() gives it back with its leading
// space, quotes and newline as decoded from the JSON.
TEST(UsableNodes, NoUsableNodeKeepsTheLaterPlaceholdersTagRaw) {
  auto r = extract_usable_nodes(config(std::string(kGroups) +
                                       R"(,{"type":"x","tag":"first","server":"127.0.0.1","server_port":1},)"
                                       R"({"type":"x","tag":" say \"hi\"\n","server":"127.0.0.1","server_port":1})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NodeListErrorKind::NoUsableNode);
  EXPECT_EQ(r.error().server_notice(), " say \"hi\"\n");

  auto none = extract_usable_nodes(config(kGroups));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), NodeListErrorKind::NoUsableNode);
  EXPECT_EQ(none.error().server_notice(), std::nullopt);

  auto no_select = extract_usable_nodes(config(R"({"type":"vless","tag":"n","server":"s"})"));
  ASSERT_FALSE(no_select.has_value());
  EXPECT_EQ(no_select.error().kind(), NodeListErrorKind::NoSelectGroup);
  EXPECT_EQ(no_select.error().server_notice(), std::nullopt);
}

TEST(UsableNodes, InvalidJsonCarriesTheReadersText) {
  auto r = extract_usable_nodes("{\"outbounds\":[");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NodeListErrorKind::InvalidJson);
  // Just the prefix is fixed, since the rest is the JSON reader's own wording.
  EXPECT_THAT(r.error().message(), HasSubstr("not valid json: "));
}

}  // namespace
}  // namespace orla::singbox
