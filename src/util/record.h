#pragma once
// One strict reader for every record that crosses a file, the wire or the command bridge, and the writer of
// the records the client writes itself.
//
// A record is described once, by a table of its fields in declaration order, which both reads and writes it:
//
//   const auto& table = RecordTable<StickyFile>("StickyFile")
//                           .field("base", &StickyFile::base)
//                           .field("ok_at", &StickyFile::ok_at);
//   tl::expected<StickyFile, std::string> sticky = table.read_text(bytes);
//   nlohmann::ordered_json written = table.write(sticky);
//
// Writing walks the same fields: an object with the members in field order, each value as Encode<T> gives it
// (none as null), or left out when the field is marked Omit::WhenUnset and holds its default (none, false).
// Reading a written record gives the record back; a field added to the table is read and written alike.
//
// Reading follows one set of rules everywhere: an object (members in any order, unknown keys skipped, a known
// key given twice fails "duplicate field `k`", the first missing required field in declaration order fails
// "missing field `k`") or an array of the values in declaration order ("invalid length N, expected struct X
// with M elements" when short, "invalid length N, expected fewer elements in array" when long); anything
// else fails "invalid type: <found>, expected struct X". Values are typed strictly: integers must be written
// without fraction or exponent and fit their width, texts must be strings, and so on.
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "util/json_value.h"

namespace orla::record {

// A plain text, not an Error: the reader's line ("missing field `k`") is quoted whole in answers and no caller branches
// on it.
using Status = tl::expected<void, std::string>;

[[nodiscard]] inline std::string invalid_type(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", v.describe(), expected);
}
[[nodiscard]] inline std::string invalid_value(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", v.describe(), expected);
}

// Decode<T>::read turns one JSON value into a T. Specialise it for a nested record or an enumeration.
template <class T>
struct Decode;

template <>
struct Decode<bool> {
  static tl::expected<bool, std::string> read(const json::Value& v) {
    if (v.kind() != json::Value::Kind::Bool) return tl::unexpected(invalid_type(v, "a boolean"));
    return v.as_bool();
  }
};

template <>
struct Decode<std::string> {
  static tl::expected<std::string, std::string> read(const json::Value& v) {
    if (v.kind() != json::Value::Kind::String) return tl::unexpected(invalid_type(v, "a string"));
    return v.as_string();
  }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<I, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<I, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<I, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<I, std::uint16_t>)
    return "u16";
  else
    return "u8";
}
}  // namespace detail

template <class I>
requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)struct Decode<I> {
  static tl::expected<I, std::string> read(const json::Value& v) {
    constexpr auto name = detail::integer_name<I>();
    switch (v.kind()) {
      case json::Value::Kind::Int: {
        const std::int64_t i = v.as_int();
        if constexpr (std::is_signed_v<I>) {
          if (i >= std::numeric_limits<I>::min()) return static_cast<I>(i);
        }
        return tl::unexpected(invalid_value(v, name));
      }
      case json::Value::Kind::UInt: {
        const std::uint64_t u = v.as_uint();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
        return tl::unexpected(invalid_value(v, name));
      }
      default:
        return tl::unexpected(invalid_type(v, name));
    }
  }
};

// An array whose every element is read as T; the first element that does not read fails the whole list.
template <class T>
struct Decode<std::vector<T>> {
  static tl::expected<std::vector<T>, std::string> read(const json::Value& v) {
    if (v.kind() != json::Value::Kind::Array) return tl::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto t = Decode<T>::read(e);
      if (!t) return tl::unexpected(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  }
};

// Any JSON value, kept whole.
template <>
struct Decode<nlohmann::json> {
  static tl::expected<nlohmann::json, std::string> read(const json::Value& v) { return json::to_nlohmann(v); }
};

// null gives none; anything else is read as T.
template <class T>
struct Decode<std::optional<T>> {
  static tl::expected<std::optional<T>, std::string> read(const json::Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto t = Decode<T>::read(v);
    if (!t) return tl::unexpected(t.error());
    return std::optional<T>(std::move(*t));
  }
};

// Encode<T>::write turns a T into its JSON value, the way Decode<T> reads it back. Specialise it beside
// Decode<T> for a nested record or an enumeration.
template <class T>
struct Encode;

template <>
struct Encode<bool> {
  static nlohmann::ordered_json write(bool v) { return v; }
};

template <>
struct Encode<std::string> {
  static nlohmann::ordered_json write(const std::string& v) { return v; }
};

template <class I>
requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)struct Encode<I> {
  static nlohmann::ordered_json write(I v) { return v; }
};

template <>
struct Encode<std::vector<std::string>> {
  static nlohmann::ordered_json write(const std::vector<std::string>& v) { return v; }
};

template <>
struct Encode<nlohmann::json> {
  static nlohmann::ordered_json write(const nlohmann::json& v) { return nlohmann::ordered_json(v); }
};

template <class T>
struct Encode<std::optional<T>> {
  static nlohmann::ordered_json write(const std::optional<T>& v) { return v ? Encode<T>::write(*v) : nullptr; }
};

enum class Presence {
  Required,  // missing from an object: "missing field"; missing from an array: "invalid length"
  Optional,  // missing from an object: the default (none); missing from an array: "invalid length"
  Defaulted  // missing from either form: the default
};

enum class Omit {
  Never,     // always written; none as null
  WhenUnset  // left out of the written object while the value is its default (none, false)
};

// A type with an Encode<T>: records made only of such fields can be written.
template <class T>
concept encodable = requires(const T& t) {
  { Encode<T>::write(t) } -> std::convertible_to<nlohmann::ordered_json>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R>
class RecordTable {
 public:
  explicit RecordTable(std::string_view name) : expected_(fmt::format("struct {}", name)) {}

  // A field read with Decode<T> and, where there is an Encode<T>, written with it. Optional members
  // (std::optional<T>) default to Presence::Optional. The member may be one of a base class of R (fields
  // shared by several records).
  template <class T, class C>
  requires std::is_base_of_v<C, R> RecordTable& field(std::string key, T C::*member,
                                                      std::optional<Presence> presence = std::nullopt,
                                                      Omit omit = Omit::Never) {
    const Presence p = presence.value_or(default_presence<T>());
    if constexpr (encodable<T>)
      return field_with(std::move(key), member, p, Decode<T>::read, Encode<T>::write, omit);
    else
      return field_with(std::move(key), member, p, Decode<T>::read);
  }

  // A field read with a decoder of its own (an enumeration's names, say). It has no writer: writing a record
  // with such a field is a fault of the program (std::logic_error).
  template <class T, class C, class F>
  requires std::is_base_of_v<C, R> RecordTable& field_with(std::string key, T C::*member, Presence presence, F decode) {
    fields_.push_back(Field{std::move(key), presence, assigner(member, decode), {}});
    return *this;
  }

  // A field read with a decoder and written with an encoder of its own.
  template <class T, class C, class F, class G>
  requires std::is_base_of_v<C, R> RecordTable& field_with(std::string key, T C::*member, Presence presence, F decode,
                                                           G encode, Omit omit = Omit::Never) {
    if (!std::equality_comparable<T> && omit == Omit::WhenUnset)
      throw std::logic_error(fmt::format("{}: field `{}` has no default to compare with", expected_, key));
    fields_.push_back(Field{std::move(key), presence, assigner(member, decode),
                            [member, encode, omit](const R& r, nlohmann::ordered_json& out, const std::string& k) {
                              const T& value = r.*member;
                              if constexpr (std::equality_comparable<T>) {
                                if (omit == Omit::WhenUnset && value == T{}) return;
                              }
                              out[k] = encode(value);
                            }});
    return *this;
  }

  [[nodiscard]] const std::string& expected() const { return expected_; }

  // Reads a parsed value. `start` gives the defaults of absent fields.
  [[nodiscard]] tl::expected<R, std::string> read(const json::Value& v, R start = R{}) const {
    if (v.kind() == json::Value::Kind::Object) return read_object(v.as_object(), std::move(start));
    if (v.kind() == json::Value::Kind::Array) return read_array(v.as_array(), std::move(start));
    return tl::unexpected(invalid_type(v, expected_));
  }

  // Parses and reads one whole text (only white space may follow the value).
  [[nodiscard]] tl::expected<R, std::string> read_text(std::string_view text, R start = R{}) const {
    auto v = json::parse_strict(text);
    if (!v) return tl::unexpected(v.error());
    return read(*v, std::move(start));
  }

  // Reads from a value of nlohmann::json (command arguments, whose repeated keys the bridge already merged).
  [[nodiscard]] tl::expected<R, std::string> read_json(const nlohmann::json& j, R start = R{}) const {
    return read(json::from_nlohmann(j), std::move(start));
  }

  // The written form: an object, members in field order.
  [[nodiscard]] nlohmann::ordered_json write(const R& r) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    write_into(r, out);
    return out;
  }

  // Adds the members of `r` to `out`, after those already there (a record written flat into another).
  void write_into(const R& r, nlohmann::ordered_json& out) const {
    for (const auto& f : fields_) {
      if (!f.write) throw std::logic_error(fmt::format("{}: field `{}` has no writer", expected_, f.key));
      f.write(r, out, f.key);
    }
  }

 private:
  struct Field {
    std::string key;
    Presence presence;
    std::function<Status(R&, const json::Value&)> assign;
    std::function<void(const R&, nlohmann::ordered_json&, const std::string&)> write;  // empty: read only
  };

  template <class T, class C, class F>
  static auto assigner(T C::*member, F decode) {
    return [member, decode](R& r, const json::Value& v) -> Status {
      auto t = decode(v);
      if (!t) return tl::unexpected(t.error());
      r.*member = std::move(*t);
      return {};
    };
  }

  template <class T>
  static constexpr Presence default_presence() {
    if constexpr (is_optional<T>::value)
      return Presence::Optional;
    else
      return Presence::Required;
  }

  tl::expected<R, std::string> read_object(const json::Members& members, R r) const {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, value] : members) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key != key) continue;
        if (seen[i]) return tl::unexpected(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        if (auto ok = fields_[i].assign(r, value); !ok) return tl::unexpected(ok.error());
        break;
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].presence == Presence::Required)
        return tl::unexpected(fmt::format("missing field `{}`", fields_[i].key));
    }
    return r;
  }

  tl::expected<R, std::string> read_array(const json::Elements& elements, R r) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= elements.size()) {
        if (fields_[i].presence == Presence::Defaulted) continue;
        return tl::unexpected(
            fmt::format("invalid length {}, expected {} with {} elements", elements.size(), expected_, fields_.size()));
      }
      if (auto ok = fields_[i].assign(r, elements[i]); !ok) return tl::unexpected(ok.error());
    }
    if (elements.size() > fields_.size())
      return tl::unexpected(fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
    return r;
  }

  std::string expected_;
  std::vector<Field> fields_;
};

// A nested record read and written through its table: specialise Decode<T> and Encode<T> with
//   static auto read(const json::Value& v) { return t_table().read(v); }
//   static nlohmann::ordered_json write(const T& t) { return t_table().write(t); }
// A list of such records (std::vector<T>) is then read by the list's Decode above.

}  // namespace orla::record
