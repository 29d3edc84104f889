#include "postconnect/refresh.h"

#include "util/log.h"

namespace orla::postconnect {

std::string_view refresh_reason_name(RefreshReason) { return "connected"; }

void start_post_connect_refresh(RefreshRequest request) {
  log::get("orlanet_lib::postconnect")
      ->info("post-connect refresh: not built yet, nothing fetched (reason={})", refresh_reason_name(request.reason));
}

}  // namespace orla::postconnect
