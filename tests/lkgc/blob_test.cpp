/*
 * Seals short texts under keys made of one repeated byte and opens them again, pinning the blob's
 * byte layout and the error that each kind of damage gives. The layout is a 4-byte magic, a
 * version byte, a 12-byte nonce, the ciphertext and a 16-byte tag, so a blob is 33 bytes longer
 * than its plaintext. In the damage cases a function alters or replaces a freshly sealed blob, and
 * the expected message shows which check stopped the opening.
 */
#include "lkgc/blob.h"

#include <gtest/gtest.h>

namespace orla::lkgc {
namespace {

StoreKey key_of(unsigned char fill) {
  StoreKey k{};
  k.fill(fill);
  return k;
}

TEST(Blob, SealsIntoMagicVersionNonceCiphertextAndTag) {
  const std::string blob = seal_lkgc_blob(key_of(7), "hello");
  // Five bytes of text plus 33 of framing make 38: the ciphertext is as long as the plaintext,
  // with no padding.
  ASSERT_EQ(blob.size(), 5u + 33u);
  EXPECT_EQ(blob.substr(0, 4), "OLKG");
  EXPECT_EQ(blob[4], '\x01');
  EXPECT_EQ(blob.find("hello"), std::string::npos);
  EXPECT_EQ(open_lkgc_blob(key_of(7), blob).value(), "hello");
}

TEST(Blob, EmptyPlaintextGivesSmallestBlob) {
  const std::string blob = seal_lkgc_blob(key_of(1), "");
  ASSERT_EQ(blob.size(), 33u);
  EXPECT_EQ(open_lkgc_blob(key_of(1), blob).value(), "");
}

TEST(Blob, EverySealDrawsItsOwnNonce) {
  const std::string a = seal_lkgc_blob(key_of(1), "same");
  const std::string b = seal_lkgc_blob(key_of(1), "same");
  // Bytes 5 to 16 are the nonce. What follows from 17 must differ too, although key and text are
  // the same.
  EXPECT_NE(a.substr(5, 12), b.substr(5, 12));
  EXPECT_NE(a.substr(17), b.substr(17));
}

// The name becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores. The mutation is a plain function pointer, so a case's lambda can capture nothing.
struct BadBlob {
  std::string name;
  std::string (*mutate)(std::string);
  std::string expected;
};

class BlobErrors : public ::testing::TestWithParam<BadBlob> {};

TEST_P(BlobErrors, FirstFailingCheckDecides) {
  const std::string blob = GetParam().mutate(seal_lkgc_blob(key_of(3), "payload"));
  auto opened = open_lkgc_blob(key_of(3), blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), GetParam().expected);
}

// "abcde" lacks the magic too, yet is reported as too short, so the length is checked first. The
// 32-byte case has a good header and is one byte under the minimum of 33.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlobErrors,
    ::testing::Values(BadBlob{"FiveBytesNotABlob", [](std::string) { return std::string("abcde"); }, "blob too short"},
                      BadBlob{"ThirtyTwoBytesWithHeader",
                              [](std::string b) { return std::string("OLKG\x01", 5) + b.substr(5, 27); },
                              "blob too short"},
                      BadBlob{"ChangedMagic",
                              [](std::string b) {
                                b[0] = 'X';
                                return b;
                              },
                              "bad magic"},
                      BadBlob{"Version2",
                              [](std::string b) {
                                b[4] = 2;
                                return b;
                              },
                              "unsupported blob format version 2"},
                      BadBlob{"Version255",
                              [](std::string b) {
                                // The message must say 255, not -1: the byte is reported as
                                // unsigned even where char is signed.
                                b[4] = '\xff';
                                return b;
                              },
                              "unsupported blob format version 255"},
                      BadBlob{"ChangedNonce",
                              [](std::string b) {
                                b[5] ^= 1;
                                return b;
                              },
                              "decrypt failed (wrong key or tampered)"},
                      BadBlob{"ChangedCiphertext",
                              [](std::string b) {
                                // "payload" seals to 40 bytes: nonce at 5 to 16, ciphertext at 17
                                // to 23, tag at 24 to 39. Index 18 is therefore the second
                                // ciphertext byte.
                                b[18] ^= 1;
                                return b;
                              },
                              "decrypt failed (wrong key or tampered)"},
                      BadBlob{"ChangedTag",
                              [](std::string b) {
                                b.back() ^= 0x80;
                                return b;
                              },
                              "decrypt failed (wrong key or tampered)"},
                      BadBlob{"CutShort",
                              [](std::string b) {
                                // The 39 bytes left still exceed the minimum of 33, so the loss
                                // surfaces only when decryption fails.
                                b.pop_back();
                                return b;
                              },
                              "decrypt failed (wrong key or tampered)"}),
    [](const auto& info) { return info.param.name; });

TEST(Blob, AnotherKeyFailsTheTagCheck) {
  auto opened = open_lkgc_blob(key_of(2), seal_lkgc_blob(key_of(1), "x"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), BlobErrorKind::DecryptFailed);
}

TEST(Blob, UnsupportedVersionCarriesTheByte) {
  std::string blob = seal_lkgc_blob(key_of(1), "x");
  blob[4] = 2;
  const auto opened = open_lkgc_blob(key_of(1), blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), BlobErrorKind::UnsupportedVersion);
  EXPECT_EQ(opened.error().message(), "unsupported blob format version 2");
}

}  // namespace
}  // namespace orla::lkgc
