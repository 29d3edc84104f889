#pragma once
// What "plugin:shell|open" may hand to the desktop's default handler.
#include <string_view>

namespace orla::shell {

// True for "https://" or "mailto:" followed by a word character and at least one more character, with no
// control character anywhere. Plain http, "tel:", "file:", paths and upper-case schemes are refused.
[[nodiscard]] bool may_open_externally(std::string_view target);

}  // namespace orla::shell
