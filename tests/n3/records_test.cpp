// The path observation records: reading the core's windows strictly, the two files and their JSON forms.
#include "n3/records.h"

#include <gtest/gtest.h>

#include "support/test_server.h"
#include "util/files.h"

namespace orla::n3 {
namespace {

namespace fs = std::filesystem;

// The members each window case shares, without braces and without config_revision, so a case can
// append further members that start with a comma, or leave the revision out to see the window
// refused.
constexpr const char* kWindowHead =
    R"("tag":"香港 01","link":"https://probe.example/204","probe_version":"client-urltest/2",)"
    R"("window_start":1700000000,"window_seconds":21600)";

// Wraps raw member text instead of building a JSON value, because a repeated key or a number
// written as 1.0 has to reach the reader exactly as typed.
std::string snapshot_with(const std::string& window_members) {
  return R"({"enabled":true,"windows":[{)" + window_members + "}]}";
}

TEST(Snapshot, EveryFieldMayBeAbsent) {
  const auto s = read_snapshot("{}");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->revision, "");
  EXPECT_EQ(s->save_error, std::nullopt);
  EXPECT_TRUE(s->windows.empty());
  // An explicit null counts as an absent save_error, and an unknown key is passed over whatever it
  // holds.
  EXPECT_TRUE(read_snapshot(R"({"save_error":null,"extra":[1,{"x":2}]})"));
}

TEST(Snapshot, AWindowWithoutCountersReadsAsZeros) {
  // The revision completes the members a window must have; no counter, delay or loss field follows
  // it.
  const auto s = read_snapshot(snapshot_with(std::string(kWindowHead) + R"(,"config_revision":"r1")"));
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->windows.size(), 1u);
  const auto& w = s->windows[0];
  EXPECT_EQ(w.tag, "香港 01");
  EXPECT_EQ(w.window_start, 1700000000);
  EXPECT_EQ(w.measures, WindowMeasures{});
}

TEST(Snapshot, AWindowReadsInObjectAndArrayForm) {
  // The object form names only three measures and carries an unknown member; what it omits must
  // come out equal to the zeros and the null the array form spells out.
  const auto object = read_snapshot(
      R"({"windows":[{"tag":"t","link":"l","probe_version":"v","window_start":1,"window_seconds":21600,)"
      R"("config_revision":"r","n_success":3,"delay_p50_ms":40,"loss_core_restart":true,"extra":{"x":1}}]})");
  // The array form goes by position: six identifying values, then thirteen measures in the order
  // the JSON form writes them. Here 3 is n_success in seventh place, 40 is delay_p50_ms in
  // fourteenth and true is loss_core_restart in eighteenth.
  const auto array = read_snapshot(R"({"windows":[["t","l","v",1,21600,"r",3,0,0,0,0,0,0,40,null,0,0,true,0]]})");
  ASSERT_TRUE(object) << object.error();
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(object->windows, array->windows);
  EXPECT_EQ(object->windows[0].measures.n_success, 3u);
  EXPECT_EQ(object->windows[0].measures.delay_p50_ms, 40);
  EXPECT_TRUE(object->windows[0].measures.loss_core_restart);
  // Array length is exact: five elements end before the revision and twenty are one too many, and
  // both are refused, not padded or cut.
  EXPECT_FALSE(read_snapshot(R"({"windows":[["t","l","v",1,21600]]})"));
  EXPECT_FALSE(read_snapshot(R"({"windows":[["t","l","v",1,21600,"r",3,0,0,0,0,0,0,40,null,0,0,true,0,9]]})"));
  // A known key given twice is refused, although an unknown key given once is ignored.
  EXPECT_FALSE(
      read_snapshot(snapshot_with(std::string(kWindowHead) + R"(,"config_revision":"r","n_unknown":1,"n_unknown":2)")));
}

// One row of the table. The flag holds the expected outcome, so the rows also cover accepted
// limits, and the name becomes part of the test's name.
struct Unreadable {
  const char* name;
  std::string members;
  bool readable;
};

class WindowMembers : public ::testing::TestWithParam<Unreadable> {};

// A refused window fails the whole read: the caller gets an error, not a snapshot with that window
// dropped.
TEST_P(WindowMembers, AnyBadWindowMakesTheAnswerUnreadable) {
  EXPECT_EQ(read_snapshot(snapshot_with(GetParam().members)).has_value(), GetParam().readable);
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in messages; without
// it the struct would be shown as raw bytes.
void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }

// Delays stop at the top of a signed 32-bit integer: 2147483647 reads and 2147483648 does not.
// Counters must be written as non-negative integers, so 1.0 is refused even though its value is
// whole.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowMembers,
    ::testing::Values(
        Unreadable{"NoRevision", kWindowHead, false},
        Unreadable{"DelayAtTheTop", std::string(kWindowHead) + R"(,"config_revision":"r","delay_p50_ms":2147483647)",
                   true},
        Unreadable{"DelayTooLarge", std::string(kWindowHead) + R"(,"config_revision":"r","delay_p90_ms":2147483648)",
                   false},
        Unreadable{"NullDelay", std::string(kWindowHead) + R"(,"config_revision":"r","delay_p50_ms":null)", true},
        Unreadable{"NegativeCounter", std::string(kWindowHead) + R"(,"config_revision":"r","n_success":-1)", false},
        Unreadable{"FloatCounter", std::string(kWindowHead) + R"(,"config_revision":"r","n_timeout":1.0)", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RevisionStoreJson, LeavesOutAbsentPidAndRoleAndSortsKeysByBytes) {
  RevisionStore store;
  store.revisions["1b000000000000000000000000000000"].lines["a"] = LineInfo{std::nullopt, "vless", std::nullopt};
  store.revisions["1b000000000000000000000000000000"].lines["B"] = LineInfo{"p1", "trojan", "game"};
  // The two seen_at values, 5 and -1, show that a negative time also survives the round trip.
  store.revisions["1b000000000000000000000000000000"].seen_at = 5;
  store.revisions["0a000000000000000000000000000000"].seen_at = -1;
  const std::string text = write_revision_store(store);
  // Keys follow byte order, not insertion order or alphabet: 0a comes before 1b although it was
  // added later, and "B" (0x42) before "a" (0x61). The exact text matters because it is compared
  // as a whole.
  EXPECT_EQ(text, R"({"revisions":{"0a000000000000000000000000000000":{"lines":{},"seen_at":-1},)"
                  R"("1b000000000000000000000000000000":{"lines":{"B":{"pid":"p1","protocol":"trojan","role":"game"},)"
                  R"("a":{"protocol":"vless"}},"seen_at":5}}})");
  EXPECT_EQ(read_revision_store(text), store);
}

TEST(RevisionStoreJson, OneBadLineDiscardsTheWholeFile) {
  // The line has a path id but no protocol, and protocol is the member a line cannot lack.
  EXPECT_FALSE(read_revision_store(R"({"revisions":{"r":{"lines":{"a":{"pid":"p"}},"seen_at":1}}})"));
  // Text after the closing brace is refused even when the object before it is complete.
  EXPECT_FALSE(read_revision_store(R"({"revisions":{}} x)"));
  // A null pid reads the same as a missing one, although the writer leaves it out.
  EXPECT_TRUE(read_revision_store(R"({"revisions":{"r":{"lines":{"a":{"protocol":"x","pid":null}},"seen_at":1}}})"));
}

// Members are built in declaration order, so the folder has to stay above the path derived from
// it.
class N3Files : public ::testing::Test {
 protected:
  orla::test::TempDir dir;
  fs::path ledger = dir.path() / "n3-ledger.json";
};

TEST_F(N3Files, AMissingEmptyOrCorruptLedgerLoadsEmpty) {
  EXPECT_EQ(load_upload_ledger(std::nullopt), Ledger{});
  EXPECT_EQ(load_upload_ledger(ledger), Ledger{});
  // In turn: no text, a cut-off object, a time that is not a number, and an array at the top
  // level. Each loads as an empty ledger instead of an error, so a damaged file does not stop an
  // upload.
  for (const char* bad : {"", "{", R"({"uploaded":{"k":"x"}})", "[]"}) {
    ASSERT_TRUE(files::write_in_place(ledger, bad));
    EXPECT_EQ(load_upload_ledger(ledger), Ledger{}) << bad;
  }
}

TEST_F(N3Files, SavingWritesTheWholeLedgerCompactly) {
  // Starting from unreadable content shows that saving replaces the file without needing to read
  // what was there.
  ASSERT_TRUE(files::write_in_place(ledger, "corrupt"));
  Ledger l;
  l.uploaded["b|k"] = 2;
  l.uploaded["a|k"] = 1;
  save_upload_ledger(ledger, l);
  EXPECT_EQ(files::read(ledger), R"({"uploaded":{"a|k":1,"b|k":2}})");
  EXPECT_FALSE(fs::exists(dir.path() / "n3-ledger.tmp")) << "the temporary file was renamed over the target";
  EXPECT_EQ(load_upload_ledger(ledger), l);
  save_upload_ledger(std::nullopt, l);  // no path: nothing written, nothing fails
}

TEST_F(N3Files, AFailedWriteLeavesTheTargetAlone) {
  // The old content must still be there afterwards. Since the new ledger goes to the temporary
  // name first, a failure there comes before the rename and never touches this file.
  ASSERT_TRUE(files::write_in_place(ledger, R"({"uploaded":{}})"));
  fs::create_directory(dir.path() / "n3-ledger.tmp");  // the temporary file cannot be written
  Ledger l;
  l.uploaded["k"] = 1;
  save_upload_ledger(ledger, l);
  EXPECT_EQ(files::read(ledger), R"({"uploaded":{}})");
}

TEST(WindowSummary, KeyAndJsonForm) {
  WindowSummary s;
  s.probe_version = "client-urltest/2";
  s.window_start = 1700000000;
  s.window_seconds = 21600;
  s.config_revision = "0123456789abcdef0123456789abcdef";
  s.pid = "p1";
  s.protocol = "vless";
  s.target_id = "t1";
  s.measures.n_success = 7;
  s.measures.delay_p90_ms = 88;
  // The key joins what identifies a window with bars and leaves the measures out: neither 7 nor 88
  // appears in it. The same window with changed counts therefore still counts as already uploaded.
  EXPECT_EQ(summary_ledger_key(s), "client-urltest/2|0123456789abcdef0123456789abcdef|p1|vless|1700000000|21600|t1");
  // Members keep a fixed order that is not alphabetical, and an unset delay is written as null,
  // unlike the absent pid and role in the revision store.
  EXPECT_EQ(serialize_window_summary(s).dump(),
            R"({"probe_version":"client-urltest/2","window_start":1700000000,"window_seconds":21600,)"
            R"("config_revision":"0123456789abcdef0123456789abcdef","pid":"p1","protocol":"vless","target_id":"t1",)"
            R"("n_success":7,"n_timeout":0,"n_dial_error":0,"n_http_error":0,"n_cancelled":0,"n_unknown":0,)"
            R"("n_core_no_result":0,"delay_p50_ms":null,"delay_p90_ms":88,"uptime_sec":0,"loss_dropped":0,)"
            R"("loss_core_restart":false,"loss_late":0})");
}

TEST(Skipped, TextForm) {
  EXPECT_EQ(Skipped{}.text(),
            "Skipped { unknown_version: 0, no_revision_meta: 0, unmapped_tag: 0, unregistered_target: 0, "
            "already_uploaded: 0 }");
  // The initialiser is positional, in the same order as the text: 2 lands in no_revision_meta, 1
  // in unregistered_target and 14 in already_uploaded.
  EXPECT_EQ((Skipped{0, 2, 0, 1, 14}.text()),
            "Skipped { unknown_version: 0, no_revision_meta: 2, unmapped_tag: 0, unregistered_target: 1, "
            "already_uploaded: 14 }");
  EXPECT_EQ(write_n3_upload_result({false, 3, 2, 1, "s"}).dump(),
            R"({"disabled":false,"sent":3,"accepted":2,"duplicates":1,"skipped":"s"})");
}

}  // namespace
}  // namespace orla::n3
