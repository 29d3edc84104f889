#pragma once
// Text helpers that follow Unicode rather than ASCII where the program's rules say "white space".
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

}  // namespace orla::text
