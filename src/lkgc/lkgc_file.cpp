/*
 * Turns the stored record into JSON text and back, and computes the two digests that tie it to an
 * account and to its contents. One field table per struct drives both directions, so reading and
 * writing use the same keys; the nested structs and the endpoint kind go through the Decode and
 * Encode specialisations at the end. A writer fills the record, stamps it and then serialises it.
 * A reader probes the version, parses the whole text and verifies the digest against the parsed
 * fields.
 */
#include "lkgc/lkgc_file.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lkgc/crypto.h"
#include "util/json_value.h"
#include "util/text.h"

namespace orla::lkgc {
namespace {

// Keeps these hashes apart from a plain SHA-256 of the user id.
constexpr std::string_view kAccountHashPrefix = "orlaWarden-acct:";
// The prefix is part of every stored account hash: with another one, existing records would no
// longer match their account. The assertion catches only a change of length.
static_assert(kAccountHashPrefix.size() == 16);

// Used for reading only; writing takes its names from api::to_string, so both must spell a kind
// alike or a written record will not read back. A new kind needs a row here, a larger array size
// and a place in the error text of the decoder below.
constexpr std::array<std::pair<std::string_view, SourceEndpointKind>, 5> kKindNames{{
    {"primary", SourceEndpointKind::primary},
    {"server_list", SourceEndpointKind::server_list},
    {"seed_domain", SourceEndpointKind::seed_domain},
    {"seed_ip", SourceEndpointKind::seed_ip},
    {"unknown", SourceEndpointKind::unknown},
}};

// Built on the first call and shared afterwards; the language makes that initialisation safe when
// several threads arrive together.
const record::RecordTable<Entitlement>& entitlement_reader() {
  static const auto reader = record::RecordTable<Entitlement>("Entitlement")
                                 .field("server_verified_expiry", &Entitlement::server_verified_expiry)
                                 .field("status_active", &Entitlement::status_active)
                                 .field("traffic_exhausted", &Entitlement::traffic_exhausted)
                                 .field("revoked_at", &Entitlement::revoked_at);
  return reader;
}

const record::RecordTable<SubscriptionState>& subscription_reader() {
  static const auto reader = record::RecordTable<SubscriptionState>("SubscriptionState")
                                 .field("sub_expire", &SubscriptionState::sub_expire)
                                 .field("notice", &SubscriptionState::notice);
  return reader;
}

// The order of these calls is the key order of the written JSON. A member of LkgcFile without an
// entry here would be neither written nor read back.
const record::RecordTable<LkgcFile>& lkgc_file_reader() {
  static const auto reader = record::RecordTable<LkgcFile>("LkgcFile")
                                 .field("schema_version", &LkgcFile::schema_version)
                                 .field("client_version", &LkgcFile::client_version)
                                 .field("account_hash", &LkgcFile::account_hash)
                                 .field("generated_at", &LkgcFile::generated_at)
                                 .field("fetched_at", &LkgcFile::fetched_at)
                                 .field("verified_at", &LkgcFile::verified_at)
                                 .field("last_successful_connection_at", &LkgcFile::last_successful_connection_at)
                                 .field("source_endpoint_kind", &LkgcFile::source_endpoint_kind)
                                 .field("entitlement", &LkgcFile::entitlement)
                                 .field("subscription", &LkgcFile::subscription)
                                 .field("config_json", &LkgcFile::config_json)
                                 .field("last_working_tag", &LkgcFile::last_working_tag)
                                 .field("config_etag", &LkgcFile::config_etag)
                                 .field("integrity", &LkgcFile::integrity);
  return reader;
}

}  // namespace

std::string_view source_endpoint_kind_name(SourceEndpointKind kind) { return api::to_string(kind); }

tl::expected<LkgcFile, std::string> read_lkgc_file(std::string_view json) { return lkgc_file_reader().read_text(json); }

// The text passed in is a whole record, so this relies on the record reader passing over keys that
// the table does not name.
tl::expected<Probe, std::string> read_probe(std::string_view json) {
  static const auto reader = record::RecordTable<Probe>("Probe").field("schema_version", &Probe::schema_version);
  return reader.read_text(json);
}

tl::expected<AcctProbe, std::string> read_acct_probe(std::string_view json) {
  static const auto reader =
      record::RecordTable<AcctProbe>("AcctProbe").field("account_hash", &AcctProbe::account_hash);
  return reader.read_text(json);
}

Result<std::string> write_lkgc_file(const LkgcFile& r) {
  const nlohmann::ordered_json j = lkgc_file_reader().write(r);
  try {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(orla::json::library_error_text(e));
  }
}

// Trimming comes before hashing, so "42" and " 42 " both hash the text "orlaWarden-acct:42" and
// name the same account.
std::string compute_account_hash(std::string_view account) {
  return crypto::Sha256().update(kAccountHashPrefix).update(text::trim(account)).hex_digest();
}

// The order and text form of the fields are part of the digest, so changing either makes stored
// records fail verification. The client version, endpoint kind, subscription state and etag are
// not covered and can change without a new stamp.
std::string compute_lkgc_integrity(const LkgcFile& r) {
  crypto::Sha256 sha;
  auto field = [&sha](std::string_view value) {
    sha.update(value);
    // The separator after each value keeps neighbours apart: times 12 and 3 hash differently from
    // 1 and 23, although both join to "123".
    sha.update(std::string_view("\x1f", 1));
  };
  // An absent number hashes as an empty value, which keeps "no expiry" distinct from an expiry of
  // 0.
  auto optional_int = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  field(std::to_string(r.schema_version));
  field(r.account_hash);
  field(std::to_string(r.generated_at));
  field(std::to_string(r.fetched_at));
  field(std::to_string(r.verified_at));
  field(std::to_string(r.last_successful_connection_at));
  field(optional_int(r.entitlement.server_verified_expiry));
  field(r.entitlement.status_active ? "true" : "false");
  field(r.entitlement.traffic_exhausted ? "true" : "false");
  field(optional_int(r.entitlement.revoked_at));
  field(r.config_json);
  field(r.last_working_tag ? std::string_view(*r.last_working_tag) : std::string_view());
  return sha.hex_digest();
}

bool verify_lkgc_integrity(const LkgcFile& record) { return record.integrity == compute_lkgc_integrity(record); }

// Stamp last: a later change to a covered field makes the digest stale. The old digest is not an
// input, so stamping again is harmless.
LkgcFile stamp_lkgc_integrity(LkgcFile record) {
  record.integrity = compute_lkgc_integrity(record);
  return record;
}

}  // namespace orla::lkgc

namespace orla::record {

// Accepts "primary" as well as {"primary": null}. Names must match exactly, including case.
tl::expected<lkgc::SourceEndpointKind, std::string> Decode<lkgc::SourceEndpointKind>::read(const json::Value& v) {
  auto by_name = [](const std::string& name) -> tl::expected<lkgc::SourceEndpointKind, std::string> {
    for (const auto& [n, kind] : lkgc::kKindNames)
      if (n == name) return kind;
    return tl::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `primary`, `server_list`, `seed_domain`, `seed_ip`, `unknown`", name));
  };
  if (v.kind() == json::Value::Kind::String) return by_name(v.as_string());
  if (v.kind() == json::Value::Kind::Object) {
    // The tagged form of a unit variant: {"primary": null}.
    const auto& members = v.as_object();
    // Checked before front() is used, so an empty object is refused here, as is one with two
    // kinds.
    if (members.size() != 1) return tl::unexpected(invalid_type(v, "map with a single key"));
    // The name is judged before its value, so {"other": 1} reports the unknown variant and
    // {"primary": 1} the wrong type.
    auto kind = by_name(members.front().first);
    if (!kind) return kind;
    if (!members.front().second.is_null()) return tl::unexpected(invalid_type(members.front().second, "unit variant"));
    return kind;
  }
  return tl::unexpected(invalid_type(v, "variant identifier"));
}

// Writes the plain string form, even for a kind that was read from the tagged form.
nlohmann::ordered_json Encode<lkgc::SourceEndpointKind>::write(lkgc::SourceEndpointKind kind) {
  return std::string(lkgc::source_endpoint_kind_name(kind));
}

// This and the specialisations below only forward to the tables above, which lets these structs be
// fields of LkgcFile.
tl::expected<lkgc::Entitlement, std::string> Decode<lkgc::Entitlement>::read(const json::Value& v) {
  return lkgc::entitlement_reader().read(v);
}

nlohmann::ordered_json Encode<lkgc::Entitlement>::write(const lkgc::Entitlement& entitlement) {
  return lkgc::entitlement_reader().write(entitlement);
}

tl::expected<lkgc::SubscriptionState, std::string> Decode<lkgc::SubscriptionState>::read(const json::Value& v) {
  return lkgc::subscription_reader().read(v);
}

nlohmann::ordered_json Encode<lkgc::SubscriptionState>::write(const lkgc::SubscriptionState& subscription) {
  return lkgc::subscription_reader().write(subscription);
}

}  // namespace orla::record
