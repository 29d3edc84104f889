#pragma once
// The mask for texts that go to the log: account identifiers, signed tokens, subscription link tokens,
// values of sensitive named fields and long encoded runs become short bracketed markers.
#include <string>
#include <string_view>

namespace orla::util {

[[nodiscard]] std::string redact_secrets(std::string_view text);

}  // namespace orla::util
