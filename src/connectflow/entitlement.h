#pragma once
// The offline entitlement of a stored configuration: whether it may still carry a connection while the
// control plane cannot vouch for the account, and until when. Times are signed Unix seconds; sums saturate.
#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "lkgc/lkgc_file.h"

namespace orla::connectflow {

// a + b, held at the ends of the signed 64-bit range instead of wrapping.
[[nodiscard]] std::int64_t saturating_add(std::int64_t a, std::int64_t b);
[[nodiscard]] std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

struct OfflineWindow {
  std::int64_t offline_until = 0;
  bool in_grace = false;  // the subscription has expired, the grace window still allows use
  friend bool operator==(const OfflineWindow&, const OfflineWindow&) = default;
};

// The first denial reason that holds ("revoked", "not_active", "traffic_exhausted", "verification_too_old",
// "expired_beyond_grace"), else the window.
[[nodiscard]] tl::expected<OfflineWindow, std::string_view> check_entitlement(const lkgc::LkgcFile& entry,
                                                                              std::int64_t now, std::int64_t grace_secs,
                                                                              std::int64_t max_offline_secs);

}  // namespace orla::connectflow
