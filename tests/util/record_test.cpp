/*
 * Checks how RecordTable turns JSON text into structs and structs back into JSON. Each table is
 * built by chained field calls, whose order gives the array positions, decides which missing field
 * is reported first and sets the order of written members. The reading suites pass a row's text to
 * read_text and compare the result with success or an exact error string. The writing suite dumps
 * a record, compares the text and reads it back. A Decode specialization links the table of Basket
 * to the table of its elements.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/record.h"

#include "support/case_names.h"
#include "support/reader_cases.h"

namespace {
using orla::record::Omit;
using orla::record::Presence;
using orla::record::RecordTable;

// Has a member for each kind of value the reading cases need: text, signed and unsigned 64-bit
// integers, a list, an optional and a flag. A default-constructed Sample has flag false, which is
// what the test of absent members expects.
struct Sample {
  std::string name;
  std::int64_t when = 0;
  std::uint64_t count = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  bool flag = false;
};

// Built on the first call and kept for the whole run. The position of a field call is its array
// position: an array of five leaves out only flag, which is Defaulted, and reads; an array of
// three also leaves out tags and note, and fails.
const RecordTable<Sample>& reader() {
  static const auto r = RecordTable<Sample>("Sample")
                            .field("name", &Sample::name)
                            .field("when", &Sample::when)
                            .field("count", &Sample::count)
                            .field("tags", &Sample::tags, Presence::Defaulted)
                            .field("note", &Sample::note)
                            .field("flag", &Sample::flag, Presence::Defaulted);
  return r;
}

// Holds pointers to string literals, so rows can be copied freely and nothing has to be freed.
struct Case {
  const char* name;
  const char* text;
  const char* error;  // nullptr: reads
};

class RecordTableCases : public ::testing::TestWithParam<Case> {};

TEST_P(RecordTableCases, ReadsOrFailsWithTheExactText) {
  const auto& c = GetParam();
  orla::test::expect_reads_or_fails(reader().read_text(c.text), c.error);
}

// Several rows sit on a limit. 18446744073709551615 is 2^64 - 1 and fits count, while
// 9223372036854775808 is 2^63, one more than when can hold. 3600.0 and 3.6e3 fail with the same
// text, because the form of the number decides and not whether its value is whole. A null for tags
// fails although tags may be left out: Defaulted covers absence, not null.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordTableCases,
    ::testing::Values(
        Case{"TheRequiredFields", R"({"name":"a","when":-5,"count":1})", nullptr},
        Case{"KeysInAnyOrderAndUnknownOnesSkipped",
             R"({"count":1,"when":0,"name":"a","extra":{"deep":[1,{"x":null}]}})", nullptr},
        Case{"AMissingCount", R"({"name":"a","when":0})", "missing field `count`"},
        Case{"TheFirstMissingFieldInOrder", R"({"when":0})", "missing field `name`"},
        Case{"ARepeatedKey", R"({"name":"a","name":"a","when":0,"count":1})", "duplicate field `name`"},
        Case{"AnIntegerWithAFraction", R"({"name":"a","when":3600.0,"count":1})",
             "invalid type: floating point `3600.0`, expected i64"},
        Case{"AnIntegerWithAnExponent", R"({"name":"a","when":3.6e3,"count":1})",
             "invalid type: floating point `3600.0`, expected i64"},
        Case{"ASignedIntegerBeyond64Bits", R"({"name":"a","when":9223372036854775808,"count":1})",
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{"ANegativeUnsignedInteger", R"({"name":"a","when":0,"count":-1})",
             "invalid value: integer `-1`, expected u64"},
        Case{"TheLargestUnsignedInteger", R"({"name":"a","when":0,"count":18446744073709551615})", nullptr},
        Case{"ANullText", R"({"name":null,"when":0,"count":1})", "invalid type: null, expected a string"},
        Case{"ANullList", R"({"name":"a","when":0,"count":1,"tags":null})", "invalid type: null, expected a sequence"},
        Case{"AListWithANumber", R"({"name":"a","when":0,"count":1,"tags":["x",1]})",
             "invalid type: integer `1`, expected a string"},
        Case{"AnOptionalTextThatIsANumber", R"({"name":"a","when":0,"count":1,"note":5})",
             "invalid type: integer `5`, expected a string"},
        Case{"AFlagThatIsANumber", R"({"name":"a","when":0,"count":1,"flag":0})",
             "invalid type: integer `0`, expected a boolean"},
        Case{"AFlagThatIsText", R"({"name":"a","when":0,"count":1,"flag":"true"})",
             "invalid type: string \"true\", expected a boolean"},
        Case{"AText", R"("text")", "invalid type: string \"text\", expected struct Sample"},
        Case{"AShortArray", R"(["a",1,2])", "invalid length 3, expected struct Sample with 6 elements"},
        Case{"AnArrayWithoutTheDefaultedFields", R"(["a",1,2,[],null])", nullptr},
        Case{"ALongArray", R"(["a",1,2,[],null,true,7])", "invalid length 7, expected fewer elements in array"}),
    orla::test::CaseName());

// The object before the stray x has all it needs and would read alone, so the failure can come
// only from what follows it.
TEST(RecordTable, TrailingCharactersFail) { EXPECT_FALSE(reader().read_text(R"({"name":"a","when":0,"count":1} x)")); }

// Unlike tags and flag, note is not marked Defaulted; in an object its optional type is enough to
// let it be absent.
TEST(RecordTable, DefaultsOfAbsentMembers) {
  auto r = reader().read_text(R"({"name":"a","when":1,"count":2})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->flag);
}

// The text has two wrong types and no when. The error of count wins because count stands first in
// the text, although name comes first in the table. Missing fields go by table order instead, as
// the row with only when shows.
TEST(RecordTable, FirstErrorInDocumentOrderWins) {
  auto r = reader().read_text(R"({"count":"x","name":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: string \"x\", expected u64");
}

// A list of nested records: each element read by the element's table, in either form.
struct Item {
  std::string name;
  std::int64_t at = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Basket {
  std::vector<Item> items;
};

const RecordTable<Item>& item_table() {
  static const auto t = RecordTable<Item>("Item").field("name", &Item::name).field("at", &Item::at);
  return t;
}

}  // namespace

namespace orla::record {
// The unnamed namespace is closed around this because a specialization must be declared in a
// namespace that encloses its template. It has to stand before basket_table, whose items field
// needs Decode<Item>: specializing after the first implicit use is ill-formed.
template <>
struct Decode<Item> {
  static auto read(const json::Value& v) { return item_table().read(v); }
};
}  // namespace orla::record

namespace {

const RecordTable<Basket>& basket_table() {
  static const auto t = RecordTable<Basket>("Basket").field("items", &Basket::items);
  return t;
}

class RecordListCases : public ::testing::TestWithParam<Case> {};

TEST_P(RecordListCases, ReadsOrFailsWithTheExactText) {
  const auto& c = GetParam();
  orla::test::expect_reads_or_fails(basket_table().read_text(c.text), c.error);
}

// Elements may mix both forms in one list. In [["a",1],{"name":"b"}] the first reads by position
// and the second lacks at; the message is the one Item's table gives, with no index or path added.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordListCases,
    ::testing::Values(Case{"AnEmptyList", R"({"items":[]})", nullptr},
                      Case{"ObjectAndArrayElements", R"({"items":[{"at":1,"name":"a"},["b",2]]})", nullptr},
                      Case{"NullIsNoList", R"({"items":null})", "invalid type: null, expected a sequence"},
                      Case{"AnElementMissingAField", R"({"items":[["a",1],{"name":"b"}]})", "missing field `at`"},
                      Case{"AnElementThatIsNoRecord", R"({"items":[["a",1],"x"]})",
                           "invalid type: string \"x\", expected struct Item"}),
    orla::test::CaseName());

// The pair "a", 1 comes first and last, so sorting the list or dropping duplicates would fail
// here.
TEST(RecordList, KeepsTheElementsInOrder) {
  auto r = basket_table().read_text(R"({"items":[{"at":1,"name":"a"},["b",2],["a",1]]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->items, (std::vector<Item>{{"a", 1}, {"b", 2}, {"a", 1}}));
}

// Writing walks the reader's table: members in field order, none as null, the omitted ones only while unset,
// and reading the written text gives the record back.
struct Shared {
  std::optional<std::string> origin;
  friend bool operator==(const Shared&, const Shared&) = default;
};

// Takes origin from a base, so &Written::origin is really a pointer to a member of Shared, and the
// table has to accept that. The defaulted comparison includes the base and therefore needs
// Shared's own operator.
struct Written : Shared {
  std::string name;
  std::optional<std::int32_t> delay;
  bool urgent = false;
  std::optional<std::string> hint;
  std::vector<std::string> tags;
  friend bool operator==(const Written&, const Written&) = default;
};

// origin is written second, after name, although it belongs to the base: output follows these
// calls and not the layout. tags is Defaulted without an Omit, so it may be absent when read but
// is written as [] when empty.
const RecordTable<Written>& written_reader() {
  static const auto r = RecordTable<Written>("Written")
                            .field("name", &Written::name)
                            .field("origin", &Written::origin)
                            .field("delay", &Written::delay)
                            .field("urgent", &Written::urgent, Presence::Defaulted, Omit::WhenUnset)
                            .field("hint", &Written::hint, Presence::Defaulted, Omit::WhenUnset)
                            .field("tags", &Written::tags, Presence::Defaulted);
  return r;
}

struct WriteCase {
  const char* name;
  Written record;
  const char* text;
};

class RecordWriterCases : public ::testing::TestWithParam<WriteCase> {};

TEST_P(RecordWriterCases, WritesTheExactTextAndReadsItBack) {
  const auto& c = GetParam();
  const std::string text = written_reader().write(c.record).dump();
  EXPECT_EQ(text, c.text);
  auto back = written_reader().read_text(text);
  // Stops the test on a failed read, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c.record);
}

Written full_written() {
  Written w;
  w.origin = "o";
  w.name = "n \"q\"";
  w.delay = -7;
  w.urgent = true;
  // Set but empty: WhenUnset must still write this as "hint":"", as only an optional without a
  // value counts as unset.
  w.hint = "";
  w.tags = {"a", "b"};
  return w;
}

// With nothing set, origin and delay appear as null while urgent and hint vanish, so false counts
// as unset for urgent.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordWriterCases,
    ::testing::Values(WriteCase{"NothingSet", Written{}, R"({"name":"","origin":null,"delay":null,"tags":[]})"},
                      WriteCase{
                          "EverythingSet", full_written(),
                          R"({"name":"n \"q\"","origin":"o","delay":-7,"urgent":true,"hint":"","tags":["a","b"]})"}),
    orla::test::CaseName());

// ordered_json keeps insertion order, so the dump shows that the members are appended and that
// first stays untouched.
TEST(RecordWriter, AddsToAnObjectAfterItsMembers) {
  nlohmann::ordered_json out = {{"first", 1}};
  written_reader().write_into(Written{}, out);
  EXPECT_EQ(out.dump(), R"({"first":1,"name":"","origin":null,"delay":null,"tags":[]})");
}

// field_with receives a read function and nothing to write with. Building the table and reading
// still work; the refusal comes at write, even for a record whose origin is unset.
TEST(RecordWriter, AFieldWithoutAnEncoderCannotBeWritten) {
  const auto r = RecordTable<Shared>("Shared").field_with("origin", &Shared::origin, Presence::Optional,
                                                          orla::record::Decode<std::optional<std::string>>::read);
  EXPECT_TRUE(r.read_text(R"({"origin":"x"})"));
  EXPECT_THROW((void)r.write(Shared{}), std::logic_error);
}

}  // namespace
