/*
 * Pairs writers that plant a generation number in one of the program's stores with readers that
 * recover it from the data folder. The number travels in whatever field a format offers: a
 * timestamp, the tail of a secret, a host name or a JSON member. The table is built once;
 * check_all runs each reader in it and then fingerprints the key folders, while find_store hands
 * out one entry for a caller to write repeatedly. Readers answer with a Found, where generation 0
 * without an error means nothing was stored and an error overrides the number. Keys carry no
 * generation, so they have their own functions outside the table.
 */
#include "faults/stores.h"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "api/client_config.h"
#include "api/entries.h"
#include "api/records.h"
#include "api/state.h"
#include "lkgc/key_provider.h"
#include "lkgc/lkgc_file.h"
#include "lkgc/store.h"
#include "n3/records.h"
#include "n3/revision.h"
#include "platform/data_dirs.h"
#include "platform/private_files.h"
#include "secrets/secrets.h"
#include "telemetry/queue.h"

namespace orla::faults {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Records are stamped with this account's hash and loaded by the same hash, so the writer and both
// slot readers must go on sharing this one constant.
constexpr std::string_view kAccount = "fault-suite-user";
constexpr std::string_view kSecretName = "refresh_token";

// The generation stays 0 beside an error, so a caller has to test error before it trusts gen.
Found broken(std::string text) { return {0, std::move(text)}; }
Found holding(std::uint64_t gen) { return {gen, std::nullopt}; }

fs::path user_dir() { return platform::user_data_dir().value(); }

// The bytes of a file in the data folder: none when it does not exist, else its bytes or the read error.
std::optional<std::string> file_bytes(const fs::path& path, Found& failure) {
  // A missing file leaves failure untouched, so a caller that passed a default Found and returns
  // it on nullopt reports generation 0, never written. Other read errors fill failure in, and the
  // same return then reports them.
  auto bytes = platform::read_whole_file(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error() != std::errc::no_such_file_or_directory) failure = broken("read: " + bytes.error().message());
  return std::nullopt;
}

// A JSON file that the program reads with a fallback to defaults.
Found read_json_file(std::string_view name, const std::function<std::optional<std::uint64_t>(const json&)>& gen) {
  Found failure;
  const auto bytes = file_bytes(user_dir() / name, failure);
  if (!bytes) return failure;
  // With exceptions off, a bad parse gives a discarded value instead of throwing. An empty file
  // lands here too and is reported as "not JSON (0 bytes)", which sets it apart from a missing
  // one.
  const auto doc = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return broken(fmt::format("{}: not JSON ({} bytes)", name, bytes->size()));
  const auto g = gen(doc);
  if (!g) return broken(fmt::format("{}: unexpected content {}", name, doc.dump()));
  return holding(*g);
}

// A file read by one of the program's strict record readers.
template <class Read, class Gen>
Found read_record_file(std::string_view name, Read read, Gen gen) {
  Found failure;
  const auto bytes = file_bytes(user_dir() / name, failure);
  if (!bytes) return failure;
  // The reader decides whether the text is a valid record; gen then decides whether it is one this
  // suite could have written. Either refusal makes the store broken, since the file was there.
  auto record = read(*bytes);
  if (!record) return broken(fmt::format("{}: {}", name, record.error()));
  auto g = gen(*record);
  if (!g) return broken(fmt::format("{}: unexpected content", name));
  return holding(*g);
}

// Generations ride in texts as "<prefix><n>".
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text.substr(prefix.size())) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string base_of(std::uint64_t gen) { return fmt::format("https://g{}.test", gen); }
std::optional<std::uint64_t> gen_of_base(std::string_view base) { return number_after(base, "https://g"); }

Result<lkgc::LkgcStore> open_store() { return lkgc::open_lkgc_store(); }

lkgc::LkgcFile record_of(std::uint64_t gen) {
  lkgc::LkgcFile r;
  r.client_version = "fault";
  r.account_hash = lkgc::compute_account_hash(kAccount);
  // All three times carry the generation, though the readers here take it back from generated_at
  // alone.
  r.generated_at = static_cast<std::int64_t>(gen);
  r.fetched_at = static_cast<std::int64_t>(gen);
  r.verified_at = static_cast<std::int64_t>(gen);
  r.config_json = json{{"outbounds", json::array()}, {"gen", gen}}.dump();
  // The stamp comes last, once the fields are filled in; a field changed after it would no longer
  // be covered by the integrity value.
  return lkgc::stamp_lkgc_integrity(std::move(r));
}

using SlotWrite = Result<void> (*)(const lkgc::LkgcStore&, const lkgc::LkgcFile&);

// The slot writers and the promotion share one signature, so a function pointer picks the
// operation. The store is opened anew for each write, and a failure to open is reported just like
// a failed write.
std::optional<std::string> write_record(SlotWrite write, std::uint64_t gen) {
  auto store = open_store();
  if (!store) return store.error().message();
  auto ok = write(*store, record_of(gen));
  if (!ok) return ok.error().chain();
  return std::nullopt;
}

Found read_slot(lkgc::LkgcSlot slot) {
  auto store = open_store();
  if (!store) return broken(store.error().message());
  auto loaded = lkgc::load_lkgc_slot(*store, slot, lkgc::compute_account_hash(kAccount));
  if (loaded) return holding(static_cast<std::uint64_t>(loaded->generated_at));
  // A missing record is an ordinary state before the first write and reads as generation 0. The
  // other load errors mean a record exists but cannot be used.
  if (loaded.error().kind() == lkgc::LoadErrorKind::Missing) return {};
  return broken(fmt::format("{}: {}", lkgc::slot_name(slot), loaded.error().message()));
}

// What a connect reads is the current record, else the previous one; a previous record is never newer.
Found read_promoted() {
  auto store = open_store();
  if (!store) return broken(store.error().message());
  auto got = lkgc::load_lkgc_current_or_previous(*store, lkgc::compute_account_hash(kAccount));
  if (!got) {
    if (got.error().kind() == lkgc::LoadErrorKind::Missing) return {};
    return broken("current or previous: " + got.error().message());
  }
  // Previous is read on its own even when current loaded well, so damage to the fallback record is
  // reported rather than hidden behind a good current one.
  const Found previous = read_slot(lkgc::LkgcSlot::Previous);
  if (previous.error) return previous;
  const auto current = static_cast<std::uint64_t>(got->first.generated_at);
  // Current 7 with previous 6 passes and reads as 7; current 7 with previous 7 is an error. The
  // check is skipped when the load itself fell back to previous, as the record would then be
  // compared with itself, and when previous is 0, which means there is none.
  if (got->second == lkgc::LkgcSlot::Current && previous.gen != 0 && previous.gen >= current)
    return broken(fmt::format("previous {} is not older than current {}", previous.gen, current));
  return holding(current);
}

Found read_secrets() {
  // The lookup alone does not tell an absent file from an unreadable one, so presence is noted
  // first: no value and no file is a store never written, no value beside a file is broken.
  const bool present = fs::exists(user_dir() / secrets::kSecretsFileName);
  secrets::SecretsCache fresh;
  const auto value = secrets::secret_get(fresh, kSecretName);
  if (!value) return present ? broken("secrets.bin is there but its secret does not read") : Found{};
  if (auto g = number_after(*value, "token-")) return holding(*g);
  return broken("the secret reads " + *value);
}

// Table order is the order in which check_all reads. Each name is both the command-line argument
// and the key in the JSON result, so renaming one changes both.
std::vector<Store> make_stores() {
  using lkgc::LkgcSlot;
  std::vector<Store> all;
  all.push_back({"lkgc-current", true, [] { return read_slot(LkgcSlot::Current); },
                 [](std::uint64_t g) { return write_record(lkgc::write_lkgc_current, g); }});
  all.push_back({"lkgc-pending", true, [] { return read_slot(LkgcSlot::Pending); },
                 [](std::uint64_t g) { return write_record(lkgc::write_lkgc_pending, g); }});
  // A promotion is judged over two slots, hence its own reader. That reader also looks at the
  // current record, so this entry and "lkgc-current" can report the same generation.
  all.push_back(
      {"lkgc-promotion", true, read_promoted, [](std::uint64_t g) { return write_record(lkgc::promote_lkgc, g); }});
  all.push_back({"secrets", true, read_secrets, [](std::uint64_t g) -> std::optional<std::string> {
                   secrets::SecretsCache cache;  // a change reads the file afresh whatever the cache holds
                   auto ok = secrets::secret_set(cache, kSecretName, fmt::format("token-{}", g));
                   if (!ok) return ok.error().message();
                   return std::nullopt;
                 }});
  all.push_back({"telemetry", false,
                 [] {
                   return read_record_file(
                       "telemetry.json", telemetry::read_event_list, [](const std::vector<telemetry::Event>& events) {
                         // The last event in the list carries the newest generation. A file
                         // holding an empty list is unexpected content, not generation 0.
                         return events.empty() ? std::nullopt : std::optional<std::uint64_t>(events.back().at);
                       });
                 },
                 [](std::uint64_t g) -> std::optional<std::string> {
                   telemetry::Event e;
                   e.kind = "connect_outcome";
                   e.at = g;
                   e.client_version = "fault";
                   telemetry::push_telemetry_event(std::move(e));
                   return std::nullopt;
                 }});
  all.push_back({"n3-revisions", false,
                 [] {
                   return read_record_file(n3::kRevisionsFile, n3::read_revision_store, [](const n3::RevisionStore& s) {
                     // The writer saves a store with exactly one revision, so any other count is
                     // content it did not produce.
                     return s.revisions.size() == 1 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(
                                                          s.revisions.begin()->second.seen_at))
                                                    : std::nullopt;
                   });
                 },
                 [](std::uint64_t g) -> std::optional<std::string> {
                   n3::RevisionStore s;
                   s.revisions["0123456789abcdef0123456789abcdef"].seen_at = static_cast<std::int64_t>(g);
                   // The save runs under the lock shared by the n3 stores, and the ledger writer
                   // below takes the same one.
                   std::lock_guard lock(n3::n3_store_lock());
                   n3::save_revision_store(user_dir() / n3::kRevisionsFile, s);
                   return std::nullopt;
                 }});
  all.push_back({"n3-ledger", false,
                 [] {
                   return read_record_file(n3::kLedgerFile, n3::read_ledger, [](const n3::Ledger& l) {
                     return l.uploaded.size() == 1
                                ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(l.uploaded.begin()->second))
                                : std::nullopt;
                   });
                 },
                 [](std::uint64_t g) -> std::optional<std::string> {
                   n3::Ledger l;
                   l.uploaded["fault|key"] = static_cast<std::int64_t>(g);
                   std::lock_guard lock(n3::n3_store_lock());
                   n3::save_upload_ledger(user_dir() / n3::kLedgerFile, l);
                   return std::nullopt;
                 }});
  all.push_back({"sticky", false,
                 [] {
                   return read_record_file("sticky.json", api::read_sticky_file,
                                           [](const api::StickyFile& s) { return gen_of_base(s.base); });
                 },
                 [](std::uint64_t g) -> std::optional<std::string> {
                   api::ApiState fresh;  // a client that has learnt nothing yet, as after a start
                   api::save_sticky_base(fresh, base_of(g));
                   return std::nullopt;
                 }});
  all.push_back({"bootstrap", false,
                 [] {
                   return read_json_file("bootstrap.json", [](const json& doc) -> std::optional<std::uint64_t> {
                     // The order of the tests matters: the size is checked before element 0 is
                     // touched, and its type before get, which would throw on anything but a
                     // string.
                     if (!doc.is_array() || doc.size() != 1 || !doc[0].is_string()) return std::nullopt;
                     return gen_of_base(doc[0].get<std::string>());
                   });
                 },
                 [](std::uint64_t g) -> std::optional<std::string> {
                   api::ApiState fresh;
                   api::save_bootstrap_endpoints(fresh, {base_of(g)}, std::nullopt);
                   return std::nullopt;
                 }});
  all.push_back({"clientcfg", false,
                 [] {
                   return read_json_file("clientcfg.json", [](const json& doc) -> std::optional<std::uint64_t> {
                     // Indexing a const JSON object needs a key that exists, so contains comes
                     // first. A negative or fractional number is refused as well.
                     if (!doc.is_object() || !doc.contains("fault_gen") || !doc["fault_gen"].is_number_unsigned())
                       return std::nullopt;
                     return doc["fault_gen"].get<std::uint64_t>();
                   });
                 },
                 [](std::uint64_t g) -> std::optional<std::string> {
                   api::ApiState fresh;
                   api::apply_server_config(fresh, json{{"fault_gen", g}});
                   return std::nullopt;
                 }});
  return all;
}

}  // namespace

const std::vector<Store>& stores() {
  // Built on first use and never changed afterwards, so pointers from find_store stay valid until
  // the process ends.
  static const std::vector<Store> all = make_stores();
  return all;
}

const Store* find_store(std::string_view name) {
  for (const auto& s : stores()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string key_fingerprint(const fs::path& folder) {
  // A folder that has no key yet may gain one here, so checking is not purely a read.
  auto key = lkgc::new_key_provider(folder).load_or_create_key();
  if (!key) return "error: " + key.error().message();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key->data(), key->size(), digest);
  // The format applies to each byte in turn: the first 8 bytes of the digest become 16 hex digits,
  // enough to compare keys without printing one.
  return fmt::format("{:02x}", fmt::join(digest, digest + 8, ""));
}

fs::path keys_root() { return user_dir() / "keys"; }

void create_keys_forever(const fs::path& root, const std::function<void()>& created) {
  std::error_code ec;
  for (std::uint64_t n = 0;; ++n) {
    const fs::path folder = root / fmt::format("k{}", n);
    // A restarted process passes over the folders of earlier runs: with k0 to k4 present it goes
    // on at k5. A folder left half done by a kill is not retried here but stays for check_all to
    // open.
    if (fs::exists(folder)) continue;
    fs::create_directories(folder, ec);
    (void)lkgc::new_key_provider(folder).load_or_create_key();
    created();
  }
}

json check_all() {
  json out = json::object();
  for (const auto& s : stores()) {
    const Found f = s.read();
    // An entry with an error has no "gen", so the writer program, which defaults to 0, starts that
    // store again at generation 1.
    out[std::string(s.name)] = f.error ? json{{"error", *f.error}} : json{{"gen", f.gen}};
  }
  json keys = json::object();
  std::error_code ec;
  // With the error code form, a root that does not exist yet gives an empty range instead of an
  // exception, and the result holds no keys.
  for (const auto& entry : fs::directory_iterator(keys_root(), ec)) {
    if (entry.is_directory()) keys[entry.path().filename().string()] = key_fingerprint(entry.path());
  }
  out["keys"] = json{{"keys", keys}};
  return out;
}

}  // namespace orla::faults
