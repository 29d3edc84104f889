// The subscription fetch's readers of what a server or a user hands in: the "subscription-userinfo" header,
// the content type that decides whether the next entry is tried, header values, the subscription link given
// at sign-in and a user id (both become the request path), and the test that a body is a JSON object.
#include <optional>
#include <string>

#include "api/client.h"
#include "api/request.h"
#include "api/subscription.h"
#include "fuzz/fuzz_support.h"

namespace {

// A request path may only hold printable ASCII other than the space: anything else would change the
// request line.
bool is_clean_path(std::string_view path) {
  for (const char c : path) {
    if (c <= ' ' || c > '~' || c == '#') return false;
  }
  return true;
}

void check_path(const std::optional<std::string>& made) {
  // Only a user id that cannot be one segment ("", ".", "..") gives no path.
  if (!made) return;
  const std::string& path = *made;
  FUZZ_CHECK(path.starts_with("/sub/"));
  // No dot segment: the token (or the user id) is never "." or "..".
  const std::string_view segment = std::string_view(path).substr(5, path.find('?') - 5);
  FUZZ_CHECK(segment != "." && segment != ".." && !segment.empty());
  FUZZ_CHECK(is_clean_path(path));
  const auto query = path.find('?');
  FUZZ_CHECK(query != std::string::npos && std::string_view(path).substr(query).starts_with("?type=singbox"));
  FUZZ_CHECK(path.find('?', query + 1) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = orla::fuzz::as_text(data, size);

  const auto info = orla::api::parse_subscription_userinfo(text);
  FUZZ_CHECK(!info.expire || *info.expire > 0);

  (void)orla::api::should_try_next_entry("GET", 200, text);
  (void)orla::api::header_value_ok(text);
  (void)orla::api::is_json_object(text);

  check_path(orla::api::subscription_path(text, std::nullopt));
  const auto with_link = orla::api::subscription_path("user", std::string(text));
  FUZZ_CHECK(with_link.has_value());
  check_path(with_link);
  return 0;
}
