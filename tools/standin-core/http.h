#pragma once
// The few pieces of HTTP/1.1 that the mixed inbound and the control API need.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin::http {

inline constexpr std::size_t kMaxHead = 64 * 1024;

struct Request {
  std::string method;
  std::string target;  // as sent: origin form, absolute form or "host:port"
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;  // case-insensitive
  [[nodiscard]] bool keep_alive() const;
};

// Parses a request head (request line and header lines, up to and excluding the blank line).
[[nodiscard]] std::optional<Request> parse_head(std::string_view head);

struct Url {
  std::string host;
  std::uint16_t port = 80;
  std::string path_and_query = "/";
};
// "http://host[:port][/path]" (the scheme is case-insensitive); https is reported with https = true.
[[nodiscard]] std::optional<Url> parse_http_url(std::string_view url, bool* https = nullptr);

// Splits "/a/b%20c?x=1" into decoded path segments; nullopt on a bad escape.
[[nodiscard]] std::optional<std::vector<std::string>> path_segments(std::string_view target);
[[nodiscard]] std::map<std::string, std::string> query_params(std::string_view target);
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

[[nodiscard]] std::string_view reason(int status);

[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

}  // namespace standin::http
