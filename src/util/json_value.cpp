/*
 * Turns JSON text into trees and converts between the two kinds used here. Both builders receive
 * the parser's events one by one, keep a stack of the containers still open, and end the parse by
 * returning false, as they do when one more container would pass the depth bound. They store the
 * error text or the finished root, and result() hands it out once sax_parse() has returned. The
 * remaining functions work on finished values: a depth check, lookup and naming of a Value,
 * clean-up of the library's error texts, and recursive conversion in both directions.
 */
#include "util/json_value.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace orla::json {
namespace {

// Builds a Value tree from nlohmann's SAX events, keeping repeated keys and integer forms.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value::null()); }
  bool boolean(bool b) override { return put(Value::boolean(b)); }
  // The parser reports an integer with a minus sign here and one without through
  // number_unsigned(), so -5 becomes Int and 5 becomes UInt.
  bool number_integer(number_integer_t i) override { return put(Value::integer(i)); }
  bool number_unsigned(number_unsigned_t u) override { return put(Value::unsigned_integer(u)); }
  // An integer literal too large for 64 bits also arrives here, already turned into a double.
  bool number_float(number_float_t d, const string_t&) override { return put(Value::floating(d)); }
  bool string(string_t& s) override { return put(Value::string(std::move(s))); }
  // Reading JSON text never raises this event, but the interface demands an override because the
  // library's binary formats do.
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(true); }
  // Parks the key in the object's frame until its value is complete. A container as the value
  // pushes its own frame on top, so the key is still here when close() files the child.
  bool key(string_t& k) override {
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = fmt::format("syntax error at byte {}: {}", position, library_error_text(ex));
    return false;
  }

  // The error is looked at first because a root may exist beside it: for `1 2` the 1 is already
  // stored when strict mode rejects the rest. The root is moved out, so call this once.
  tl::expected<Value, std::string> result() {
    if (!error_.empty()) return tl::unexpected(error_);
    if (!root_) return tl::unexpected(std::string("EOF while parsing a value"));
    return std::move(*root_);
  }

 private:
  // A container whose end has not been read yet. Only the list that matches is_object gets filled.
  struct Frame {
    bool is_object = false;
    std::string pending_key;
    Members members;
    Elements elements;
  };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool open(bool is_object) {
    // The stack holds the containers already open, so the new one would be at level size() + 1.
    // With a bound of 127 and 127 open frames, 128 > 127 ends the parse. Scalars are not checked.
    if (stack_.size() + 1 > max_depth_) return fail(std::string(kDepthError));
    stack_.emplace_back().is_object = is_object;
    return true;
  }

  bool close() {
    // The frame leaves the stack before put() runs, so put() sees the parent on top and files the
    // finished container there, or makes it the root.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return put(frame.is_object ? Value::object(std::move(frame.members)) : Value::array(std::move(frame.elements)));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (auto& top = stack_.back(); top.is_object) {
      // Appending instead of looking the key up is what keeps repeated keys, in document order.
      top.members.emplace_back(std::move(top.pending_key), std::move(v));
    } else {
      top.elements.push_back(std::move(v));
    }
    return true;
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  // For a container this stays empty until its closing bracket has been read.
  std::optional<Value> root_;
  std::string error_;
};

// Builds nlohmann::json from the parser's events as json::parse does (the last of repeated keys wins), and
// refuses to open a container deeper than the bound. json::parse with a callback could check the depth too,
// but its builder walks the parent object again after every member object closes, which makes a document
// with thousands of member objects quadratic.
class BoundedBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit BoundedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return store(nullptr); }
  bool boolean(bool b) { return store(b); }
  bool number_integer(number_integer_t i) { return store(i); }
  bool number_unsigned(number_unsigned_t u) { return store(u); }
  bool number_float(number_float_t d, const string_t&) { return store(d); }
  bool string(string_t& s) { return store(std::move(s)); }
  bool binary(binary_t& b) { return store(std::move(b)); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(string_t& k) {
    // operator[] creates the member, or finds the one a repeated key made before. For
    // {"a":1,"a":2} both events yield the same slot, and the 2 overwrites the 1.
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    error_ = library_error_text(ex);
    return false;
  }

  tl::expected<json, std::string> result(bool parsed) {
    if (!error_.empty()) return tl::unexpected(std::move(error_));
    if (!parsed) return tl::unexpected(std::string("parse error"));
    return std::move(root_);
  }

 private:
  bool store(json value) {
    put(std::move(value));
    return true;
  }

  // Puts a value where the document places it next; returns where it went.
  json* put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (json& parent = *open_.back(); parent.is_array()) {
      // The underlying vector is used directly because json::push_back() does not return the new
      // element, whose address open() needs.
      auto& elements = parent.get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(json::value_t type) {
    // With a bound of 2, [[1]] passes, while the third bracket of [[[1]]] finds two containers
    // open and stops before anything is added.
    if (open_.size() >= max_depth_) {
      error_ = kDepthError;
      return false;
    }
    // A parent never moves while a child is open: values are only ever added to the innermost container.
    open_.push_back(put(json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  json root_;
  // The path from root_ down to the innermost open container. The pointers lead into root_'s own
  // tree and own nothing.
  std::vector<json*> open_;
  // Where the next member value goes, set by key(). A nested object overwrites it, which does no
  // harm: after the child closes, the parent's next value is preceded by its own key().
  json* member_ = nullptr;
  std::string error_;
};

}  // namespace

std::string library_error_text(const nlohmann::json::exception& e) {
  return text::utf8_lossy(parse_error_message(e.what()));
}

tl::expected<nlohmann::json, std::string> parse_bounded(std::string_view text, std::size_t max_depth) {
  BoundedBuilder builder(max_depth);
  const bool parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  return builder.result(parsed);
}

nlohmann::json parse_or_discarded(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

bool depth_within(const nlohmann::json& value, std::size_t max_depth) {
  // Each entry pairs a value with the number of containers around it. For [[1]] and a bound of 1
  // the outer array has depth 0 and passes, the inner one has depth 1, and 2 > 1 gives false.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    // Copied rather than referenced, since pop_back() destroys the entry.
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > max_depth) return false;
    for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const Value* found = nullptr;
  // Runs to the end instead of stopping at the first match, so the last repeat wins, as it does in
  // nlohmann::json. The pointer returned leads into this Value and lives no longer than its member
  // list.
  for (const auto& [k, v] : as_object()) {
    if (k == key) found = &v;
  }
  return found;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", as_bool());
    case Kind::Int:
      return fmt::format("integer `{}`", as_int());
    case Kind::UInt:
      return fmt::format("integer `{}`", as_uint());
    case Kind::Float: {
      std::string text = fmt::format("{}", as_float());
      // A whole number such as 2.0 may be printed as `2`, which would read like an integer, so
      // `.0` is added. An exponent already marks a float, and the `n` leaves `nan` and `inf`
      // alone.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Kind::String:
      return fmt::format("string {}", nlohmann::json(as_string()).dump());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

std::string parse_error_message(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value -
  // invalid literal; last read: '<input>'" or "[json.exception.out_of_range.406] number overflow parsing '<input>'".
  if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  // Cuts from the first occurrence of a marker, so an excerpt that contains the marker itself
  // still goes entirely. The second sample above comes out as "number overflow".
  for (const std::string_view quoting : {std::string_view("; last read:"), std::string_view(" parsing '")}) {
    if (const auto at = what.find(quoting); at != std::string_view::npos) what = what.substr(0, at);
  }
  return std::string(what);
}

tl::expected<Value, std::string> parse_strict(std::string_view text, std::size_t max_depth) {
  TreeBuilder builder(max_depth);
  // The return value is not needed: an event that returns false has set the error text first, and
  // result() goes by that.
  nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  return builder.result();
}

Value from_nlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value::null();
    case nlohmann::json::value_t::boolean:
      return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer: {
      const auto i = j.get<std::int64_t>();
      // A json built in code can hold a non-negative number as a signed one. It becomes UInt here,
      // so that 5 has the same kind whether it was parsed or assigned.
      return i < 0 ? Value::integer(i) : Value::unsigned_integer(static_cast<std::uint64_t>(i));
    }
    case nlohmann::json::value_t::number_unsigned:
      return Value::unsigned_integer(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value::floating(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value::string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Elements e;
      e.reserve(j.size());
      for (const auto& x : j) e.push_back(from_nlohmann(x));
      return Value::array(std::move(e));
    }
    case nlohmann::json::value_t::object: {
      Members m;
      m.reserve(j.size());
      for (const auto& [k, v] : j.items()) m.emplace_back(k, from_nlohmann(v));
      return Value::object(std::move(m));
    }
    // Binary data has no counterpart in Value, so it turns into null.
    case nlohmann::json::value_t::binary:
      return Value::null();
  }
  return Value::null();
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.as_bool();
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::UInt:
      return v.as_uint();
    case Value::Kind::Float:
      return v.as_float();
    case Value::Kind::String:
      return v.as_string();
    case Value::Kind::Array: {
      // Started as an array explicitly: a default json is null, and an empty list would come out
      // as null instead of []. The object case below does the same for {}.
      auto out = nlohmann::json::array();
      for (const auto& e : v.as_array()) out.push_back(to_nlohmann(e));
      return out;
    }
    case Value::Kind::Object: {
      auto out = nlohmann::json::object();
      // Assignment lets a later repeat replace an earlier one, which agrees with find().
      for (const auto& [k, e] : v.as_object()) out[k] = to_nlohmann(e);
      return out;
    }
  }
  return nullptr;
}

}  // namespace orla::json
