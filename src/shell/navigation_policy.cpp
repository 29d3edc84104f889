#include "shell/navigation_policy.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "shell/open_target.h"

namespace orla::shell {

bool is_own_page(std::string_view uri) {
  // WebKit always writes a path, so the origin is followed by "/"; a port or user information is not ours.
  return uri.starts_with(kOwnOrigin) && uri.substr(kOwnOrigin.size()).starts_with('/');
}

Navigation navigation_for(std::string_view uri) {
  if (is_own_page(uri)) return Navigation::Load;
  // The interface's content security policy admits https frames only ("frame-src 'self' https:").
  if (uri.starts_with("https://")) return Navigation::LoadInFrameOnly;
  if (may_open_externally(uri)) return Navigation::OpenExternally;
  return Navigation::Refuse;
}

bool new_window_opens_externally(std::string_view uri) { return may_open_externally(uri); }

std::string top_level_content_rules() {
  using nlohmann::json;
  const json rules = json::array({
      {{"trigger", {{"url-filter", ".*"}, {"resource-type", {"document"}}, {"load-context", {"top-frame"}}}},
       {"action", {{"type", "block"}}}},
      {{"trigger", {{"url-filter", "^orla://localhost/"}}}, {"action", {{"type", "ignore-previous-rules"}}}},
  });
  return rules.dump();
}

std::string loggable_uri(std::string_view uri) {
  const std::string_view kept = uri.substr(0, uri.find_first_of("?#"));
  std::string out(kept);
  if (const auto scheme_end = kept.find("://"); scheme_end != std::string_view::npos) {
    const auto host_begin = scheme_end + 3;
    const auto path_begin = std::min(kept.find('/', host_begin), kept.size());
    if (const auto at = kept.substr(host_begin, path_begin - host_begin).rfind('@'); at != std::string_view::npos) {
      out = std::string(kept.substr(0, host_begin)) + std::string(kept.substr(host_begin + at + 1));
    }
  }
  // Control characters would break the log line.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace orla::shell
