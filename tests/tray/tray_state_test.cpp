// Reading the tray state the interface sends, and comparing states.
#include <gtest/gtest.h>

#include "tray/tray_state.h"

namespace orla::tray {
namespace {

// Shortens the calls below. A failure comes back as the reader's message, which the tests print or
// search.
tl::expected<TrayState, std::string> read(std::string_view text) { return tray_state_reader().read_text(text); }

// Nothing is required at the top level: each field has a default. The fields are also checked one
// by one, because comparing with default_tray_state() alone would still pass if both sides changed
// together.
TEST(TrayStateRead, EmptyObjectIsTheDefaultState) {
  auto s = read("{}");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, default_tray_state());
  EXPECT_FALSE(s->logged_in);
  EXPECT_EQ(s->selected_tag, "auto");
  EXPECT_EQ(s->close_action, "");
  EXPECT_EQ(s->tooltip, "");
  EXPECT_EQ(s->labels.quit, "退出");
  EXPECT_EQ(s->labels.busy, "处理中\u2026");
  EXPECT_EQ(s->labels.method_locked, "已连接 \u2014 请先断开才能切换");
  EXPECT_EQ(s->labels.method_tun, "增强模式 (TUN)");
}

// Unknown keys sit in the state, in a scene and in the labels, and none of them causes a failure.
// The scene is written as an object and the node as a two-element array, tag first, so both
// spellings of a node are covered in one text.
TEST(TrayStateRead, FullObjectAndUnknownKeysAtEveryLevel) {
  auto s = read(R"({"logged_in":true,"connected":true,"busy":false,"global_mode":true,"tun_mode":true,
    "tun_supported":true,"close_action":"minimize","selected_tag":"hk","extra":1,
    "scenes":[{"tag":"auto","label":"自动","x":null}],"nodes":[["hk","香港"]],"tooltip":"OrlaNet · 已连接",
    "labels":{"quit":"Quit","unknown":"?"}})");
  // The assertion ends the test on failure, so the dereferences below are not reached without a
  // value.
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->logged_in && s->connected && s->global_mode && s->tun_mode && s->tun_supported);
  EXPECT_FALSE(s->busy);
  EXPECT_EQ(s->close_action, "minimize");
  EXPECT_EQ(s->selected_tag, "hk");
  EXPECT_EQ(s->scenes, (std::vector<TrayNode>{{"auto", "自动"}}));
  EXPECT_EQ(s->nodes, (std::vector<TrayNode>{{"hk", "香港"}}));
  EXPECT_EQ(s->tooltip, "OrlaNet · 已连接");
  // Only quit given: the other 18 texts keep their defaults.
  TrayLabels expected = default_tray_labels();
  // Labels are merged key by key over the defaults; giving one does not blank the others.
  expected.quit = "Quit";
  EXPECT_EQ(s->labels, expected);
}

// In the array form the position names the field: the third value is busy, the seventh
// close_action, the eighth selected_tag and the eleventh tooltip. Moving a field in the
// declaration would change what such an array means. The labels array holds one text, which goes
// to show, and the rest keep their defaults.
TEST(TrayStateRead, ArrayFormsTakeDeclarationOrderAndDefaultTheTail) {
  auto s = read(R"([true, false, true, false, false, false, "exit", "x", [], [], "tip", ["Show"]])");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->logged_in);
  EXPECT_TRUE(s->busy);
  EXPECT_EQ(s->close_action, "exit");
  EXPECT_EQ(s->selected_tag, "x");
  EXPECT_EQ(s->tooltip, "tip");
  EXPECT_EQ(s->labels.show, "Show");
  EXPECT_EQ(s->labels.connect, "立即连接");

  // A single value is enough for a state, and the missing tail is filled with defaults.
  auto short_state = read("[true]");
  ASSERT_TRUE(short_state) << short_state.error();
  EXPECT_EQ(short_state->selected_tag, "auto");
}

// A text that must be refused, with a piece of the message expected for it.
struct Bad {
  const char* name;
  const char* json;
  const char* message_part;
};

class TrayStateReject : public ::testing::TestWithParam<Bad> {};

// Any bad part refuses the whole state, so no half-read state comes back. Only part of the message
// is compared, which leaves room for more text around it.
TEST_P(TrayStateReject, FailsWholeWithTheReadersMessage) {
  auto s = read(GetParam().json);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find(GetParam().message_part), std::string::npos) << s.error();
}

// Null is not the same as a missing key: busy and labels may be left out but not be null. A node
// needs both fields in either form, unlike a state or labels, whose missing fields get defaults.
// The two long arrays are each one value over: 13 for 12 state fields and 20 for 19 labels. A
// repeated key is an error even though each value is valid alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrayStateReject,
    ::testing::Values(
        Bad{"busy_null", R"({"busy":null})", "expected a boolean"},
        Bad{"tooltip_number", R"({"tooltip":5})", "expected a string"},
        Bad{"labels_null", R"({"labels":null})", "expected struct TrayLabels"},
        Bad{"labels_text", R"({"labels":"x"})", "expected struct TrayLabels"},
        Bad{"state_string", R"("x")", "expected struct TrayState"},
        Bad{"node_without_label", R"({"nodes":[{"tag":"a"}]})", "missing field `label`"},
        Bad{"node_without_tag", R"({"scenes":[{"label":"a"}]})", "missing field `tag`"},
        Bad{"node_one_element_array", R"({"nodes":[["a"]]})", "expected struct TrayNode with 2 elements"},
        Bad{"node_three_element_array", R"({"nodes":[["a","b","c"]]})", "expected fewer elements"},
        Bad{"node_number", R"({"nodes":[1]})", "expected struct TrayNode"},
        Bad{"nodes_object", R"({"nodes":{}})", "expected a sequence"},
        Bad{"state_array_too_long", R"([false,false,false,false,false,false,"","",[],[],"",{},1])",
            "expected fewer elements"},
        Bad{"labels_array_too_long",
            R"({"labels":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17","18","19","20"]})",
            "expected fewer elements"},
        Bad{"duplicate_key", R"({"busy":true,"busy":false})", "duplicate field `busy`"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys may come in any order, inside a node as well, because the comparison is made on the values
// that were read and not on the text.
TEST(TrayStateEquality, KeyOrderDoesNotMatterButEveryByteDoes) {
  auto a = read(R"({"logged_in":true,"nodes":[{"tag":"a","label":"A"},{"tag":"b","label":"B"}]})");
  auto b = read(R"({"nodes":[{"label":"A","tag":"a"},{"tag":"b","label":"B"}],"logged_in":true})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  // The order of nodes is part of the state, since the menu ids count positions in that list. A
  // swapped pair must therefore count as a change.
  auto moved = read(R"({"logged_in":true,"nodes":[{"tag":"b","label":"B"},{"tag":"a","label":"A"}]})");
  auto relabelled = read(R"({"logged_in":true,"nodes":[{"tag":"a","label":"A"},{"tag":"b","label":"B"}],
                             "labels":{"mode":"Mode"}})");
  // One trailing blank in a label is enough to make the states differ; labels are not trimmed when
  // read or compared.
  auto spaced = read(R"({"logged_in":true,"nodes":[{"tag":"a","label":"A "},{"tag":"b","label":"B"}]})");
  ASSERT_TRUE(moved && relabelled && spaced);
  EXPECT_NE(*a, *moved);
  EXPECT_NE(*a, *relabelled);
  EXPECT_NE(*a, *spaced);
}

// The return value tells whether the stored state was replaced. It is false for a state equal to
// the stored one, first for the default that the store starts with and then for the second copy of
// next.
TEST(TrayStateStore, StartsDefaultAndReplacesOnlyOnChange) {
  TrayStateStore store;
  EXPECT_EQ(store.snapshot(), default_tray_state());
  EXPECT_FALSE(store.replace_if_changed(default_tray_state()));
  TrayState next;
  next.logged_in = true;
  EXPECT_TRUE(store.replace_if_changed(next));
  EXPECT_EQ(store.snapshot(), next);
  EXPECT_FALSE(store.replace_if_changed(next));
}

}  // namespace
}  // namespace orla::tray
