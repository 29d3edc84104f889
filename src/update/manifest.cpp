/*
 * Turns the text of a release manifest into one package address and signature for the running
 * platform, and puts version numbers in order. read_manifest parses the JSON strictly, checks the
 * version with parse_version, then picks the entry whose url and signature it copies out. The
 * caller compares that version with its own through compare_versions. Nothing here keeps state
 * except the fixed list of platform keys.
 */
#include "update/manifest.h"

#include <charconv>

#include "util/json_value.h"

namespace orla::update {
namespace {

// A core number must be plain digits that fit 64 bits: "0" passes, while "", "01", "+1" and
// 18446744073709551616 give none. from_chars stops at the first non-digit, so the test of `end` is
// what refuses "1x".
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool is_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Keeps empty pieces, so "1..2" gives three parts and "" gives one; parse_version needs them to
// refuse such text. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

Result<std::string> text_member(const json::Value& object, std::string_view key) {
  const auto* v = object.find(key);
  if (v == nullptr) return fail(std::string("the release manifest has no `") + std::string(key) + "`");
  if (v->kind() != json::Value::Kind::String)
    return fail(std::string("the release manifest's `") + std::string(key) + "` is not a text");
  return v->as_string();
}

// A member of another kind counts as absent, so a malformed note or date does not reject the
// release.
std::optional<std::string> optional_text(const json::Value& object, std::string_view key) {
  const auto* v = object.find(key);
  if (v == nullptr || v->kind() != json::Value::Kind::String) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Build metadata is cut first because it may hold a dash itself: "1.2.3+a-b" has no pre-release,
  // while "v1.2.3-rc.1+5" leaves "1.2.3" and the identifiers "rc" and "1".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    const bool xn = is_numeric(x), yn = is_numeric(y);
    // "rc.2" against "rc.10" arrives here with "2" and "10": the shorter digit string counts as
    // smaller, where a plain text comparison would put "10" first. No conversion means no overflow
    // on long identifiers.
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    if (xn != yn) return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    return x < y ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list ranks higher: "alpha" is below "alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

const std::vector<std::string>& platform_keys() {
#if defined(__aarch64__)
  static const std::vector<std::string> keys{"linux-aarch64-deb", "linux-aarch64"};
#else
  static const std::vector<std::string> keys{"linux-x86_64-deb", "linux-x86_64"};
#endif
  return keys;
}

Result<ReleaseManifest> read_manifest(std::string_view body) {
  auto root = json::parse_strict(body);
  if (!root) return fail("the release manifest is not JSON: " + root.error());
  if (root->kind() != json::Value::Kind::Object) return fail("the release manifest is not a JSON object");

  ReleaseManifest m;
  auto version = text_member(*root, "version");
  if (!version) return tl::unexpected(version.error());
  m.version = *version;
  if (!m.version.empty() && m.version.front() == 'v') m.version.erase(0, 1);
  // Updater::check dereferences parse_version of the stored version without a test, which this
  // line makes possible.
  if (!parse_version(m.version)) return fail("the release manifest's version is not a semantic version: " + *version);
  m.notes = optional_text(*root, "notes");
  m.pub_date = optional_text(*root, "pub_date");

  const json::Value* entry = root.operator->();
  if (const auto* platforms = root->find("platforms"); platforms != nullptr) {
    entry = nullptr;
    // The first key with an object wins and must then carry both members; a later key is not tried
    // for a missing one. Once `platforms` exists, the top-level url and signature are no fallback.
    for (const auto& key : platform_keys()) {
      if (const auto* p = platforms->find(key); p != nullptr && p->kind() == json::Value::Kind::Object) {
        entry = p;
        break;
      }
    }
    if (entry == nullptr) return fail("the release manifest has no package for " + platform_keys().back());
  }
  auto url = text_member(*entry, "url");
  if (!url) return tl::unexpected(url.error());
  auto signature = text_member(*entry, "signature");
  if (!signature) return tl::unexpected(signature.error());
  m.url = *url;
  m.signature = *signature;
  return m;
}

}  // namespace orla::update
