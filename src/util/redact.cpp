/*
 * Masks sensitive text in five passes, each reading the previous pass's output from left to right
 * and building a new string in which unmatched bytes are copied unchanged. The passes share no
 * mutable state, but their order matters: the narrow patterns run first, and the broad search for
 * long runs goes last. The bracketed markers they leave are plain text to later passes, so a UUID
 * after "uuid=" first becomes [uuid] and then [redacted].
 */
#include "util/redact.h"

#include <array>

namespace orla::util {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_token_char(char c) {
  return is_alnum(c) || c == '.' || c == '=' || c == '+' || c == '/' || c == '-' || c == '_';
}
bool is_path_delimiter(char c) { return c == '\n' || c == ' ' || c == '"' || c == '\'' || c == '/' || c == '?'; }
bool is_name_separator(char c) { return c == '\t' || c == ' ' || c == '"' || c == '\'' || c == ':' || c == '='; }
bool is_value_terminator(char c) {
  return c == '\n' || c == ' ' || c == '"' || c == '&' || c == '\'' || c == ',' || c == ';' || c == '}';
}
bool is_encoding_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-'; }

// Entries must be lower case, because the comparison folds the text's letters but not the name's.
constexpr std::array<std::string_view, 11> kSensitiveNames{
    "refresh_token", "access_token", "private_key", "public_key",    "short_id", "password",
    "secret",        "token",        "uuid",        "authorization", "bearer",
};

bool is_uuid_at(std::string_view s, std::size_t i) {
  // Needs i <= s.size(), since the subtraction is unsigned and would wrap.
  if (s.size() - i < 36) return false;
  for (std::size_t k = 0; k < 36; ++k) {
    const char c = s[i + k];
    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? c != '-' : !is_hex(c)) return false;
  }
  return true;
}

std::string mask_uuids(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (is_uuid_at(s, i)) {
      out += "[uuid]";
      i += 36;
    } else {
      out += s[i++];  // bytes of a multi-byte character never start a match, so byte steps copy it whole
    }
  }
  return out;
}

std::string mask_jwts(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = s.find("eyJ", pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    std::size_t end = hit;
    std::size_t dots = 0;
    while (end < s.size() && is_token_char(s[end])) dots += s[end++] == '.';
    // The run starts at "eyJ" itself, so a prefix such as "token=" stays outside it and is copied
    // as ordinary text.
    const std::string_view run = s.substr(hit, end - hit);
    if (run.size() >= 21 && dots == 2)
      out += "[jwt]";
    else
      out.append(run);
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

std::string mask_sub_tokens(std::string_view s) {
  static constexpr std::string_view kSub = "/sub/";
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = s.find(kSub, pos);
    if (hit == std::string_view::npos) break;
    const std::size_t start = hit + kSub.size();
    out.append(s.substr(pos, start - pos));
    std::size_t end = start;
    while (end < s.size() && !is_path_delimiter(s[end])) ++end;
    // An empty segment gets no marker. The delimiter is left for the next search, so
    // "/sub/abc?x=1" becomes "/sub/[token]?x=1".
    if (end > start) out += "[token]";
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

// Tests for a prefix: text may run on past name, and the caller checks what follows.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view name) {
  if (text.size() < name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    char c = text[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[k]) return false;
  }
  return true;
}

std::string mask_named_fields(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool matched = false;
    for (const auto name : kSensitiveNames) {
      if (!equals_ignoring_ascii_case(s.substr(i), name)) continue;
      std::size_t sep_end = i + name.size();
      while (sep_end < s.size() && is_name_separator(s[sep_end])) ++sep_end;
      // At least one separator must follow the name, so "tokens" is not a match, and neither is a
      // name with nothing after its separators.
      if (sep_end == i + name.size() || sep_end == s.size()) continue;
      const char first = s[sep_end];
      if (first == '\n' || first == ',' || first == '}') continue;
      // Name and separators are kept, so {"token":"abc"} becomes {"token":"[redacted]"}.
      out.append(s.substr(i, sep_end - i));
      std::size_t value_end = sep_end;
      while (value_end < s.size() && !is_value_terminator(s[value_end])) ++value_end;
      if (value_end > sep_end) out += "[redacted]";
      i = value_end;
      matched = true;
      break;
    }
    if (!matched) out += s[i++];
  }
  return out;
}

std::string mask_encoded_runs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_encoding_char(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && is_encoding_char(s[end])) ++end;
    // Exactly 40 characters are masked, while 39 are kept.
    if (end - i >= 40)
      out += "[b64]";
    else
      out.append(s.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  // Long runs must come last: '=' and '/' count as encoding characters, so an earlier pass could
  // swallow "token=" or "/sub/" together with the value and hide them from the passes that look
  // for them.
  return mask_encoded_runs(mask_named_fields(mask_sub_tokens(mask_jwts(mask_uuids(text)))));
}

}  // namespace orla::util
