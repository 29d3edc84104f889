/*
 * Checks that a block of bytes was signed with a given minisign key. verify_minisign parses the
 * key text and the signature text and hands both to verify, which compares the key ids, hashes the
 * data when the signature asks for it, and runs two Ed25519 checks: one over the data, one over
 * the signature joined with its trusted comment. Both parsers first undo an outer base64 layer,
 * then decode records of fixed length. There is no shared state, and OpenSSL does the
 * cryptography.
 */
#include "update/minisign.h"

#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace orla::update {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  const auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Gives views into `text` without line ends: "a\r\nb\n" becomes "a" and "b", since a final newline
// starts no extra line. Empty lines in between are kept, so the parsers can go by line position.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Reads N bytes without a bounds check, so the callers test the decoded length first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
}

// The file's text when `text` is its base64 form (the form the build and the manifests use), else `text`.
std::string unwrap_file(std::string_view text) {
  // A bare key line is valid base64 too, so successful decoding proves nothing; the text is
  // replaced only when the result opens with the comment line.
  if (auto decoded = base64_decode(text); decoded && decoded->starts_with("untrusted comment:")) return *decoded;
  return std::string(text);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// `sig` must point to 64 bytes. A failure inside OpenSSL gives the same answer as a wrong
// signature, so an error can never pass as verified.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so no digest is named, and the whole message goes through the
  // one-shot call below.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means valid; OpenSSL reports a mismatch or an error with other values, so testing for
  // non-zero would be wrong.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
         1;
}

Result<std::string> blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_blake2b512(),
                 nullptr) != 1 ||
      len != 64)
    return fail("BLAKE2b-512 unavailable");
  return digest;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  // Empty text passes and decodes to an empty string; the parsers' own length checks refuse that.
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding may stand only in the last two places of the last group. "TQ==" gives the values
      // 19, 16, 0, 0, so n is 0x4D0000 and, with pad at 2, only the byte "M" is written.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Refuses a character after padding within the group, as in "TQ=A".
      if (pad > 0) return fail("invalid base64 padding");
      v[k] = sextet(c);
      if (v[k] < 0) return fail("invalid base64 character");
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended over the
    // other bits. Missing bytes count as zero and show as "=", so the single byte "M" becomes
    // "TQ==".
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  const std::string file = unwrap_file(text);
  const auto lines = split_lines(file);
  // The key line: the only line of a bare key, else the line after the untrusted comment.
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) {
    key_line = lines[1];
  } else {
    return fail("invalid minisign public key: expected a comment line and a key line");
  }
  auto raw = base64_decode(key_line);
  if (!raw) return tl::unexpected(raw.error().context("invalid minisign public key"));
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the fixed offsets below depend on
  // this test.
  if (raw->size() != 42) return fail("invalid minisign public key: wrong length");
  if (raw->substr(0, 2) != "Ed") return fail("unsupported minisign public key algorithm");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  const std::string file = unwrap_file(text);
  const auto lines = split_lines(file);
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
    return fail("invalid minisign signature: expected four lines");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return fail("invalid minisign signature: missing trusted comment");
  auto raw = base64_decode(lines[1]);
  if (!raw) return tl::unexpected(raw.error().context("invalid minisign signature"));
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (raw->size() != 74) return fail("invalid minisign signature: wrong length");
  MinisignSignature sig;
  const auto alg = raw->substr(0, 2);
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return fail("unsupported minisign signature algorithm");
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // Stored without prefix and line end, because verify appends exactly this text to the signature
  // bytes for the global check.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global) return tl::unexpected(global.error().context("invalid minisign global signature"));
  if (global->size() != 64) return fail("invalid minisign global signature: wrong length");
  copy_bytes(sig.global_signature, *global);
  return sig;
}

Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
  // The key id is only a label that anyone can copy. Comparing it gives a clearer error; the proof
  // comes from the Ed25519 checks below.
  if (key.key_id != sig.key_id) return fail("the package was signed with another key");
  // Declared outside the branch because the view passed to ed25519_verify points into it.
  std::string digest;
  if (sig.prehashed) {
    auto d = blake2b512(data);
    if (!d) return tl::unexpected(d.error());
    digest = std::move(*d);
  }
  if (!ed25519_verify(key.key, sig.signature.data(), sig.prehashed ? std::string_view(digest) : data))
    return fail("signature verification failed");
  // The global signature binds the trusted comment to the signature.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), global_message))
    return fail("trusted comment verification failed");
  return {};
}

Result<void> verify_minisign(std::string_view public_key_text, std::string_view signature_text, std::string_view data) {
  auto key = parse_public_key(public_key_text);
  if (!key) return tl::unexpected(key.error());
  auto sig = parse_signature(signature_text);
  if (!sig) return tl::unexpected(sig.error());
  return verify(*key, *sig, data);
}

}  // namespace orla::update
