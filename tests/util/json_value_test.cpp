/*
 * Checks two JSON parsers and the wording of their errors. parse_strict gives a Value that keeps
 * repeated keys and remembers how a number was written, while parse_bounded gives an
 * nlohmann::json and is compared, text by text, with the library's own parse. Both report failure
 * through a returned error and refuse nesting beyond a bound. The parameterized suites take pairs
 * of a case name and a JSON text.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/case_names.h"
#include "util/json_value.h"

namespace {
using orla::json::parse_strict;
using orla::json::Value;
using orla::test::Named;

// A repeated key is neither merged nor refused while parsing: as_object still lists three members,
// so a caller that minds duplicates can find them.
TEST(ParseStrict, KeepsRepeatedKeysInOrder) {
  auto v = parse_strict(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[2].first, "a");
  EXPECT_EQ(v->find("a")->as_uint(), 3u);  // the lenient lookup sees the last
}

// The kind follows the spelling and not the value: 3600 is UInt, while 3600.0 and 3.6e3, which are
// equal to it, are Float. The fifth number is 2^64 - 1, the largest that UInt holds; one more
// becomes a Float instead of an error.
TEST(ParseStrict, RemembersHowNumbersWereWritten) {
  auto v = parse_strict(R"([3600, 3600.0, 3.6e3, -5, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(v);
  const auto& e = v->as_array();
  EXPECT_EQ(e[0].kind(), Value::Kind::UInt);
  EXPECT_EQ(e[1].kind(), Value::Kind::Float);
  EXPECT_EQ(e[2].kind(), Value::Kind::Float);
  EXPECT_EQ(e[3].kind(), Value::Kind::Int);
  EXPECT_EQ(e[4].kind(), Value::Kind::UInt);
  EXPECT_EQ(e[5].kind(), Value::Kind::Float);  // beyond 64 bits
}

// Builds empty arrays inside one another: nested(2) is [[]], and nested(0) is an empty text.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseStrict, NestingBound) {
  // 127 levels are the most that pass. The object around nested(127) further down adds one level,
  // which makes 128 and is refused.
  EXPECT_TRUE(parse_strict(nested(127)));
  auto too_deep = parse_strict(nested(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded");
  // Deep nesting under an unknown key counts as well.
  EXPECT_FALSE(parse_strict(R"({"x":)" + nested(127) + "}"));
}

// Whitespace may surround the value, but a second value may not follow it, and an empty text is an
// error rather than null.
TEST(ParseStrict, RefusesTrailingCharactersAndBadSyntax) {
  EXPECT_TRUE(parse_strict("  {\"a\":1}\n\t "));
  EXPECT_FALSE(parse_strict("{\"a\":1} x"));
  EXPECT_FALSE(parse_strict("{\"a\":1}{}"));
  EXPECT_FALSE(parse_strict(""));
  EXPECT_FALSE(parse_strict("{\"a\":}"));
}

TEST(ValueDescribe, NamesKindsAsReaderMessagesDo) {
  EXPECT_EQ(parse_strict("null")->describe(), "null");
  EXPECT_EQ(parse_strict("true")->describe(), "boolean `true`");
  EXPECT_EQ(parse_strict("-1")->describe(), "integer `-1`");
  EXPECT_EQ(parse_strict("1.5")->describe(), "floating point `1.5`");
  // The .0 is kept, so that a message shows why the number was not taken as an integer. Strings
  // are quoted and escaped, while arrays and objects are named without their contents.
  EXPECT_EQ(parse_strict("3600.0")->describe(), "floating point `3600.0`");
  EXPECT_EQ(parse_strict("\"a\\\"b\"")->describe(), "string \"a\\\"b\"");
  EXPECT_EQ(parse_strict("[]")->describe(), "sequence");
  EXPECT_EQ(parse_strict("{}")->describe(), "map");
}

}  // namespace

// A configuration's parse error reaches logs, results and uploaded telemetry: it names the place, never the
// text found there (a password, a key).
class ParseErrorText : public ::testing::TestWithParam<Named<>> {};

TEST_P(ParseErrorText, GivesThePositionWithoutTheInput) {
  auto v = parse_strict(GetParam().second);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("syntax error at byte ")) << v.error();
  // Every word is looked for in every message, so a leak is caught whichever part of the input it
  // comes from, as with the two strings of TwoStrings.
  for (const char* secret : {"hunter2", "s3cr3t", "1e999999"})
    EXPECT_EQ(v.error().find(secret), std::string::npos) << v.error();
  EXPECT_EQ(v.error().find("json.exception"), std::string::npos) << v.error();
}

// The inputs break in different ways. 1e999999 is even well-formed JSON and fails only because no
// double can hold it, yet its error must have the same form as a syntax error.
INSTANTIATE_TEST_SUITE_P(Inputs, ParseErrorText,
                         ::testing::Values(Named<>{"UnterminatedString", R"({"password":"hunter2)"},
                                           Named<>{"BareWord", R"({"password":hunter2})"},
                                           Named<>{"NewlineInString", "{\"password\":\"hunter2\ns3cr3t\"}"},
                                           Named<>{"NumberOverflow", R"({"n":1e999999})"},
                                           Named<>{"TwoStrings", R"({"k":"hunter2" "s3cr3t"})"}),
                         orla::test::CaseName{});

// The bracketed identifier in front goes, and so does the tail that quotes the input, as in last
// read: 'hunt' or parsing '1e999'. The quoted brace in the third text is a token the parser names
// itself, so that text stays whole.
TEST(ParseErrorMessage, CutsTheQuotedInput) {
  EXPECT_EQ(orla::json::parse_error_message("[json.exception.parse_error.101] parse error at line 1, column 12: "
                                            "syntax error while parsing value - invalid literal; last read: 'hunt'"),
            "parse error at line 1, column 12: syntax error while parsing value - invalid literal");
  EXPECT_EQ(orla::json::parse_error_message("[json.exception.out_of_range.406] number overflow parsing '1e999'"),
            "number overflow");
  EXPECT_EQ(orla::json::parse_error_message("syntax error while parsing object - unexpected '}'"),
            "syntax error while parsing object - unexpected '}'");
}

// parse_bounded gives what nlohmann::json::parse gives, value or message, for every text within the bound.
class ParseBoundedLikeTheLibrary : public ::testing::TestWithParam<Named<>> {};

TEST_P(ParseBoundedLikeTheLibrary, SameValueOrSameMessage) {
  const std::string& text = GetParam().second;
  auto bounded = orla::json::parse_bounded(text, orla::json::kMaxDepth);
  try {
    const auto expected = nlohmann::json::parse(text);
    ASSERT_TRUE(bounded) << bounded.error();
    EXPECT_EQ(*bounded, expected);
    EXPECT_EQ(bounded->dump(), expected.dump());  // also the integer and float forms, which == would equate
  } catch (const nlohmann::json::exception& e) {
    // The library's verdict picks the branch, so a text that it refuses and parse_bounded accepts
    // fails here.
    ASSERT_FALSE(bounded) << text;
    EXPECT_EQ(bounded.error(), orla::json::library_error_text(e));
  }
}

// The valid texts include a repeated key whose second object replaces the first instead of merging
// with it, which leaves only y. The invalid ones break at the start, in the middle and after a
// complete value.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseBoundedLikeTheLibrary,
    ::testing::Values(Named<>{"RepeatedKeyLastWins", R"({"a":1,"b":{"c":[1,2,{"d":null}]},"a":3})"},
                      Named<>{"RepeatedObjectKey", R"({"a":{"x":1},"a":{"y":2}})"},
                      Named<>{"Scalars",
                              R"([3600, 3600.0, -5, 18446744073709551615, 1.5e3, true, false, null, "\u00e9\n"])"},
                      Named<>{"SurroundingSpace", "  {\"a\":[]}\n\t "}, Named<>{"EmptyObject", "{}"},
                      Named<>{"EmptyArray", "[]"}, Named<>{"NestedEmpties", "[[],[{}],{}]"}, Named<>{"Zero", "0"},
                      Named<>{"String", "\"x\""}, Named<>{"Null", "null"}, Named<>{"TrailingWord", "{\"a\":1} x"},
                      Named<>{"TwoValues", "{} {}"}, Named<>{"ExtraBrace", "{}}"}, Named<>{"CutAfterKey", "{\"a\":"},
                      Named<>{"Empty", ""}, Named<>{"BareWord", "hello"}, Named<>{"NumberOverflow", R"({"a":1e400})"},
                      Named<>{"InvalidUtf8", "{\"a\":\"\xff\"}"}, Named<>{"TrailingComma", R"({"a":1,})"},
                      Named<>{"MissingComma", "[1 2]"}),
    orla::test::CaseName{});

TEST(ParseBounded, RefusesNestingDeeperThanItsBound) {
  EXPECT_TRUE(orla::json::parse_bounded(nested(127), 127));
  // The depths are 128, 1 + 127 = 128 and 2 + 127 = 129: objects and arrays count alike.
  for (const std::string& text : {nested(128), R"({"x":)" + nested(127) + "}", R"([1,{"a":)" + nested(127) + "}]"}) {
    auto too_deep = orla::json::parse_bounded(text, 127);
    ASSERT_FALSE(too_deep) << text;
    EXPECT_EQ(too_deep.error(), orla::json::kDepthError);
  }
  // The bound is on the deepest path, not on the number of containers. This text has three
  // containers but is two deep, so the count must go down again when the first array closes; [2]
  // in place of 2 makes it three deep.
  EXPECT_TRUE(orla::json::parse_bounded(R"({"a":[1],"b":{"c":2}})", 2));
  EXPECT_FALSE(orla::json::parse_bounded(R"({"a":[1],"b":{"c":[2]}})", 2));
  // A bare scalar has depth 0, so a bound of 0 admits it and refuses even an empty array.
  EXPECT_TRUE(orla::json::parse_bounded("5", 0));
  EXPECT_FALSE(orla::json::parse_bounded("[]", 0));
  // Nesting too deep is found before a syntax error further on.
  EXPECT_EQ(orla::json::parse_bounded(nested(200) + "x", 127).error(), orla::json::kDepthError);
}
