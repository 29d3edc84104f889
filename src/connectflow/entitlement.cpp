/*
 * Decides from a stored entitlement and the current time whether a configuration may still be used
 * offline. Two limits are computed first, one from the last verification and one from the
 * subscription's expiry plus grace. The denial checks then run in a fixed order, so the earliest
 * one that holds names the reason, and the window is returned when none does.
 */
#include "connectflow/entitlement.h"

#include <algorithm>
#include <limits>

namespace orla::connectflow {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which end was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

tl::expected<OfflineWindow, std::string_view> check_entitlement(const lkgc::LkgcFile& entry, std::int64_t now,
                                                                std::int64_t grace_secs,
                                                                std::int64_t max_offline_secs) {
  const auto& e = entry.entitlement;
  const std::int64_t verification_limit = saturating_add(entry.verified_at, max_offline_secs);
  OfflineWindow window{verification_limit, false};
  bool expired = false;
  if (e.server_verified_expiry) {
    // With an expiry of 1000, a grace of 100 and a verification limit of 5000 this gives 1100: a
    // now of 1050 is in grace, 1100 still passes and 1101 is denied.
    window.offline_until = std::min(verification_limit, saturating_add(*e.server_verified_expiry, grace_secs));
    expired = now > *e.server_verified_expiry;
  }
  if (e.revoked_at) return tl::unexpected(std::string_view("revoked"));
  if (!e.status_active) return tl::unexpected(std::string_view("not_active"));
  if (e.traffic_exhausted) return tl::unexpected(std::string_view("traffic_exhausted"));
  if (now > verification_limit) return tl::unexpected(std::string_view("verification_too_old"));
  if (expired && now > window.offline_until) return tl::unexpected(std::string_view("expired_beyond_grace"));
  window.in_grace = expired;
  return window;
}

}  // namespace orla::connectflow
