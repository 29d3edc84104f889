// Minisign verification of update packages against signatures made here.
#include <gtest/gtest.h>

#include "support/case_names.h"
#include "update/minisign.h"
#include "update_signing.h"

namespace orla::update {
namespace {

struct B64 {
  const char* name;
  const char* text;
  // Compared as a C string, so the expected bytes can't contain a zero byte.
  const char* bytes;  // nullptr: must fail
};

class Base64 : public ::testing::TestWithParam<B64> {};

// Valid text is also encoded again and must give the same characters, which ties the encoder to
// the padded form that the decoder demands.
TEST_P(Base64, DecodesStrictly) {
  auto out = base64_decode(GetParam().text);
  if (GetParam().bytes == nullptr) {
    EXPECT_FALSE(out) << GetParam().text;
  } else {
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, GetParam().bytes);
    EXPECT_EQ(base64_encode(*out), GetParam().text);
  }
}

// The text must come in groups of four with padding only at the very end. "Zg=" is one character
// short, and "Z===" has a single character of 6 bits, too few for a byte. A trailing line feed is
// refused too, so callers must strip it first.
INSTANTIATE_TEST_SUITE_P(Cases, Base64,
                         ::testing::Values(B64{"Empty", "", ""}, B64{"OneByte", "Zg==", "f"},
                                           B64{"TwoBytes", "Zm8=", "fo"}, B64{"ThreeBytes", "Zm9v", "foo"},
                                           B64{"FourBytes", "Zm9vYg==", "foob"}, B64{"AShortPadding", "Zg=", nullptr},
                                           B64{"TooMuchPadding", "Z===", nullptr}, B64{"ALineFeed", "Zm9v\n", nullptr},
                                           B64{"PaddingInTheMiddle", "Zg==Zg==", nullptr},
                                           B64{"ACharacterOutsideTheAlphabet", "Zm9*", nullptr},
                                           B64{"PaddingBeforeTheLastCharacter", "Zm=v", nullptr}),
                         orla::test::CaseName());

// The parameter chooses between signing a hash of the package and signing its bytes. Each test
// runs once for both and gets its own signer.
class MinisignVerify : public ::testing::TestWithParam<bool> {
 protected:
  bool prehashed() const { return GetParam(); }
  test::MinisignSigner signer;
  const std::string package = std::string("!<arch>\ndebian-binary   ") + std::string(1000, 'x');
};

// The key and the signature are each accepted in two text forms, and the two calls pair like with
// like. The parsed signature must also report which kind it is, since verification depends on it.
TEST_P(MinisignVerify, GoodSignatureVerifiesInEveryTextForm) {
  const auto sig = signer.signature(package, prehashed());
  EXPECT_TRUE(verify_minisign(signer.public_key(), sig, package));
  // The key line alone, and the signature file's own text, are accepted too.
  EXPECT_TRUE(verify_minisign(signer.key_line(), signer.signature_file(package, prehashed()), package));
  auto parsed = parse_signature(sig);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->prehashed, prehashed());
}

TEST_P(MinisignVerify, TamperedBytesOrCommentOrOtherKeyFail) {
  const auto sig = signer.signature(package, prehashed());
  auto tampered = package;
  // The package ends in 'x', so this is a real change of one byte with the length kept.
  tampered.back() = 'y';
  auto r = verify_minisign(signer.public_key(), sig, tampered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature verification failed");

  // Same key id, other key: the signature itself fails.
  test::MinisignSigner impostor;
  // The signer made without arguments shares the key id of the fixture's signer but has its own
  // key, so the id check passes and the signature has to catch it.
  EXPECT_FALSE(verify_minisign(signer.public_key(), impostor.signature(package, prehashed()), package));
  // Other key id: refused before any arithmetic.
  test::MinisignSigner other({9, 9, 9, 9, 9, 9, 9, 9});
  auto wrong_id = verify_minisign(signer.public_key(), other.signature(package, prehashed()), package);
  ASSERT_FALSE(wrong_id);
  EXPECT_EQ(wrong_id.error().message(), "the package was signed with another key");

  // A changed trusted comment breaks the global signature.
  auto file = signer.signature_file(package, prehashed());
  const auto at = file.find("timestamp:");
  // Puts a 9 in front of the time stamp's digits. The package and its own signature are untouched,
  // so the failure can come only from the global signature, which covers the trusted comment.
  file.replace(at, 10, "timestamp:9");
  auto comment = verify_minisign(signer.public_key(), file, package);
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().message(), "trusted comment verification failed");
}

INSTANTIATE_TEST_SUITE_P(Forms, MinisignVerify, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "prehashed" : "plain"; });

// Empty and undecodable text must come back as an error and not as a crash. The last signature is
// proper base64 around a comment and one short line, so it passes the outer decoding and fails on
// its content.
TEST(MinisignParse, MalformedKeysAndSignaturesFail) {
  test::MinisignSigner signer;
  const std::string data = "data";
  EXPECT_FALSE(verify_minisign("", signer.signature(data), data));
  EXPECT_FALSE(verify_minisign("not base64 at all", signer.signature(data), data));
  EXPECT_FALSE(verify_minisign(signer.public_key(), "", data));
  EXPECT_FALSE(verify_minisign(signer.public_key(), base64_encode("untrusted comment: x\nAAAA\n"), data));
  // A key line of another algorithm.
  auto raw = *base64_decode(signer.key_line());
  // The decoded key starts with a two-byte algorithm mark. Only its second byte changes, so length
  // and key bytes stay valid and the mark alone is the reason for the refusal.
  raw[1] = 'X';
  EXPECT_FALSE(parse_public_key(base64_encode(raw)));
}

}  // namespace
}  // namespace orla::update
