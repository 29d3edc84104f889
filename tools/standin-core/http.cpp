/*
 * Parses and matches the text parts of HTTP/1.x: request heads, http(s) URLs, paths and queries.
 * Nothing here does any I/O; the functions work on views of text the caller already holds, and
 * malformed input mostly comes back as nullopt. Paths and queries are first split at their
 * separators and then decoded piece by piece with percent_decode(), so an escaped separator stays
 * part of its piece.
 */
#include "http.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace standin::http {
namespace {

// Returns a view into the argument, so the result lives no longer than the text behind it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Gives -1 for anything but a hex digit, which percent_decode() takes as a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must match first, because this form of std::equal reads as many characters from b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first match wins when a header is repeated. The view points into this request and must not
// outlive it.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Connections stay open by default, except under HTTP/1.0, where the client has to ask for it with
// "keep-alive".
bool Request::keep_alive() const {
  auto connection = header("Connection");
  if (connection && iequals(trim(*connection), "close")) return false;
  if (version == "HTTP/1.0") return connection && iequals(trim(*connection), "keep-alive");
  return true;
}

// Expects the head without its closing blank line. A single bad header line rejects the whole
// request.
std::optional<Request> parse_head(std::string_view head) {
  Request request;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  // Searching from the end puts any extra spaces into the target. With only one space in the line
  // both searches meet at the same place, and the line is refused.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

std::optional<Url> parse_http_url(std::string_view url, bool* https) {
  bool secure = false;
  if (url.size() > 7 && iequals(url.substr(0, 7), "http://")) {
    url.remove_prefix(7);
  } else if (url.size() > 8 && iequals(url.substr(0, 8), "https://")) {
    url.remove_prefix(8);
    secure = true;
  } else {
    return std::nullopt;
  }
  if (https) *https = secure;
  Url out;
  out.port = secure ? 443 : 80;
  auto slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view rest = url.substr(slash);
    rest = rest.substr(0, rest.find('#'));
    out.path_and_query = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    if (out.path_and_query.empty()) out.path_and_query = "/";
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  auto close = authority.find(']');
  auto colon = authority.rfind(':');
  // A colon inside the brackets belongs to an IPv6 address; only one after the closing bracket
  // starts a port.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    std::string_view port = authority.substr(colon + 1);
    host = authority.substr(0, colon);
    if (!port.empty()) {
      unsigned value = 0;
      // Five digits at most keep the sum far from overflow; the range check follows below. An
      // empty port, as in "host:", keeps the scheme's default.
      if (port.size() > 5) return std::nullopt;
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (value == 0 || value > 65535) return std::nullopt;
      out.port = static_cast<std::uint16_t>(value);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  out.host = host;
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must exist: "%4" at the end of the text is refused, while "%41" gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Empty segments vanish, so "//proxies/a%2Fb/" gives "proxies" and "a/b". One bad escape discards
// the whole path.
std::optional<std::vector<std::string>> path_segments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    auto segment = percent_decode(path.substr(0, slash), false);
    if (!segment) return std::nullopt;
    out.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

// Unlike in a path, a bad escape drops only its own pair. The first of several equal keys wins and
// a key without "=" gets an empty value: "a=1&a=2&b" gives a = "1" and b = "".
std::map<std::string, std::string> query_params(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (key && value && !out.contains(*key)) out.emplace(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// A status without a case here still gets a valid status line, but with "Unknown" as its text.
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

}  // namespace standin::http
