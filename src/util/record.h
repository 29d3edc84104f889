#pragma once
// One strict reader for every record that crosses a file, the wire or the command bridge.
//
// A record is described once by its fields in declaration order:
//
//   const auto& reader = RecordReader<StickyFile>("StickyFile")
//                            .field("base", &StickyFile::base)
//                            .field("ok_at", &StickyFile::ok_at);
//   tl::expected<StickyFile, std::string> sticky = reader.read_text(bytes);
//
// Reading follows one set of rules everywhere: an object (members in any order, unknown keys skipped, a known
// key given twice fails "duplicate field `k`", the first missing required field in declaration order fails
// "missing field `k`") or an array of the values in declaration order ("invalid length N, expected struct X
// with M elements" when short, "invalid length N, expected fewer elements in array" when long); anything
// else fails "invalid type: <found>, expected struct X". Values are typed strictly: integers must be written
// without fraction or exponent and fit their width, texts must be strings, and so on.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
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

template <>
struct Decode<std::vector<std::string>> {
  static tl::expected<std::vector<std::string>, std::string> read(const json::Value& v) {
    if (v.kind() != json::Value::Kind::Array) return tl::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto s = Decode<std::string>::read(e);
      if (!s) return tl::unexpected(s.error());
      out.push_back(std::move(*s));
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

enum class Presence {
  Required,  // missing from an object: "missing field"; missing from an array: "invalid length"
  Optional,  // missing from an object: the default (none); missing from an array: "invalid length"
  Defaulted  // missing from either form: the default
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R>
class RecordReader {
 public:
  explicit RecordReader(std::string_view name) : expected_(fmt::format("struct {}", name)) {}

  // A field read with Decode<T>. Optional members (std::optional<T>) default to Presence::Optional.
  template <class T>
  RecordReader& field(std::string key, T R::*member, std::optional<Presence> presence = std::nullopt) {
    return field_with(std::move(key), member, presence.value_or(default_presence<T>()), Decode<T>::read);
  }

  // A field read with a decoder of its own (an enumeration's names, say).
  template <class T, class F>
  RecordReader& field_with(std::string key, T R::*member, Presence presence, F decode) {
    fields_.push_back(Field{std::move(key), presence, [member, decode](R& r, const json::Value& v) -> Status {
                              auto t = decode(v);
                              if (!t) return tl::unexpected(t.error());
                              r.*member = std::move(*t);
                              return {};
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

 private:
  struct Field {
    std::string key;
    Presence presence;
    std::function<Status(R&, const json::Value&)> assign;
  };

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

// A nested record read through its reader: specialise Decode<T> with
//   static auto read(const json::Value& v) { return t_reader().read(v); }

}  // namespace orla::record
