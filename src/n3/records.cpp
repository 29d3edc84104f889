/*
 * Turns the observation records into JSON and back, and loads and saves the revision store and the
 * upload ledger. One static table per record ties its keys to its members, and nested records are
 * read and written through the table of the inner one. A window comes in as a LocalWindow and goes
 * out as a WindowSummary, with a single table of measures serving both. Loading turns a failure
 * into an empty record, so callers see no error. No lock is taken here: a caller that loads,
 * changes and saves a file holds n3_store_lock over the whole sequence.
 */
#include "n3/records.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/files.h"
#include "util/json_value.h"
#include "util/record.h"

namespace orla::n3 {
namespace {

using orla::json::Value;
using record::Omit;
using record::Presence;
using record::RecordTable;

// ordered_json keeps its keys as they were inserted, so the text follows the order of the table's
// fields.
std::string dump(const nlohmann::ordered_json& j) { return orla::json::dump_compact(j); }

// An object read as a map (a key given twice: the later value wins).
template <class T, class ReadValue>
tl::expected<std::map<std::string, T>, std::string> read_map(const Value& v, ReadValue read_value) {
  // Null, an array or a scalar is an error here; an empty map has to be written as {}.
  if (v.kind() != Value::Kind::Object) return tl::unexpected(record::invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (const auto& [key, member] : v.as_object()) {
    // The first member that fails ends the read and drops what was read so far. One malformed
    // revision thus makes the whole store unreadable, and load_or_empty then gives an empty one.
    auto item = read_value(member);
    if (!item) return tl::unexpected(item.error());
    // With {"a":1,"a":2} the second pass overwrites the first and leaves 2; a plain insert would
    // keep 1.
    out.insert_or_assign(key, std::move(*item));
  }
  return out;
}

// A map written as an object, keys in byte order.
template <class T, class WriteValue>
nlohmann::ordered_json write_map(const std::map<std::string, T>& map, WriteValue write_value) {
  // Started as an object because a default json value is null: an empty map must come out as {},
  // which read_map accepts, and not as null, which it rejects.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : map) out[key] = write_value(value);
  return out;
}

// The six identifying fields of a window; its measures are read from the same value by the next reader.
const RecordTable<LocalWindow>& local_window_reader() {
  // Built on the first call and shared from then on; C++ makes the initialisation of a local
  // static thread-safe. The order of the fields is also the order of the first six values of the
  // array form.
  static const auto reader = RecordTable<LocalWindow>("LocalWindow")
                                 .field("tag", &LocalWindow::tag)
                                 .field("link", &LocalWindow::link)
                                 .field("probe_version", &LocalWindow::probe_version)
                                 .field("window_start", &LocalWindow::window_start)
                                 .field("window_seconds", &LocalWindow::window_seconds)
                                 .field("config_revision", &LocalWindow::config_revision);
  return reader;
}
// Where read_local_window cuts the array form. It must equal the number of fields in
// local_window_reader: with a seventh field there and still 6 here, the new value would land at
// the head of the measures and shift them by one.
constexpr std::size_t kWindowIdentityFields = 6;

// Used for reading by read_local_window and for writing by serialize_window_summary, so a key
// renamed here changes both the core's form and the uploaded one. It bears the name LocalWindow
// because its keys lie in that record when read. The order of the fields is the order of the last
// 13 values of the array form.
const RecordTable<WindowMeasures>& window_measures_reader() {
  constexpr auto D = Presence::Defaulted;
  static const auto reader = RecordTable<WindowMeasures>("LocalWindow")
                                 .field("n_success", &WindowMeasures::n_success, D)
                                 .field("n_timeout", &WindowMeasures::n_timeout, D)
                                 .field("n_dial_error", &WindowMeasures::n_dial_error, D)
                                 .field("n_http_error", &WindowMeasures::n_http_error, D)
                                 .field("n_cancelled", &WindowMeasures::n_cancelled, D)
                                 .field("n_unknown", &WindowMeasures::n_unknown, D)
                                 .field("n_core_no_result", &WindowMeasures::n_core_no_result, D)
                                 .field("delay_p50_ms", &WindowMeasures::delay_p50_ms, D)
                                 .field("delay_p90_ms", &WindowMeasures::delay_p90_ms, D)
                                 .field("uptime_sec", &WindowMeasures::uptime_sec, D)
                                 .field("loss_dropped", &WindowMeasures::loss_dropped, D)
                                 .field("loss_core_restart", &WindowMeasures::loss_core_restart, D)
                                 .field("loss_late", &WindowMeasures::loss_late, D);
  return reader;
}

// A window in object form (both readers skip the other's keys), or in array form (19 values in order).
tl::expected<LocalWindow, std::string> read_local_window(const Value& v) {
  Value identity = v;
  Value measures = v;
  if (v.kind() == Value::Kind::Array) {
    const auto& all = v.as_array();
    // The full 19 values split into 6 and 13. A shorter array is cut at its own end, which keeps
    // the iterator in range: with 4 values the identity part gets all 4 and the measures an empty
    // array.
    const auto split = all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), kWindowIdentityFields));
    identity = Value::array(orla::json::Elements(all.begin(), split));
    measures = Value::array(orla::json::Elements(split, all.end()));
  }
  // The identity is read first, so its error is the one reported when both parts are bad.
  auto window = local_window_reader().read(identity);
  if (!window) return window;
  auto measured = window_measures_reader().read(measures);
  if (!measured) return tl::unexpected(measured.error());
  window->measures = *measured;
  return window;
}

}  // namespace
}  // namespace orla::n3

// A snapshot's "windows" is a list of windows, read by the list's Decode.
namespace orla::record {
// Must stand before snapshot_reader, whose list of windows uses this specialization: C++ forbids
// specializing a template after a use has instantiated it. It belongs to the namespace of the
// template, which is why orla::n3 is closed above and reopened below.
template <>
struct Decode<n3::LocalWindow> {
  static auto read(const json::Value& v) { return n3::read_local_window(v); }
};
}  // namespace orla::record

namespace orla::n3 {
namespace {

// With its four fields Defaulted, {} reads as a core with observation off, an empty revision, no
// save error and no windows.
const RecordTable<Snapshot>& snapshot_reader() {
  constexpr auto D = Presence::Defaulted;
  static const auto reader = RecordTable<Snapshot>("Snapshot")
                                 .field("enabled", &Snapshot::enabled, D)
                                 .field("revision", &Snapshot::revision, D)
                                 .field("save_error", &Snapshot::save_error, D)
                                 .field("windows", &Snapshot::windows, D);
  return reader;
}

// The protocol is the one required key. A line with neither pid nor role is written with its
// protocol alone, and Defaulted lets that short form be read back with both unset.
const RecordTable<LineInfo>& line_info_reader() {
  constexpr auto D = Presence::Defaulted;
  static const auto reader = RecordTable<LineInfo>("LineInfo")
                                 .field("pid", &LineInfo::pid, D, Omit::WhenUnset)
                                 .field("protocol", &LineInfo::protocol)
                                 .field("role", &LineInfo::role, D, Omit::WhenUnset);
  return reader;
}

// The map of lines goes through field_with, which takes its reader and writer by hand, and these
// pass each line to line_info_reader. A missing seen_at is an error and not 0, which
// prune_revisions would take for a revision from 1970.
const RecordTable<RevisionMeta>& revision_meta_reader() {
  static const auto reader =
      RecordTable<RevisionMeta>("RevisionMeta")
          .field_with(
              "lines", &RevisionMeta::lines, Presence::Required,
              [](const Value& v) {
                return read_map<LineInfo>(v, [](const Value& m) { return line_info_reader().read(m); });
              },
              [](const std::map<std::string, LineInfo>& lines) {
                return write_map(lines, [](const LineInfo& line) { return line_info_reader().write(line); });
              })
          .field("seen_at", &RevisionMeta::seen_at);
  return reader;
}

// The smallest valid text is {"revisions":{}}. A bare {} lacks the required key and is an error,
// though load_revision_store turns that into an empty store as well.
const RecordTable<RevisionStore>& revision_store_reader() {
  static const auto reader =
      RecordTable<RevisionStore>("RevisionStore")
          .field_with(
              "revisions", &RevisionStore::revisions, Presence::Required,
              [](const Value& v) {
                return read_map<RevisionMeta>(v, [](const Value& m) { return revision_meta_reader().read(m); });
              },
              [](const std::map<std::string, RevisionMeta>& revisions) {
                return write_map(revisions,
                                 [](const RevisionMeta& meta) { return revision_meta_reader().write(meta); });
              });
  return reader;
}

// The values are plain integers, so the record library's own Decode and Encode serve as the value
// functions.
const RecordTable<Ledger>& ledger_reader() {
  static const auto reader = RecordTable<Ledger>("Ledger").field_with(
      "uploaded", &Ledger::uploaded, Presence::Required,
      [](const Value& v) { return read_map<std::int64_t>(v, record::Decode<std::int64_t>::read); },
      [](const std::map<std::string, std::int64_t>& uploaded) {
        return write_map(uploaded, record::Encode<std::int64_t>::write);
      });
  return reader;
}

// The seven fields that identify an uploaded window; its measures follow them, written by their own table.
// Never read: the uploaded form goes one way.
const RecordTable<WindowSummary>& window_summary_fields() {
  // This is the order of the keys in the written object. summary_ledger_key joins the same seven
  // fields in an order of its own, so the two need not be kept in step.
  static const auto fields = RecordTable<WindowSummary>("WindowSummary")
                                 .field("probe_version", &WindowSummary::probe_version)
                                 .field("window_start", &WindowSummary::window_start)
                                 .field("window_seconds", &WindowSummary::window_seconds)
                                 .field("config_revision", &WindowSummary::config_revision)
                                 .field("pid", &WindowSummary::pid)
                                 .field("protocol", &WindowSummary::protocol)
                                 .field("target_id", &WindowSummary::target_id);
  return fields;
}

// One loader for both files: R is the record and read its text reader. The three failures come out
// alike, so a caller cannot tell a first run from a damaged file, and a save after such a load
// replaces the old content.
template <class R>
R load_or_empty(const std::optional<std::filesystem::path>& path,
                tl::expected<R, std::string> (*read)(std::string_view)) {
  if (!path) return R{};
  const auto text = files::read(*path);
  if (!text) return R{};
  auto parsed = read(*text);
  return parsed ? std::move(*parsed) : R{};
}

// The file-writing rule of the two files: the whole text to "<name>.tmp" beside the target, then a rename
// over it. No flush is demanded; every failure is ignored.
void save_text(const std::optional<std::filesystem::path>& path, const std::string& text) {
  // Without a path a save does nothing, the counterpart of load_or_empty giving an empty record.
  if (!path) return;
  auto temp = *path;
  // replace_extension swaps the last extension instead of adding one: n3-ledger.json gives
  // n3-ledger.tmp. The two files therefore have different temporaries.
  temp.replace_extension("tmp");
  (void)files::write_atomic(*path, text, {.temp_path = temp});
}

}  // namespace

// Doubled braces print as single ones. The five numbers are matched to their names by position, so
// a new counter needs its argument at the same place as its name.
std::string Skipped::text() const {
  return fmt::format(
      "Skipped {{ unknown_version: {}, no_revision_meta: {}, unmapped_tag: {}, unregistered_target: {}, "
      "already_uploaded: {} }}",
      unknown_version, no_revision_meta, unmapped_tag, unregistered_target, already_uploaded);
}

tl::expected<Snapshot, std::string> read_snapshot(std::string_view text) { return snapshot_reader().read_text(text); }

tl::expected<RevisionStore, std::string> read_revision_store(std::string_view text) {
  return revision_store_reader().read_text(text);
}

tl::expected<Ledger, std::string> read_ledger(std::string_view text) { return ledger_reader().read_text(text); }

std::string write_revision_store(const RevisionStore& store) { return dump(revision_store_reader().write(store)); }

std::string write_ledger(const Ledger& ledger) { return dump(ledger_reader().write(ledger)); }

// The ledger file stores this string, so another order or separator would leave earlier entries
// unmatched and their windows would be sent again. The measures take no part: the same window with
// other counts has the same key. Version v, revision r, pid p, protocol t, start 600, length 300
// and target x give v|r|p|t|600|300|x.
std::string summary_ledger_key(const WindowSummary& s) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", s.probe_version, s.config_revision, s.pid, s.protocol, s.window_start,
                     s.window_seconds, s.target_id);
}

nlohmann::ordered_json serialize_window_summary(const WindowSummary& s) {
  nlohmann::ordered_json j = window_summary_fields().write(s);
  // Adds to the object that already holds the seven identifying fields, which puts the 13 measures
  // behind target_id.
  window_measures_reader().write_into(s.measures, j);
  return j;
}

nlohmann::ordered_json write_n3_upload_result(const N3UploadResult& r) {
  // Starts as null and becomes an object at the first assignment; the keys keep the order of the
  // lines below.
  nlohmann::ordered_json j;
  j["disabled"] = r.disabled;
  j["sent"] = r.sent;
  j["accepted"] = r.accepted;
  j["duplicates"] = r.duplicates;
  j["skipped"] = r.skipped;
  return j;
}

// A caller that goes on to save must keep the lock from this load to that save, or an update made
// in between is lost.
RevisionStore load_revision_store(const std::optional<std::filesystem::path>& path) {
  return load_or_empty<RevisionStore>(path, read_revision_store);
}

Ledger load_upload_ledger(const std::optional<std::filesystem::path>& path) {
  return load_or_empty<Ledger>(path, read_ledger);
}

void save_revision_store(const std::optional<std::filesystem::path>& path, const RevisionStore& store) {
  save_text(path, write_revision_store(store));
}

// If the save fails, the batch is missing from the ledger and a later upload can send its windows
// again.
void save_upload_ledger(const std::optional<std::filesystem::path>& path, const Ledger& ledger) {
  save_text(path, write_ledger(ledger));
}

}  // namespace orla::n3
