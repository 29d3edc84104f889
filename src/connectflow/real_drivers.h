#pragma once
// The drivers a real smart connect runs with: the store of the per-user data folder, the subscription fetch
// over the entry endpoints, the proxy core of this process and the system clock. Each operation runs to its
// end on the calling thread (the decision's worker); none queues work on the runtime's pool and waits for it.
#include <optional>
#include <string>

#include "api/subscription_fetch.h"
#include "connectflow/drivers.h"

namespace orla::api {
struct ApiState;
}

namespace orla::singbox {
class Core;
}

namespace orla::connectflow {

// The fetch's outcome as the decision reads it: the account's entitlement from the traffic header.
[[nodiscard]] FetchedConfig fetched_config(api::SubscriptionFetchOutcome::Fetched fetched);

class LkgcStoreDriver final : public StoreDriver {
 public:
  explicit LkgcStoreDriver(lkgc::LkgcStore store) : store_(std::move(store)) {}
  KindedResult<lkgc::LkgcFile, lkgc::LoadErrorKind> load_slot(lkgc::LkgcSlot slot,
                                                              std::string_view account_hash) override;
  KindedResult<std::pair<lkgc::LkgcFile, lkgc::LkgcSlot>, lkgc::LoadErrorKind> load_current_or_previous(
      std::string_view account_hash) override;
  Result<void> write_slot(lkgc::LkgcSlot slot, const lkgc::LkgcFile& record) override;
  Result<void> promote(const lkgc::LkgcFile& record) override;
  void remove_pending() override;

 private:
  lkgc::LkgcStore store_;
};

// The subscription fetch with the link choice and the user-id fallback, through the given control-plane
// client.
class SubscriptionFetchDriver final : public SubscriptionDriver {
 public:
  SubscriptionFetchDriver(api::ApiState& api_state, std::string api_base, std::string user_uuid,
                          std::optional<std::string> sub_url)
      : api_state_(api_state),
        api_base_(std::move(api_base)),
        user_uuid_(std::move(user_uuid)),
        sub_url_(std::move(sub_url)) {}
  tl::expected<FetchedConfig, FetchError> driver_fetch_subscription(std::chrono::nanoseconds time_limit) override;

 private:
  api::ApiState& api_state_;
  std::string api_base_;
  std::string user_uuid_;
  std::optional<std::string> sub_url_;
};

// The core of this process: start and stop through core control, selection over its control API, the
// egress probe through its mixed inbound (to the probe URLs of the given control-plane client's
// configuration).
class CoreDriver final : public SingboxDriver {
 public:
  CoreDriver(singbox::Core& core, api::ApiState& api_state, bool tun_mode)
      : core_(core), api_state_(api_state), tun_mode_(tun_mode) {}
  Result<void> driver_start(std::string_view config_json) override;
  Result<void> driver_select_node(const std::string& tag) override;
  bool driver_connectivity_test() override;
  void driver_stop() override;

 private:
  singbox::Core& core_;
  api::ApiState& api_state_;
  bool tun_mode_;
};

class SystemClock final : public UnixClock {
 public:
  std::int64_t now_unix_secs() override;
};

}  // namespace orla::connectflow
