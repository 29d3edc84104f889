/*
 * Connects the decision's driver interfaces to the real store, subscription fetch, proxy core and
 * clock. Most methods forward a single call. The fetch driver translates instead: a fetched
 * subscription becomes a FetchedConfig with its entitlement, a rejection an HttpRefusal and an
 * unreachable service a TransportFailure.
 */
#include "connectflow/real_drivers.h"

#include <fmt/format.h>

#include "api/subscription_fetch.h"
#include "singbox/core.h"
#include "singbox/diagnostics.h"
#include "singbox/select.h"
#include "util/unix_time.h"

namespace orla::connectflow {

KindedResult<lkgc::LkgcFile, lkgc::LoadErrorKind> LkgcStoreDriver::load_slot(lkgc::LkgcSlot slot,
                                                                             std::string_view account_hash) {
  return lkgc::load_lkgc_slot(store_, slot, account_hash);
}

KindedResult<std::pair<lkgc::LkgcFile, lkgc::LkgcSlot>, lkgc::LoadErrorKind> LkgcStoreDriver::load_current_or_previous(
    std::string_view account_hash) {
  return lkgc::load_lkgc_current_or_previous(store_, account_hash);
}

Result<void> LkgcStoreDriver::write_slot(lkgc::LkgcSlot slot, const lkgc::LkgcFile& record) {
  switch (slot) {
    case lkgc::LkgcSlot::Current:
      return lkgc::write_lkgc_current(store_, record);
    case lkgc::LkgcSlot::Previous:
      return lkgc::write_lkgc_previous(store_, record);
    case lkgc::LkgcSlot::Pending:
      break;
  }
  // Pending leaves the switch and is written here, which gives the function a return value on
  // every path.
  return lkgc::write_lkgc_pending(store_, record);
}

Result<void> LkgcStoreDriver::promote(const lkgc::LkgcFile& record) { return lkgc::promote_lkgc(store_, record); }

void LkgcStoreDriver::remove_pending() { lkgc::remove_lkgc_pending(store_); }

// Takes the fetch result by value so that the body and the notice can be moved out instead of
// copied.
FetchedConfig fetched_config(api::SubscriptionFetchOutcome::Fetched fetched) {
  FetchedConfig f;
  const auto& info = fetched.userinfo;
  f.entitlement.server_verified_expiry = info.expire;
  // Set for every successful fetch: the answer itself stands for an active account, no status
  // field is read.
  f.entitlement.status_active = true;
  // A total of 0 or less counts as unlimited. With a total of 100, a use of 99 passes and 100 is
  // already exhausted.
  f.entitlement.traffic_exhausted = info.total > 0 && info.used >= info.total;
  f.sub_expire = info.expire;
  f.config_json = std::move(fetched.body);
  f.notice = std::move(fetched.notice);
  f.endpoint_attempt_count = fetched.attempts;
  f.source_endpoint_kind = fetched.source_kind;
  return f;
}

// The fetch's own per-entry deadlines bound it; the time limit is not applied on top.
tl::expected<FetchedConfig, FetchError> SubscriptionFetchDriver::driver_fetch_subscription(std::chrono::nanoseconds) {
  using Outcome = api::SubscriptionFetchOutcome;
  auto outcome = api::fetch_subscription_with_uuid_fallback(api_state_, api_base_, user_uuid_, sub_url_);
  if (auto* fetched = std::get_if<Outcome::Fetched>(&outcome.form)) return fetched_config(std::move(*fetched));
  if (const auto* rejected = outcome.as<Outcome::Rejected>())
    return tl::unexpected(FetchError(HttpRefusal{rejected->http, rejected->message}));
  // Unreachable is the one form left to handle; std::get would throw std::bad_variant_access on
  // any other.
  const auto& unreachable = std::get<Outcome::Unreachable>(outcome.form);
  return tl::unexpected(FetchError(TransportFailure{unreachable.attempts, unreachable.kind}));
}

Result<void> CoreDriver::driver_start(std::string_view config_json) {
  return core_.start_singbox(config_json, tun_mode_);
}

Result<void> CoreDriver::driver_select_node(const std::string& tag) { return singbox::clash_select_node(core_, tag); }

bool CoreDriver::driver_connectivity_test() {
  const std::uint16_t port = core_.mixed_port();
  // Without a mixed inbound port there is nothing to probe through, so the test fails without
  // sending a request.
  if (port == 0) return false;
  const auto probe = singbox::proxy_connectivity_test(api_state_, fmt::format("http://127.0.0.1:{}", port));
  // Only a 2xx answer counts as connectivity; a redirect such as 302 is a failure.
  return probe.status >= 200 && probe.status <= 299;
}

// The interface returns nothing, so a failed stop is not reported to the decision.
void CoreDriver::driver_stop() { (void)core_.stop_singbox(); }

std::int64_t SystemClock::now_unix_secs() { return unix_now_secs(); }

}  // namespace orla::connectflow
