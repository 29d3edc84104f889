#pragma once
// A JSON document as the strict record readers need it. nlohmann::json keeps the last of two equal keys,
// treats 1 and 1.0 alike and nests without limit; this tree keeps every member in document order (repeats
// included), remembers whether a number was written as an integer, and is built by a SAX parse that refuses
// nesting deeper than a bound.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace orla::json {

// Compact JSON text that writing never fails on: a byte that is not UTF-8 (quoted from outside input by an
// error text, say) is written as U+FFFD. For nlohmann::json and ordered_json alike.
template <class J>
[[nodiscard]] std::string dump_compact(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

class Value;
using Members = std::vector<std::pair<std::string, Value>>;
using Elements = std::vector<Value>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(b); }
  static Value integer(std::int64_t i) { return Value(i); }
  static Value unsigned_integer(std::uint64_t u) { return Value(u); }
  static Value floating(double d) { return Value(d); }
  static Value string(std::string s) { return Value(std::move(s)); }
  static Value array(Elements e) { return Value(std::move(e)); }
  static Value object(Members m) { return Value(std::move(m)); }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool as_bool() const { return std::get<bool>(data_); }
  // Int holds negative integers only; non-negative integers are UInt (as the parser reads them).
  [[nodiscard]] std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  [[nodiscard]] std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  [[nodiscard]] double as_float() const { return std::get<double>(data_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(data_); }
  [[nodiscard]] const Elements& as_array() const { return std::get<Elements>(data_); }
  [[nodiscard]] const Members& as_object() const { return std::get<Members>(data_); }

  // The last member named `key`, or null when there is none or this is no object (the lookup of the
  // program's lenient readers; the strict readers walk as_object() themselves).
  [[nodiscard]] const Value* find(std::string_view key) const;

  // How serde-style messages name this value: `string "abc"`, `integer `5``, `map`, `sequence`, ...
  [[nodiscard]] std::string describe() const;

 private:
  explicit Value(bool b) : data_(b) {}
  explicit Value(std::int64_t i) : data_(i) {}
  explicit Value(std::uint64_t u) : data_(u) {}
  explicit Value(double d) : data_(d) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  explicit Value(Elements e) : data_(std::move(e)) {}
  explicit Value(Members m) : data_(std::move(m)) {}

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Elements, Members> data_;
};

// Nesting bound of the record readers: the outermost array or object is level 1, level 128 fails.
inline constexpr std::size_t kMaxDepth = 127;

// Parses one JSON text; only white space may surround the value. Errors are texts such as
// kDepthError or "syntax error at byte N: ...".
// The error stays a text: the record readers hand it on as theirs (a line that answers quote whole).
[[nodiscard]] tl::expected<Value, std::string> parse_strict(std::string_view text, std::size_t max_depth = kMaxDepth);

// The error of a text nested deeper than its bound, from either parser.
inline constexpr std::string_view kDepthError = "recursion limit exceeded";

// Parses one JSON text into nlohmann::json, refusing nesting deeper than `max_depth` before anything walks
// the value (nlohmann's copy, print and compare recurse once per level). Errors: kDepthError, or the parser's
// text as library_error_text() gives it ("parse error at line 1, column 3: ...").
[[nodiscard]] tl::expected<nlohmann::json, std::string> parse_bounded(std::string_view text, std::size_t max_depth);

// nlohmann::json::parse(text) without exceptions: the value, or a discarded one (is_discarded()) when the text is
// not JSON. For the readers that only ask whether a text is JSON and what it holds; the library's parser is
// instantiated here once instead of in each of them (where it was a third of the file's compile).
[[nodiscard]] nlohmann::json parse_or_discarded(std::string_view text);

// Whether a value nests no deeper than `max_depth` (a scalar is level 0); walks without recursion.
[[nodiscard]] bool depth_within(const nlohmann::json& value, std::size_t max_depth);

// nlohmann's message of a failed parse without what quotes the input: the bracketed exception id, and the
// excerpt after "last read:" (or of a number too large), which may be part of a password or a key, are cut.
[[nodiscard]] std::string parse_error_message(std::string_view what);

// The text of one of nlohmann's exceptions as a user may see it: parse_error_message() of it, as valid UTF-8.
[[nodiscard]] std::string library_error_text(const nlohmann::json::exception& e);

// Conversions to and from nlohmann::json (which keeps the last of repeated keys and sorts object keys).
[[nodiscard]] Value from_nlohmann(const nlohmann::json& j);
[[nodiscard]] nlohmann::json to_nlohmann(const Value& v);

}  // namespace orla::json
