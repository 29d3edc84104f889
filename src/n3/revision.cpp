/*
 * Hashes configuration texts and line tags, parses the two header values and keeps what they say
 * about a configuration's lines in the revision store. On a fetch, record_config_revision loads
 * the store, store_config_revision joins the header entries to the text's outbounds by tag hash
 * and prunes, and the store is saved. line_roles_for_config goes the other way, from a text
 * through its hash to the stored roles. These two entry points take n3_store_lock themselves; the
 * functions given a store leave locking to their caller.
 */
#include "n3/revision.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "platform/data_dirs.h"
#include "util/json_value.h"
#include "util/text.h"
#include "util/unix_time.h"

namespace orla::n3 {
namespace {

// The first `bytes` bytes of the SHA-256 digest of `text` in lowercase hexadecimal.
std::string sha256_prefix_hex(std::string_view text, std::size_t bytes) {
  // SHA-256 fills 32 bytes of this buffer, so `bytes` must be at most 32; the callers here pass 16
  // and 4.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // EVP_Digest with SHA-256 cannot fail for in-memory input short of an allocation failure.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    // The high half goes first: the byte 0x3f gives '3', then 'f'.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Null both for an absent key and for a value that is not a string, so callers need one test. The
// pointer leads into `object` and is valid only as long as that is.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const auto* v = object.find(key);
  return v != nullptr && v->kind() == json::Value::Kind::String ? &v->as_string() : nullptr;
}

std::optional<std::filesystem::path> revisions_path() { return platform::app_data_file_path(kRevisionsFile); }

}  // namespace

// write_core_n3_meta hands this hash to the core, and build_n3_summaries looks up a window's
// config_revision in the store, whose keys are made here too. Another length or algorithm would
// orphan the revisions already stored.
std::string config_revision_hash(std::string_view text) { return sha256_prefix_hex(text, 16); }

// Eight digits is the key length parse_tag_hash_header demands; the two must agree, or
// store_config_revision finds no line.
std::string line_tag_hash(std::string_view tag) { return sha256_prefix_hex(tag, 4); }

std::map<std::string, std::string> parse_tag_hash_header(std::string_view value, char separator) {
  std::map<std::string, std::string> out;
  const std::string_view trimmed = text::trim(value);
  // "1" is the header format version; no other version is read.
  if (trimmed.size() < 2 || !trimmed.starts_with("1;")) return out;
  std::string_view rest = trimmed.substr(2);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    const auto sep = entry.find(separator);
    // The first separator must stand at index 8, right behind eight hexadecimal digits, with at
    // least one character after it. With ':' the entry 0a1b2c3d:p7 gives 0a1b2c3d -> p7, while
    // 0a1b2c3d: has length 9 and is skipped. A second separator belongs to the value.
    if (sep == 8 && entry.size() > 9 && std::all_of(entry.begin(), entry.begin() + 8, is_hex_digit)) {
      out.insert_or_assign(std::string(entry.substr(0, 8)), std::string(entry.substr(9)));
    }
    // Without a comma the entry above was the whole rest, so the last one is done. A trailing
    // comma leads to one more, empty entry, which is skipped.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::map<std::string, std::string> outbound_protocols(std::string_view config_text) {
  std::map<std::string, std::string> out;
  const auto doc = json::parse_strict(config_text);
  // A text that does not parse gives the same empty map as one without outbounds.
  if (!doc) return out;
  const auto* outbounds = doc->find("outbounds");
  if (outbounds == nullptr || outbounds->kind() != json::Value::Kind::Array) return out;
  for (const auto& outbound : outbounds->as_array()) {
    const auto* tag = string_member(outbound, "tag");
    const auto* type = string_member(outbound, "type");
    const auto* server = string_member(outbound, "server");
    // When a tag occurs twice among these outbounds, the later type stays.
    if (tag != nullptr && type != nullptr && server != nullptr && !server->empty()) out.insert_or_assign(*tag, *type);
  }
  return out;
}

void prune_revisions(RevisionStore& store, std::int64_t now) {
  std::erase_if(store.revisions, [now](const auto& item) {
    // A revision stored "in the future" stays; the difference cannot overflow for sane times and saturates
    // for insane ones.
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, item.second.seen_at, &age)) return now > item.second.seen_at;
    // Strictly greater: at 2'592'000 seconds a revision stays, at 2'592'001 it goes.
    return age > kRevisionMaxAgeSecs;
  });
  // The map is ordered by revision: the lowest revisions go first.
  while (store.revisions.size() > kMaxRevisions) store.revisions.erase(store.revisions.begin());
}

std::string store_config_revision(RevisionStore& store, std::string_view config_text,
                                  const std::optional<std::string>& path_map,
                                  const std::optional<std::string>& line_roles, std::int64_t now) {
  std::string revision = config_revision_hash(config_text);
  const auto pids = path_map ? parse_tag_hash_header(*path_map, ':') : std::map<std::string, std::string>{};
  const auto roles = line_roles ? parse_tag_hash_header(*line_roles, '=') : std::map<std::string, std::string>{};
  // With no usable entry in either header the store is left alone, so what an earlier fetch stored
  // for the same text is not replaced by an empty record.
  if (pids.empty() && roles.empty()) return revision;

  RevisionMeta meta;
  meta.seen_at = now;
  for (const auto& [tag, type] : outbound_protocols(config_text)) {
    const std::string key = line_tag_hash(tag);
    const auto pid = pids.find(key);
    const auto role = roles.find(key);
    // A line that neither header names gets no entry; one named by a single header is stored with
    // the other field unset.
    if (pid == pids.end() && role == roles.end()) continue;
    meta.lines[tag] = LineInfo{pid != pids.end() ? std::optional(pid->second) : std::nullopt, type,
                               role != roles.end() ? std::optional(role->second) : std::nullopt};
  }
  // Replaces the entry of an earlier fetch of the same text and so renews its seen_at. Inserting
  // before pruning makes the limit of 32 count this revision too.
  store.revisions.insert_or_assign(revision, std::move(meta));
  prune_revisions(store, now);
  return revision;
}

void record_config_revision(std::string_view config_text, const std::optional<std::string>& path_map,
                            const std::optional<std::string>& line_roles) {
  if (!path_map && !line_roles) return;
  // Held from load to save: otherwise two fetches could load the same store, and the later save
  // would drop the revision of the earlier one. The mutex is not recursive, so nothing called
  // below may take it again.
  std::lock_guard lock(n3_store_lock());
  const auto path = revisions_path();
  RevisionStore store = load_revision_store(path);
  (void)store_config_revision(store, config_text, path_map, line_roles, unix_now_secs());
  // Written even when nothing changed, so an unreadable file is replaced by the store as loaded.
  save_revision_store(path, store);
}

std::map<std::string, std::string> roles_by_tag(const std::map<std::string, LineInfo>& lines) {
  std::map<std::string, std::string> out;
  for (const auto& [tag, line] : lines) {
    if (line.role) out.emplace(tag, *line.role);
  }
  return out;
}

std::map<std::string, std::string> line_roles_lookup(const RevisionStore& store, std::string_view config_text) {
  const auto it = store.revisions.find(config_revision_hash(config_text));
  if (it == store.revisions.end()) return {};
  return roles_by_tag(it->second.lines);
}

std::map<std::string, std::string> line_roles_for_config(std::string_view config_text) {
  std::lock_guard lock(n3_store_lock());
  // The loaded store is a temporary; the lookup returns a map of its own, so nothing refers to the
  // store afterwards.
  return line_roles_lookup(load_revision_store(revisions_path()), config_text);
}

std::mutex& n3_store_lock() {
  // A local static exists from its first use, whichever caller comes first, and gives the fetches,
  // the role lookup and the upload one and the same mutex.
  static std::mutex lock;
  return lock;
}

}  // namespace orla::n3
