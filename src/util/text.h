#pragma once
// Text helpers that follow Unicode rather than ASCII where the program's rules say "white space".
#include <optional>
#include <string>
#include <string_view>

namespace orla::text {

// True for code points with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t cp);

// Trims characters with the White_Space property from both ends of a UTF-8 text.
[[nodiscard]] std::string_view trim(std::string_view s);

// True when the UTF-8 text holds any character with the White_Space property.
[[nodiscard]] bool contains_space(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD (a tool's output decoded "lossily").
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Writes every byte other than an ASCII letter or digit and the bytes of `keep` as "%" and two upper-case
// hexadecimal digits; a blank becomes "+" when `blank_as_plus`.
[[nodiscard]] std::string percent_encode(std::string_view s, std::string_view keep, bool blank_as_plus = false);

// One URL path segment: every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") escaped, so
// that the text can add no segment, query or fragment to a path. None for "", "." and "..": those would name
// the folder above or the one itself (an escaped dot is the same dot to a server that normalises the path).
[[nodiscard]] std::optional<std::string> encode_path_segment(std::string_view s);

}  // namespace orla::text
