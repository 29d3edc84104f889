#pragma once
// The stored configuration record kept, sealed, in each slot of the last-known-good store: one account's
// core configuration with what the control plane last said about the account, the times that bound its
// offline use, the line that last worked and a digest over the fields that matter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "api/subscription.h"
#include "util/error.h"
#include "util/record.h"

namespace orla::lkgc {

inline constexpr std::uint32_t kLkgcSchemaVersion = 1;

// Which kind of entry endpoint served a configuration: the control-plane client's classification.
using SourceEndpointKind = api::EndpointKind;

[[nodiscard]] std::string_view source_endpoint_kind_name(SourceEndpointKind kind);

struct Entitlement {
  std::optional<std::int64_t> server_verified_expiry;
  bool status_active = false;
  bool traffic_exhausted = false;
  std::optional<std::int64_t> revoked_at;
  friend bool operator==(const Entitlement&, const Entitlement&) = default;
};

struct SubscriptionState {
  std::optional<std::int64_t> sub_expire;
  std::optional<std::string> notice;
  friend bool operator==(const SubscriptionState&, const SubscriptionState&) = default;
};

struct LkgcFile {
  std::uint32_t schema_version = kLkgcSchemaVersion;
  std::string client_version;
  std::string account_hash;
  std::int64_t generated_at = 0;
  std::int64_t fetched_at = 0;
  std::int64_t verified_at = 0;
  std::int64_t last_successful_connection_at = 0;
  SourceEndpointKind source_endpoint_kind = SourceEndpointKind::unknown;
  Entitlement entitlement;
  SubscriptionState subscription;
  std::string config_json;
  std::optional<std::string> last_working_tag;
  std::optional<std::string> config_etag;
  std::string integrity;
  friend bool operator==(const LkgcFile&, const LkgcFile&) = default;
};

// Read before the full record, so that a record of another version is recognised even when its other fields
// no longer fit.
struct Probe {
  std::uint32_t schema_version = 0;
};

// Read from the current slot when a new record is promoted, to compare accounts.
struct AcctProbe {
  std::string account_hash;
};

// Readers: JSON text to record, or the reader's message (the record reader's text; the store quotes it in its
// Corrupted error).
[[nodiscard]] tl::expected<LkgcFile, std::string> read_lkgc_file(std::string_view json);
[[nodiscard]] tl::expected<Probe, std::string> read_probe(std::string_view json);
[[nodiscard]] tl::expected<AcctProbe, std::string> read_acct_probe(std::string_view json);

// The compact JSON form, keys in field order, absent optionals as null. Fails only with the JSON writer's
// message (a text that is not valid UTF-8).
[[nodiscard]] Result<std::string> write_lkgc_file(const LkgcFile& record);

// SHA-256 over a fixed prefix and the account string trimmed of Unicode white space; 64 lowercase hex digits.
[[nodiscard]] std::string compute_account_hash(std::string_view account);

// SHA-256 over the fields that decide whether a record may be used; 64 lowercase hex digits.
[[nodiscard]] std::string compute_lkgc_integrity(const LkgcFile& record);
[[nodiscard]] bool verify_lkgc_integrity(const LkgcFile& record);
[[nodiscard]] LkgcFile stamp_lkgc_integrity(LkgcFile record);

}  // namespace orla::lkgc

namespace orla::record {

template <>
struct Decode<lkgc::SourceEndpointKind> {
  static tl::expected<lkgc::SourceEndpointKind, std::string> read(const json::Value& v);
};
template <>
struct Encode<lkgc::SourceEndpointKind> {
  static nlohmann::ordered_json write(lkgc::SourceEndpointKind kind);
};
template <>
struct Decode<lkgc::Entitlement> {
  static tl::expected<lkgc::Entitlement, std::string> read(const json::Value& v);
};
template <>
struct Encode<lkgc::Entitlement> {
  static nlohmann::ordered_json write(const lkgc::Entitlement& entitlement);
};
template <>
struct Decode<lkgc::SubscriptionState> {
  static tl::expected<lkgc::SubscriptionState, std::string> read(const json::Value& v);
};
template <>
struct Encode<lkgc::SubscriptionState> {
  static nlohmann::ordered_json write(const lkgc::SubscriptionState& subscription);
};

}  // namespace orla::record
