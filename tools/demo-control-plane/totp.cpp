/*
 * Converts between raw bytes and base32 text, and computes and checks time-based codes with
 * OpenSSL's HMAC-SHA1. totp_matches recomputes codes through totp_code, so making and checking a
 * code share one calculation. The secret goes in as raw bytes, not as its base32 text. No state is
 * kept between calls.
 */
#include "totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace demo {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

std::string base32_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char ch : bytes) {
    // Fewer than five bits are left over between bytes, so whatever is shifted out at the top was
    // already emitted.
    buffer = (buffer << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  // The last bits are filled with zeros on the right: "f" (01100110) gives 01100 and 11000, so
  // "MY".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == ' ' || ch == '=') continue;
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    const auto value = kAlphabet.find(ch);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    // Bits that never fill a byte are dropped at the end: "MY" carries ten, giving "f" and two
    // spare.
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

std::string totp_code(std::string_view secret, std::int64_t unix_seconds, int digits) {
  // Times before 1970 count as step 0; second 59 falls in step 1.
  std::uint64_t counter = static_cast<std::uint64_t>(unix_seconds < 0 ? 0 : unix_seconds) / 30;
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), mac.data(),
           &size) == nullptr) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 20-byte
  // SHA-1 result.
  const unsigned offset = mac[size - 1] & 0x0F;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  // Restores leading zeros: remainder 81804 with six digits becomes "081804".
  return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

bool totp_matches(std::string_view secret, std::string_view code, std::int64_t unix_seconds) {
  // The comparison below reads six bytes of both strings, so the length must be settled first.
  if (code.size() != 6) return false;
  for (const std::int64_t step : {std::int64_t{0}, std::int64_t{-30}, std::int64_t{30}}) {
    const std::string expected = totp_code(secret, unix_seconds + step);
    if (CRYPTO_memcmp(expected.data(), code.data(), expected.size()) == 0) return true;
  }
  return false;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("no secure random bytes");
  }
  return out;
}

}  // namespace demo
