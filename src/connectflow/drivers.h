#pragma once
// What the connect decision works through: the store, the fetch of a fresh configuration, the proxy core and
// the clock. The decision itself never touches the network, the core, the disk or the system clock; the
// smart-connect command binds the real drivers (real_drivers.h), the tests bind fakes.
//
// Every operation blocks its caller until it is done. The decision runs on one worker thread, so an
// implementation must never wait for work it queues on the runtime's pool (that pool may be full of tasks
// waiting for it).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "api/request.h"
#include "lkgc/lkgc_file.h"
#include "lkgc/store.h"
#include "util/error.h"

namespace orla::connectflow {

// Why a fetch reached no entry endpoint: the control-plane client's class.
using TransportKind = api::TransportErrorKind;

// "timeout", "connect_refused", "dns", "tls", "other": the telemetry's controlplane_failure_reason.
[[nodiscard]] std::string_view transport_kind_name(TransportKind kind);

struct FetchedConfig {
  lkgc::Entitlement entitlement;
  std::optional<std::int64_t> sub_expire;
  std::string config_json;
  std::optional<std::string> notice;  // the service's "x-orlanet-notice"
  std::uint32_t endpoint_attempt_count = 0;
  lkgc::SourceEndpointKind source_endpoint_kind = lkgc::SourceEndpointKind::unknown;
};

// No entry endpoint gave an HTTP answer.
struct TransportFailure {
  std::uint32_t endpoint_attempt_count = 0;
  TransportKind kind = TransportKind::Other;
};

// The service refused the account; the message is the service's own.
struct HttpRefusal {
  std::uint16_t status = 0;
  std::string message;
};

using FetchError = std::variant<TransportFailure, HttpRefusal>;

class SubscriptionDriver {
 public:
  virtual ~SubscriptionDriver() = default;
  // The decision passes 20 s; the real fetch is bounded by its own per-entry deadlines instead.
  [[nodiscard]] virtual tl::expected<FetchedConfig, FetchError> driver_fetch_subscription(
      std::chrono::nanoseconds time_limit) = 0;
};

class SingboxDriver {
 public:
  virtual ~SingboxDriver() = default;
  // Starts the core on a configuration text; the error's message is the text the user would see.
  [[nodiscard]] virtual Result<void> driver_start(std::string_view config_json) = 0;
  // Makes `tag` the current member of the selector "select".
  [[nodiscard]] virtual Result<void> driver_select_node(const std::string& tag) = 0;
  // True when traffic sent into the core's mixed inbound gets a 2xx answer from the egress probe URLs.
  [[nodiscard]] virtual bool driver_connectivity_test() = 0;
  // Stops the core; failures are not the decision's business.
  virtual void driver_stop() = 0;
};

class UnixClock {
 public:
  virtual ~UnixClock() = default;
  // Whole seconds since 1970-01-01 00:00 UTC; 0 before that.
  [[nodiscard]] virtual std::int64_t now_unix_secs() = 0;
};

// The last-known-good store as the decision uses it, account by account.
class StoreDriver {
 public:
  virtual ~StoreDriver() = default;
  [[nodiscard]] virtual KindedResult<lkgc::LkgcFile, lkgc::LoadErrorKind> load_slot(lkgc::LkgcSlot slot,
                                                                                    std::string_view account_hash) = 0;
  [[nodiscard]] virtual KindedResult<std::pair<lkgc::LkgcFile, lkgc::LkgcSlot>, lkgc::LoadErrorKind>
  load_current_or_previous(std::string_view account_hash) = 0;
  // Replaces one slot with a stamped record (no rotation).
  [[nodiscard]] virtual Result<void> write_slot(lkgc::LkgcSlot slot, const lkgc::LkgcFile& record) = 0;
  // Makes a stamped record the current one; the old current of the same account becomes the previous.
  [[nodiscard]] virtual Result<void> promote(const lkgc::LkgcFile& record) = 0;
  virtual void remove_pending() = 0;
};

struct ConnectDrivers {
  StoreDriver& store;
  SubscriptionDriver& subscription;
  SingboxDriver& singbox;
  UnixClock& clock;
};

}  // namespace orla::connectflow
