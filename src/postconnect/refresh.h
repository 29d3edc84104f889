#pragma once
// The configuration refresh that follows a connect: fetches a newer configuration in the background, checks
// it and keeps it as the pending record for the next connect.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orla::postconnect {

// Why a refresh runs; a connect is the only trigger.
enum class RefreshReason : std::uint8_t { Connected = 0 };

[[nodiscard]] std::string_view refresh_reason_name(RefreshReason reason);  // "connected"

struct RefreshRequest {
  std::string api_base;
  std::string user_uuid;
  std::optional<std::string> sub_url;
  RefreshReason reason = RefreshReason::Connected;
};

// Starts the refresh for a connection that stands and returns at once; nobody waits for it. The refresh
// itself is not built yet: this says so in the log and does nothing else.
void start_post_connect_refresh(RefreshRequest request);

}  // namespace orla::postconnect
