// The local telemetry queue: its bound, its file (whole lists only, private to the user), its in-memory copy,
// many pushers at once, and the removal of what an upload sent while others pushed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/case_names.h"
#include "support/programs.h"
#include "support/test_server.h"
#include "telemetry/queue.h"
#include "util/files.h"

namespace orla::telemetry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// The number goes into the time field and is the sole difference between these events, so it
// serves as their identity in the checks.
Event numbered(std::uint64_t n) {
  Event e;
  e.kind = "connect_outcome";
  e.at = n;
  e.client_version = "0.5.26";
  e.platform = "linux";
  return e;
}

// Half-open: from 0 to 3 gives the events 0, 1 and 2.
std::vector<Event> numbered_range(std::uint64_t from, std::uint64_t to) {
  std::vector<Event> out;
  for (auto n = from; n < to; ++n) out.push_back(numbered(n));
  return out;
}

// The reset on both sides keeps one test's in-memory copy from reaching the next; the fresh data
// folders do the same for the file.
class Queue : public ::testing::Test {
 protected:
  Queue() { reset_telemetry_queue_for_test(); }
  ~Queue() override { reset_telemetry_queue_for_test(); }
  [[nodiscard]] fs::path file() const { return folders_.user_dir() / "telemetry.json"; }
  // Goes around the queue's own code, as an editor or another process would. The folder is made
  // first because fresh data folders do not have it yet. The stream is a temporary, so the file is
  // closed when the statement ends.
  void write_file(const std::string& text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  // Reads the file itself, so a test can tell it from the in-memory copy. A missing file counts as
  // empty, but one that does not parse fails the test.
  [[nodiscard]] std::vector<Event> on_disk() const {
    auto text = files::read(file());
    if (!text) return {};
    auto events = read_event_list(*text);
    EXPECT_TRUE(events) << events.error();
    return events ? *events : std::vector<Event>{};
  }

  test::DataFolders folders_;
};

TEST_F(Queue, PathIsInThePerUserFolder) { EXPECT_EQ(telemetry_queue_path(), file()); }

// The list is exactly full before the push, so event 50 pushes out event 0 and 1 to 50 remain.
TEST_F(Queue, PushKeepsTheNewestFifty) {
  save_telemetry_queue(numbered_range(0, 50));
  push_telemetry_event(numbered(50));
  EXPECT_THAT(on_disk(), ElementsAreArray(numbered_range(1, 51)));
  EXPECT_THAT(load_telemetry_queue(), ElementsAreArray(numbered_range(1, 51)));
}

// Loading does not apply the bound, so all 60 are returned. The push makes 61, and the oldest 11
// go, which leaves 11 to 60.
TEST_F(Queue, AHandWrittenLongerFileIsCutAtTheNextPush) {
  write_file(write_event_list(numbered_range(0, 60)));
  EXPECT_EQ(load_telemetry_queue().size(), 60u);
  push_telemetry_event(numbered(60));
  EXPECT_THAT(on_disk(), ElementsAreArray(numbered_range(11, 61)));
}

TEST_F(Queue, EmptyListIsWrittenAsBrackets) {
  save_telemetry_queue({});
  EXPECT_EQ(files::read(file()), "[]");
}

class UnreadableFile : public Queue, public ::testing::WithParamInterface<orla::test::Named<>> {};

// One bad event spoils the whole list: nothing is rescued from such a file, and the next push
// writes a list holding just the new event.
TEST_P(UnreadableFile, CountsAsEmptyAndIsReplacedByTheNextPush) {
  write_file(GetParam().second);
  EXPECT_TRUE(load_telemetry_queue().empty());
  push_telemetry_event(numbered(7));
  EXPECT_THAT(on_disk(), ElementsAreArray({numbered(7)}));
}

INSTANTIATE_TEST_SUITE_P(Texts, UnreadableFile,
                         ::testing::Values(orla::test::Named<>{"TrailingText", "[]x"},
                                           orla::test::Named<>{"NotJson", "not json"},
                                           orla::test::Named<>{"EventWithoutItsFields", "[{\"kind\":\"k\",\"at\":1}]"},
                                           orla::test::Named<>{"InvalidUtf8", "[\"\xff\"]"},
                                           orla::test::Named<>{"Empty", ""}),
                         orla::test::CaseName{});

class WhitespaceAroundTheList : public Queue, public ::testing::WithParamInterface<orla::test::Named<>> {};

// The list read from a file that a newline (an editor's) or other whitespace surrounds keeps its events.
TEST_P(WhitespaceAroundTheList, IsReadAndKeptByTheNextPush) {
  // The same blanks go before and after the list, so both ends are covered.
  const std::string& blanks = GetParam().second;
  write_file(blanks + write_event_list({numbered(1), numbered(2)}) + blanks);
  EXPECT_THAT(load_telemetry_queue(), ElementsAreArray({numbered(1), numbered(2)}));
  push_telemetry_event(numbered(7));
  EXPECT_THAT(on_disk(), ElementsAreArray({numbered(1), numbered(2), numbered(7)}));
}

INSTANTIATE_TEST_SUITE_P(Texts, WhitespaceAroundTheList,
                         ::testing::Values(orla::test::Named<>{"ANewline", "\n"},
                                           orla::test::Named<>{"EveryKind", " \t\r\n"}),
                         orla::test::CaseName{});

// The in-memory copy must not hide a newer file. If it did, the second load would still give one
// event, and the push would overwrite the ten that the other writer left.
TEST_F(Queue, AFileAnotherProcessWroteIsReadAgain) {
  write_file(write_event_list({numbered(1)}));
  EXPECT_EQ(load_telemetry_queue().size(), 1u);
  write_file(write_event_list(numbered_range(100, 110)));  // written by another process meanwhile
  EXPECT_EQ(load_telemetry_queue().size(), 10u);
  push_telemetry_event(numbered(2));
  auto expected = numbered_range(100, 110);
  expected.push_back(numbered(2));
  EXPECT_THAT(on_disk(), ElementsAreArray(expected));
}

TEST_F(Queue, APushWhoseWriteFailedStaysInTheCopy) {
  push_telemetry_event(numbered(1));
  // Without write permission on the folder no new file can be created in it, which makes the
  // replacement of the queue file fail.
  fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  push_telemetry_event(numbered(2));  // the folder takes no new file
  // Restored before any check or skip can leave the test, since the temporary folder cannot be
  // emptied at the end without it.
  fs::permissions(file().parent_path(), fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder all the same";
  EXPECT_THAT(on_disk(), ElementsAreArray({numbered(1)}));
  // The file still holds the list from before the failed write, yet loading must prefer the copy,
  // which has the second event as well.
  EXPECT_THAT(load_telemetry_queue(), ElementsAreArray({numbered(1), numbered(2)}));
}

TEST_F(Queue, TheFileIsPrivateAndReplacedWhole) {
  push_telemetry_event(numbered(1));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which stat returns in the same
  // field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The loop accepts no other name, so a lock file kept in this folder would fail the test as
  // well.
  for (const auto& entry : fs::directory_iterator(file().parent_path()))  // no temporary file left behind
    EXPECT_EQ(entry.path().filename(), "telemetry.json");
}

// With all three variables unset there is no path to write to. The bound holds in memory too: 55
// pushes leave 5 to 54. file() is built from the fixture's folder, not from the environment, so
// the last check looks where the queue would have been.
TEST_F(Queue, WithoutADataFolderPushesStayInMemory) {
  test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
  ASSERT_EQ(telemetry_queue_path(), std::nullopt);
  for (std::uint64_t n = 0; n < 55; ++n) push_telemetry_event(numbered(n));
  EXPECT_THAT(load_telemetry_queue(), ElementsAreArray(numbered_range(5, 55)));
  EXPECT_FALSE(fs::exists(file()));
}

// Eight threads with five events each make 40, below the bound of 50, so a missing event was lost
// and not dropped for age.
TEST_F(Queue, ManyPushersLoseNothingAndTheFileHoldsWholeLists) {
  std::vector<std::thread> pushers;
  for (std::uint64_t t = 0; t < 8; ++t) {
    pushers.emplace_back([t] {
      for (std::uint64_t n = 0; n < 5; ++n) push_telemetry_event(numbered(t * 100 + n));
    });
  }
  std::thread reader([this] {
    for (int i = 0; i < 50; ++i) {
      // The file may not exist yet, which is fine. Whatever is read must parse, and a file
      // rewritten in place could be caught half written.
      if (auto text = files::read(file())) {
        EXPECT_TRUE(read_event_list(*text)) << *text;
      }
    }
  });
  for (auto& p : pushers) p.join();
  reader.join();
  EXPECT_EQ(load_telemetry_queue().size(), 40u);
  EXPECT_EQ(on_disk().size(), 40u);
}

// Two processes of the user push at the same time into one data folder: each event of both is in the file.
// The processes are this test program again, running only the pushing child below.
constexpr std::uint64_t kChildPushes = 25;  // two children: the queue's bound exactly

// The threads here just start the two children and wait for them; the pushes that compete happen
// in separate processes, where a mutex inside one process would not help.
TEST_F(Queue, TwoProcessesPushingAtOnceLoseNothing) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path go = folders_.path() / "go";
  std::vector<std::thread> children;
  // Sized in advance, so each thread writes its own element and the vector never moves; no lock is
  // needed.
  std::vector<Result<process::Output>> outputs(2, Result<process::Output>(process::Output{}));
  std::atomic<int> ended{0};
  for (std::uint64_t child = 0; child < 2; ++child) {
    children.emplace_back([&, child] {
      outputs[child] = orla::test::run_with_input(
          self, {"--gtest_filter=QueueChildProcess.Pushes"}, "",
          {{{"ORLA_QUEUE_CHILD", std::to_string(child)}, {"ORLA_QUEUE_CHILD_GO", go.string()}}});
      // Counts children that have ended, so the wait below stops when one dies before it is ready.
      ++ended;
    });
  }
  // Both start pushing at once: when both are ready, the go file appears.
  const auto ready = [&] { return fs::exists(go.string() + ".0") && fs::exists(go.string() + ".1"); };
  while (!ready() && ended.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Written even when a child ended early: the other may still be waiting for this file, and the
  // join below would never return.
  std::ofstream(go).put('1');
  for (auto& c : children) c.join();
  for (const auto& output : outputs) {
    ASSERT_TRUE(output) << output.error().chain();
    ASSERT_TRUE(output->status.success()) << output->out << output->err;
    // Success alone proves little, since a run whose filter matches nothing, or whose test is
    // skipped, also exits with 0.
    EXPECT_THAT(output->out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << output->out;
  }
  const auto events = on_disk();
  EXPECT_EQ(events.size(), 2 * kChildPushes);
  for (std::uint64_t child = 0; child < 2; ++child) {
    std::vector<Event> own;
    for (const auto& e : events) {
      // The thousands tell whose event it is: child 0 pushes 1000 to 1024 and child 1 pushes 2000
      // to 2024. The two may interleave freely, but each child's own events must be complete and
      // in order.
      if (e.at / 1000 == child + 1) own.push_back(e);
    }
    EXPECT_THAT(own, ElementsAreArray(numbered_range((child + 1) * 1000, (child + 1) * 1000 + kChildPushes)))
        << "child " << child;
  }
}

// Run only by the test above, in a child process; skipped otherwise.
TEST(QueueChildProcess, Pushes) {
  // This is a plain test and not one on the Queue fixture, which would move the data folders to
  // fresh ones and send the pushes to a file the parent does not read.
  const char* child = std::getenv("ORLA_QUEUE_CHILD");
  const char* go = std::getenv("ORLA_QUEUE_CHILD_GO");
  if (child == nullptr || go == nullptr) GTEST_SKIP() << "runs only as a child of TwoProcessesPushingAtOnceLoseNothing";
  // Reports readiness first and waits for the shared file afterwards, so that neither child starts
  // while the other is still loading.
  std::ofstream(std::string(go) + "." + child).put('1');
  while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::uint64_t base = (std::stoull(child) + 1) * 1000;
  for (std::uint64_t n = 0; n < kChildPushes; ++n) push_telemetry_event(numbered(base + n));
}

// The snapshot holds 0 to 2, and 3 and 4 arrive after it. Emptying the queue once the upload is
// done would lose those two.
TEST_F(Queue, RemovingWhatAnUploadSentKeepsWhatWasPushedMeanwhile) {
  save_telemetry_queue(numbered_range(0, 3));
  const auto sent = load_telemetry_queue();
  push_telemetry_event(numbered(3));
  push_telemetry_event(numbered(4));
  remove_sent_telemetry_events(sent);
  EXPECT_THAT(on_disk(), ElementsAreArray(numbered_range(3, 5)));
  EXPECT_THAT(load_telemetry_queue(), ElementsAreArray(numbered_range(3, 5)));
}

// The snapshot has 50 events, but the bound has dropped three of them by the time of the removal.
// Taking 50 entries off the front would also remove the unsent 50 to 52; only the 47 still present
// may go.
TEST_F(Queue, RemovingWhatWasSentAfterTheBoundDroppedSomeOfIt) {
  save_telemetry_queue(numbered_range(0, 50));
  const auto sent = load_telemetry_queue();
  for (std::uint64_t n = 50; n < 53; ++n) push_telemetry_event(numbered(n));  // drops 0, 1, 2
  remove_sent_telemetry_events(sent);
  EXPECT_THAT(load_telemetry_queue(), ElementsAreArray(numbered_range(50, 53)));

  // Everything sent was dropped already: nothing else goes.
  const auto gone = numbered_range(0, 3);
  // The three events are no longer in the queue, and exactly three others are. Removing by count
  // would empty it.
  remove_sent_telemetry_events(gone);
  EXPECT_THAT(load_telemetry_queue(), ElementsAreArray(numbered_range(50, 53)));
}

}  // namespace
}  // namespace orla::telemetry
