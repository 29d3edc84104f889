#pragma once
// Time-based one-time passwords (RFC 6238: HMAC-SHA1, 30-second steps, six digits) and the base32 text
// (RFC 4648, no padding) that authenticator apps read the shared secret in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace demo {

[[nodiscard]] std::string base32_encode(std::string_view bytes);
// Letters of either case, blanks and "=" padding ignored; none on any other character.
[[nodiscard]] std::optional<std::string> base32_decode(std::string_view text);

// The code of the 30-second step holding `unix_seconds`.
[[nodiscard]] std::string totp_code(std::string_view secret, std::int64_t unix_seconds, int digits = 6);
// True when `code` is the code of the current step or of one step either side (clock drift).
[[nodiscard]] bool totp_matches(std::string_view secret, std::string_view code, std::int64_t unix_seconds);

// `count` bytes from the system's secure random source.
[[nodiscard]] std::string random_bytes(std::size_t count);

}  // namespace demo
