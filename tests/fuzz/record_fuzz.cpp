// The strict record reader: one JSON text parsed into the reader's tree and read as a record with a field
// of every kind the reader decodes. The tree parser must agree with nlohmann's on what is JSON (up to the
// nesting bound) and on the document it describes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "util/json_value.h"
#include "util/record.h"

namespace {

struct Inner {
  std::string name;
  std::optional<std::int64_t> at;
};

struct Everything {
  bool flag = false;
  std::string text;
  std::int64_t i64 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::uint32_t u32 = 0;
  std::uint16_t u16 = 0;
  std::uint8_t u8 = 0;
  std::optional<std::string> maybe;
  std::vector<std::string> list;
  Inner inner;
  nlohmann::json any;
  std::string defaulted;
};

const orla::record::RecordTable<Inner>& inner_reader() {
  static const auto reader =
      orla::record::RecordTable<Inner>("Inner").field("name", &Inner::name).field("at", &Inner::at);
  return reader;
}

}  // namespace

template <>
struct orla::record::Decode<Inner> {
  static auto read(const json::Value& v) { return inner_reader().read(v); }
};

namespace {

const orla::record::RecordTable<Everything>& everything_reader() {
  using orla::record::Presence;
  static const auto reader = orla::record::RecordTable<Everything>("Everything")
                                 .field("flag", &Everything::flag)
                                 .field("text", &Everything::text)
                                 .field("i64", &Everything::i64)
                                 .field("i32", &Everything::i32)
                                 .field("u64", &Everything::u64)
                                 .field("u32", &Everything::u32)
                                 .field("u16", &Everything::u16)
                                 .field("u8", &Everything::u8)
                                 .field("maybe", &Everything::maybe)
                                 .field("list", &Everything::list)
                                 .field("inner", &Everything::inner)
                                 .field("any", &Everything::any)
                                 .field("defaulted", &Everything::defaulted, Presence::Defaulted);
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = orla::fuzz::as_text(data, size);
  const auto tree = orla::json::parse_strict(text);
  const bool json = nlohmann::json::accept(text);
  if (!tree) {
    FUZZ_CHECK(!json || tree.error() == "recursion limit exceeded");
    return 0;
  }
  FUZZ_CHECK(json);
  // nlohmann keeps the last of repeated keys, as the conversion does.
  FUZZ_CHECK(orla::json::to_nlohmann(*tree) == nlohmann::json::parse(text));
  (void)tree->describe();

  if (auto record = everything_reader().read(*tree)) {
    FUZZ_CHECK(record->text.empty() || orla::fuzz::is_utf8(record->text));
  }
  (void)everything_reader().read_json(nlohmann::json::parse(text));
  return 0;
}
