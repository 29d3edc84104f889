/*
 * Asks the core's control API to make one tag current in its selector, waiting briefly for a core
 * that is still starting. Each round checks that the API is available and then sends a single PUT.
 * An API not yet available or a refused connection leads to another round; any other outcome ends
 * the call.
 */
#include "singbox/select.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "singbox/core_api.h"
#include "util/http.h"
#include "util/json_value.h"

namespace orla::singbox {

Result<void> clash_select_node(const Core& core, const std::string& tag) {
  using namespace std::chrono_literals;
  constexpr int kAttempts = 6;
  const std::string body = orla::json::dump_compact(nlohmann::json{{"name", tag}});
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The secret goes to a core of this program alone: none runs, or its port is not (yet) its own.
    if (auto why = core_api_unavailable(core)) {
      // Without a connected core waiting is pointless, so this reason ends the call; other reasons
      // may pass and are retried.
      if (*why == kNotConnected) return fail(*why);
      last_error = *why;
      std::this_thread::sleep_for(300ms);
      continue;
    }
    http::Request request = core_api_request(core, "PUT", "/proxies/select");
    request.headers.emplace_back("content-type", "application/json");
    request.body = body;
    request.connect_timeout = 3s;
    request.head_timeout = 3s;
    request.total_timeout = 3s;
    auto response = http::perform(request);
    if (response) {
      if (response->status >= 200 && response->status <= 299) return {};
      // An HTTP answer proves the API is up, so a refusal by status is final.
      return fail(fmt::format("clash-api select: HTTP {}", response->status));
    }
    if (response.error().kind() != http::ErrorKind::ConnectRefused)
      return fail("clash-api: " + response.error().message());
    last_error = "clash-api not up yet";
    // The last round sleeps too: six refusals cost at least 6 × 300 ms = 1.8 s.
    std::this_thread::sleep_for(300ms);
  }
  return fail(last_error);
}

}  // namespace orla::singbox
