/*
 * Decodes UTF-8 one sequence at a time to trim, search and repair text, and escapes bytes for
 * URLs. trim(), contains_space() and utf8_lossy() share decode(), which reads s[0] and so must not
 * be given an empty view. They differ in what an invalid sequence does: it stops the trimming, is
 * stepped over by one byte, or becomes a replacement character. Percent encoding works on single
 * bytes and needs no decoding.
 */
#include "util/text.h"

#include <optional>

namespace orla::text {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t length;
};

// Decodes one UTF-8 sequence at the start of `s`; none for an invalid or truncated sequence.
std::optional<Decoded> decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the last code point: C0 A0 would give 0x20,
  // below its minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    auto d = decode(s);
    if (!d || !is_unicode_space(d->cp)) break;
    s.remove_prefix(d->length);
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    // Goes back three bytes at most, as no sequence is longer than four. For "a" and U+3000 (61 E3
    // 80 80) start moves from 3 to 1.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto d = decode(s.substr(start));
    // A sequence that ends before the last byte has stray bytes behind it, so the trimming stops
    // there.
    if (!d || start + d->length != s.size() || !is_unicode_space(d->cp)) break;
    s.remove_suffix(d->length);
  }
  return s;
}

bool contains_space(std::string_view s) {
  while (!s.empty()) {
    auto d = decode(s);
    if (!d) {
      s.remove_prefix(1);
      continue;
    }
    if (is_unicode_space(d->cp)) return true;
    s.remove_prefix(d->length);
  }
  return false;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto d = decode(bytes)) {
      out.append(bytes.substr(0, d->length));
      bytes.remove_prefix(d->length);
    } else {
      out.append("\xEF\xBF\xBD");
      // One byte at a time: the truncated sequence E3 80 gives two replacement characters.
      bytes.remove_prefix(1);
    }
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view keep, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Unsigned, so that a byte above 0x7F shifts to a table index between 0 and 15.
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> encode_path_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return std::nullopt;
  return percent_encode(s, "-._~");
}

}  // namespace orla::text
