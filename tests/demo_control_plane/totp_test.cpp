// The demo control plane's one-time passwords against the RFC 6238 and RFC 4648 vectors.
#include "totp.h"

#include <gtest/gtest.h>

namespace demo {
namespace {

// Checks the one-time codes and the base32 coding against published vectors, then the limits
// around them: how far a code may drift in time, and which loosely written base32 texts still
// decode.
TEST(Totp, Rfc6238Sha1Vectors) {
  const std::string secret = "12345678901234567890";
  EXPECT_EQ(totp_code(secret, 59, 8), "94287082");
  EXPECT_EQ(totp_code(secret, 1111111109, 8), "07081804");
  EXPECT_EQ(totp_code(secret, 1234567890, 8), "89005924");
  EXPECT_EQ(totp_code(secret, 2000000000, 8), "69279037");
  // Six digits is the default length, and they are the last six of the eight-digit code 94287082.
  EXPECT_EQ(totp_code(secret, 59), "287082");
}

TEST(Totp, OneStepOfDriftEitherWay) {
  const std::string secret = "12345678901234567890";
  const std::int64_t t = 1234567890;
  EXPECT_TRUE(totp_matches(secret, totp_code(secret, t), t));
  EXPECT_TRUE(totp_matches(secret, totp_code(secret, t - 30), t));
  EXPECT_TRUE(totp_matches(secret, totp_code(secret, t + 30), t));
  // Three 30-second steps ahead, beyond the single step accepted either way.
  EXPECT_FALSE(totp_matches(secret, totp_code(secret, t + 90), t));
  EXPECT_FALSE(totp_matches(secret, "", t));
  EXPECT_FALSE(totp_matches(secret, totp_code(secret, t) + "0", t));
}

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  EXPECT_EQ(base32_encode(""), "");
  EXPECT_EQ(base32_encode("f"), "MY");
  EXPECT_EQ(base32_encode("fooba"), "MZXW6YTB");
  EXPECT_EQ(base32_encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(base32_decode("mzxw6ytboi======"), "foobar");
  EXPECT_EQ(base32_decode("MZXW 6YTB"), "fooba");
  // The digit 1 is not in the base32 alphabet, so the whole text is refused.
  EXPECT_EQ(base32_decode("MZ1W"), std::nullopt);
  const std::string bytes = random_bytes(20);
  EXPECT_EQ(base32_decode(base32_encode(bytes)), bytes);
}

}  // namespace
}  // namespace demo
