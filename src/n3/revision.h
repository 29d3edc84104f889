#pragma once
// Configuration revisions and line roles. The service names a configuration by its revision (a short hash of
// its exact text) and describes its lines in two headers of the subscription answer, "x-orla-path-map"
// (each line's path id) and "x-orla-line-roles" (each line's role), naming a line by a hash of its tag. The
// revision store ("n3-revisions.json") keeps what they said per revision.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "n3/records.h"

namespace orla::n3 {

// The first 16 bytes of the SHA-256 digest of the text's bytes as 32 lowercase hexadecimal digits. The text
// is hashed as received: white space counts.
[[nodiscard]] std::string config_revision_hash(std::string_view text);

// The first 4 bytes of the SHA-256 digest of the tag's bytes as 8 lowercase hexadecimal digits.
[[nodiscard]] std::string line_tag_hash(std::string_view tag);

// "1;<8 hex><sep><value>,...": the entries of a version-1 header by their key as written. Malformed entries
// are skipped one by one; a later entry with the same key wins.
[[nodiscard]] std::map<std::string, std::string> parse_tag_hash_header(std::string_view value, char separator);

// Outbound tag -> type for every outbound of the configuration with a string tag and type and a non-empty
// string server (group outbounds are left out).
[[nodiscard]] std::map<std::string, std::string> outbound_protocols(std::string_view config_text);

inline constexpr std::size_t kMaxRevisions = 32;
inline constexpr std::int64_t kRevisionMaxAgeSecs = 2'592'000;  // 30 days

// Stores what the two header values say about the text's lines (nothing when neither says anything) and
// prunes the store; returns the text's revision.
std::string store_config_revision(RevisionStore& store, std::string_view config_text,
                                  const std::optional<std::string>& path_map,
                                  const std::optional<std::string>& line_roles, std::int64_t now);

// Drops revisions older than 30 days, then the lowest revisions while more than 32 remain.
void prune_revisions(RevisionStore& store, std::int64_t now);

// The fetches' hand-over: load the store, store the revision, write the store back, under N3_STORE_LOCK.
// Nothing happens when both header values are absent.
void record_config_revision(std::string_view config_text, const std::optional<std::string>& path_map,
                            const std::optional<std::string>& line_roles);

// Tag -> role of the lines that have a role.
[[nodiscard]] std::map<std::string, std::string> roles_by_tag(const std::map<std::string, LineInfo>& lines);
// The roles of the text's revision in the store; empty when the revision is unknown.
[[nodiscard]] std::map<std::string, std::string> line_roles_lookup(const RevisionStore& store,
                                                                   std::string_view config_text);
// "cmd_n3_line_roles": the roles of the configuration the interface is about to show.
[[nodiscard]] std::map<std::string, std::string> line_roles_for_config(std::string_view config_text);

// Whole Unix seconds; 0 for a clock before 1970.
[[nodiscard]] std::int64_t unix_now();

// N3_STORE_LOCK: held across every load and save of the two path-measurement files.
[[nodiscard]] std::mutex& n3_store_lock();

}  // namespace orla::n3
