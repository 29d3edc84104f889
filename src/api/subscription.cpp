/*
 * Prepares a subscription fetch and interprets what comes back. For the request it builds the
 * path, from a link if that passes the checks and else from the user id, and a header naming the
 * rule sets found on disk. For the answer it checks that the body is a JSON object, reads the
 * usage header and tells which kind of entry replied. Malformed input is not reported as an error:
 * it yields none, zero, an empty header list or a fallback. The shared state is touched only for
 * the directory source, under sources_mutex, and through the entry lookups.
 */
#include "api/subscription.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/client_config.h"
#include "api/entries.h"
#include "api/request.h"
#include "api/state.h"
#include "util/json_value.h"
#include "util/text.h"

namespace orla::api {
namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Gives -1 for a character that is no hex digit, which form_decode uses to leave a bad escape
// alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one key or value.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A broken escape is kept as it stands: "a%2Bb+c" becomes "a+b c", while "%4" and "%zz" stay
    // unchanged.
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Converted only once all bytes are together, since one UTF-8 character may be spread over
  // several escapes.
  return text::utf8_lossy(out);
}

// application/x-www-form-urlencoded encoding of one key or value.
std::string form_encode(std::string_view s) { return text::percent_encode(s, "*-._", true); }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// None also when the URL lacks the part. The string curl hands out belongs to the caller, so it is
// copied and then freed with curl_free.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::optional<std::string> path_from_link(std::string_view raw) {
  const std::string link(text::trim(raw));
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // The flag lets curl parse schemes it does not support, so the scheme check below is what limits
  // links to http and https.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  const auto path = url_part(u.get(), CURLUPART_PATH);
  if (!path || !path->starts_with("/sub/")) return std::nullopt;
  // Skips the five characters of "/sub/". A slash or percent sign is no token character, so
  // "/sub/abc/x" and escaped tokens are refused.
  const std::string_view token = std::string_view(*path).substr(5);
  if (token.empty() || token.size() > 128 || !std::all_of(token.begin(), token.end(), is_token_char))
    return std::nullopt;

  // The type is fixed here and any type in the link is dropped below; other pairs keep their order
  // and repeats. A link with path "/sub/abc" and query "type=x&a=1&b" gives
  // "/sub/abc?type=singbox&a=1&b=".
  std::string query = "type=singbox";
  if (const auto q = url_part(u.get(), CURLUPART_QUERY)) {
    std::string_view rest = *q;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const auto pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      // Decoded before the comparison, so an escaped spelling of "type" is dropped as well.
      const auto key = form_decode(pair.substr(0, eq));
      const auto value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (key == "type") continue;
      query += "&" + form_encode(key) + "=" + form_encode(value);
    }
  }
  return *path + "?" + query;
}

// An optional sign, then digits only; none on anything else or overflow.
template <class I>
std::optional<I> parse_decimal(std::string_view s, bool allow_minus) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no plus. What remains must be digits
  // only, so "+42" gives 42 while "+-5" and a lone sign give none.
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // The minus goes back on before parsing, so that the lowest value of a signed type, which has no
  // positive counterpart, still fits.
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  I value{};
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool is_ip_address(const std::string& host) {
  // Sixteen bytes hold either family. inet_pton takes neither brackets nor a port, so the caller
  // strips both first.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string_view to_string(EndpointKind kind) {
  switch (kind) {
    case EndpointKind::primary:
      return "primary";
    case EndpointKind::server_list:
      return "server_list";
    case EndpointKind::seed_domain:
      return "seed_domain";
    case EndpointKind::seed_ip:
      return "seed_ip";
    case EndpointKind::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// A link that fails any check is passed over silently in favour of the user id. None comes back
// only if the id cannot be encoded as a path segment either.
std::optional<std::string> subscription_path(std::string_view user_id, const std::optional<std::string>& link) {
  if (link) {
    if (auto p = path_from_link(*link)) return *p;
  }
  const auto segment = text::encode_path_segment(user_id);
  if (!segment) return std::nullopt;
  return "/sub/" + *segment + "?type=singbox";
}

void set_rulesets_dir_source(ApiState& state, std::function<std::optional<std::filesystem::path>()> source) {
  std::lock_guard lock(state.sources_mutex);
  state.rulesets_dir = std::move(source);
}

http::Headers add_bundled_rulesets_header(ApiState& state) {
  std::function<std::optional<std::filesystem::path>()> source;
  {
    std::lock_guard lock(state.sources_mutex);
    // Copied so that the source runs after the lock is released and cannot hold up or deadlock on
    // sources_mutex.
    source = state.rulesets_dir;
  }
  return bundled_rulesets_header_for(source ? source() : std::nullopt);
}

http::Headers bundled_rulesets_header_for(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return {};
  // The set sorts the names and removes duplicates, so the header does not depend on directory
  // order: files "b.srs" and "a.srs" give "a,b".
  std::set<std::string> names;
  std::error_code ec;
  // The error code keeps a missing or unreadable directory from throwing. An error midway ends the
  // loop, and the names gathered so far are still used.
  for (auto it = std::filesystem::directory_iterator(*dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = text::utf8_lossy(it->path().filename().string());
    // Five is the shortest useful length, one character plus ".srs"; a file called just ".srs"
    // would leave an empty name.
    if (name.size() < 5 || !name.ends_with(".srs")) continue;
    const std::string_view stem(name.data(), name.size() - 4);
    if (!std::all_of(stem.begin(), stem.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
        }))
      continue;
    names.emplace(stem);
  }
  if (names.empty()) return {};
  std::string value;
  for (const auto& n : names) value += (value.empty() ? "" : ",") + n;
  if (!header_value_ok(value)) return {};
  return {{"x-orla-bundled-rulesets", value}};
}

bool is_json_object(std::string_view body) {
  const auto trimmed = text::trim(body);
  if (trimmed.empty() || trimmed.front() != '{') return false;
  // Parses from the brace to the end of the original body, so trailing text is still judged by the
  // parser and not cut off unseen.
  const auto rest = body.substr(static_cast<std::size_t>(trimmed.data() - body.data()));
  const auto doc = orla::json::parse_or_discarded(rest);
  return doc.is_object();
}

// Takes pairs split by semicolons, in any order, and ignores unknown keys. "upload=10;
// download=20; total=100; expire=0" gives used 30, total 100 and no expiry.
SubscriptionUserInfo parse_subscription_userinfo(std::string_view header) {
  SubscriptionUserInfo info;
  std::string_view rest = header;
  for (;;) {
    const auto semi = rest.find(';');
    const auto part = text::trim(rest.substr(0, semi));
    const auto eq = part.find('=');
    const auto key = text::trim(part.substr(0, eq));
    const auto value = eq == std::string_view::npos ? std::string_view() : text::trim(part.substr(eq + 1));
    if (key == "upload" || key == "download") {
      // Adds up, so both directions count towards one figure; an unreadable number adds 0. A
      // repeated total or expire replaces the earlier one instead.
      info.used += parse_decimal<std::uint64_t>(value, false).value_or(0);
    } else if (key == "total") {
      info.total = parse_decimal<std::uint64_t>(value, false).value_or(0);
    } else if (key == "expire") {
      const auto e = parse_decimal<std::int64_t>(value, true);
      // Zero, negative and unreadable values all mean no expiry.
      info.expire = e && *e > 0 ? e : std::nullopt;
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return info;
}

// The first match decides, so a base that is both primary and in the bootstrap list counts as
// primary. A tunnelled entry is classified like the same entry without its prefix.
EndpointKind classify_entry_base(ApiState& state, std::string_view entry, std::string_view api_base) {
  if (entry.starts_with(kTunnelPrefix)) entry.remove_prefix(kTunnelPrefix.size());
  const std::string b = strip_trailing_slashes(entry);
  if (b == strip_trailing_slashes(api_base) || b == effective_primary_base(state, api_base))
    return EndpointKind::primary;
  const auto bootstrap = load_bootstrap_endpoints(state);
  if (std::find(bootstrap.begin(), bootstrap.end(), b) != bootstrap.end()) return EndpointKind::server_list;
  const auto seeds = seed_bases();
  if (std::find(seeds.begin(), seeds.end(), b) == seeds.end()) return EndpointKind::unknown;
  // Cuts a known seed down to its host, dropping scheme, path and port in that order, to tell an
  // address from a name.
  std::string_view host = b;
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  host = host.substr(0, host.find('/'));
  // An IPv6 literal carries its colons inside brackets; any other host ends at the port's colon.
  if (host.starts_with('[')) {
    // The length is one less than the bracket's index because the view starts at 1: a closing
    // bracket at index 4 leaves three characters.
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_ip_address(std::string(host)) ? EndpointKind::seed_ip : EndpointKind::seed_domain;
}

}  // namespace orla::api
