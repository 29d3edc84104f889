// Child processes: lines, exit status, exec failure, stop, and the reader never blocking on a grandchild.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "util/process.h"

namespace orla::process {
namespace {

using namespace std::chrono_literals;

// Gathers what a child reports. The callbacks run on a thread other than the test's, hence the
// mutex, and they capture this object, so it must outlive the child: the tests declare it first.
struct Collected {
  std::mutex mutex;
  std::vector<std::pair<Stream, std::string>> lines;
  std::vector<ExitStatus> exits;
  std::vector<std::string> errors;
  Callbacks callbacks() {
    return {[this](Stream s, std::string_view l) {
              std::lock_guard lock(mutex);
              // The callback is handed only a view, so the text is copied to be kept.
              lines.emplace_back(s, std::string(l));
            },
            [this](const ExitStatus& st) {
              std::lock_guard lock(mutex);
              exits.push_back(st);
            },
            [this](std::string_view e) {
              std::lock_guard lock(mutex);
              errors.emplace_back(e);
            }};
  }
};

// The output ends one line with CR LF and leaves the last one open: the line ending is stripped,
// and the unfinished tail still counts as a line.
TEST(Child, StreamsLinesOfBothStreamsThenReportsTheExit) {
  Collected c;
  auto child =
      Child::spawn({"/bin/sh", {"-c", "printf 'one\\r\\ntwo\\n'; echo err >&2; printf 'last'; exit 3"}}, c.callbacks());
  ASSERT_TRUE(child) << child.error().chain();
  const ExitStatus status = (*child)->wait();
  EXPECT_EQ(status, (ExitStatus{3, std::nullopt}));
  child->reset();  // the exit callback has run once the handle is gone
  std::lock_guard lock(c.mutex);
  std::vector<std::string> out, err;
  // Nothing fixes the order between two pipes, so each stream is compared on its own.
  for (auto& [s, l] : c.lines) (s == Stream::Stdout ? out : err).push_back(l);
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "last"}));
  EXPECT_EQ(err, std::vector<std::string>{"err"});
  ASSERT_EQ(c.exits.size(), 1u);
  EXPECT_EQ(c.exits[0], status);
}

TEST(Child, AStreamThatCannotBeReadIsReportedAndTheExitStillFollows) {
  Collected c;
  // Set before the spawn, so that the child's first output on standard error already meets the
  // failure.
  fail_next_read_for_test(Stream::Stderr, EIO);
  // The pause puts the second line after the failed read, which shows that standard output is
  // still read once the other stream is given up.
  auto child = Child::spawn({"/bin/sh", {"-c", "echo lost >&2; sleep 0.2; echo kept; exit 4"}}, c.callbacks());
  ASSERT_TRUE(child) << child.error().chain();
  EXPECT_EQ((*child)->wait(), (ExitStatus{4, std::nullopt}));
  child->reset();
  std::lock_guard lock(c.mutex);
  EXPECT_EQ(c.errors, std::vector<std::string>{"read standard error: Input/output error"});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], (std::pair<Stream, std::string>{Stream::Stdout, "kept"}));
  EXPECT_EQ(c.exits.size(), 1u);
}

// A program that cannot be started is an error of spawn itself, not a child that exits with 127 as
// it would under a shell.
TEST(Child, ExecFailureIsASpawnError) {
  auto missing = Child::spawn({"/nonexistent/orla-core", {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/nonexistent/orla-core"), std::string::npos);
  EXPECT_FALSE(Child::spawn({"orla-no-such-program-in-path", {}}));

  const auto file = std::filesystem::temp_directory_path() / ("orla-noexec-" + std::to_string(::getpid()));
  std::ofstream(file) << "#!/bin/sh\n";
  ::chmod(file.c_str(), 0644);
  // The file exists but has no execute permission, so the message has to carry the system's reason
  // and not just the path.
  auto not_executable = Child::spawn({file, {}});
  ASSERT_FALSE(not_executable);
  EXPECT_NE(not_executable.error().message().find("Permission denied"), std::string::npos)
      << not_executable.error().message();
  std::filesystem::remove(file);
}

TEST(Child, StopEndsWithSigtermThenSigkill) {
  auto polite = Child::spawn({"sleep", {"30"}});
  ASSERT_TRUE(polite);
  auto stopped = (*polite)->stop(2s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->signal, SIGTERM);

  // The shell ignores SIGTERM, and so do the sleeps it starts, since an ignored signal stays
  // ignored across exec. Only SIGKILL ends it.
  auto stubborn = Child::spawn({"/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}});
  ASSERT_TRUE(stubborn);
  // Gives the shell time to set its trap; a SIGTERM sent before that would end it at once.
  ASSERT_FALSE((*stubborn)->wait_for(300ms));
  auto killed = (*stubborn)->stop(200ms);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  // Once reaped, further stops and signals change nothing.
  EXPECT_EQ((*stubborn)->stop(), *killed);
  EXPECT_TRUE((*stubborn)->signal(SIGTERM));
}

TEST(Child, AGrandchildHoldingThePipesDoesNotHoldTheExit) {
  auto child = Child::spawn({"/bin/sh", {"-c", "sleep 20 & echo started"}});
  ASSERT_TRUE(child);
  // The background sleep inherits the pipes and keeps them open for 20 s. An exit that waited for
  // end of file would miss this 10 s limit.
  const auto status = (*child)->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(Child, ItsExitCallbackMayDropItsOwnHandle) {
  auto holder = std::make_shared<std::unique_ptr<Child>>();
  std::mutex mutex;
  // Locked before the spawn: the callback must not run its reset until the handle has been moved
  // into the holder.
  std::unique_lock start(mutex);
  Callbacks cb;
  cb.on_exit = [holder, &mutex](const ExitStatus&) {
    std::lock_guard lock(mutex);  // the handle is stored before this runs
    holder->reset();
  };
  auto child = Child::spawn({"/bin/true", {}}, std::move(cb));
  ASSERT_TRUE(child);
  Child* raw = child->get();
  *holder = std::move(*child);
  // This returns while the callback is still blocked on the mutex, so wait must not depend on the
  // callback having finished. After the unlock the child may be destroyed at any moment, and raw
  // must not be used again.
  const auto status = raw->wait();
  start.unlock();
  EXPECT_EQ(status.code, 0);
  const auto dropped = [&] {
    std::lock_guard lock(mutex);
    return *holder == nullptr;
  };
  // Polls for about 2 s, as the callback drops the handle on its own thread.
  for (int i = 0; i < 200 && !dropped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dropped());
}

TEST(Run, CapturesOutputAndStatus) {
  // A nonzero exit is not an error of run: the result still holds the status and both outputs.
  auto out = run({"/bin/sh", {"-c", "echo a; echo b >&2; exit 7"}, {{"ORLA_X", "y"}}});
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->status.code, 7);
  EXPECT_EQ(out->out, "a\n");
  EXPECT_EQ(out->err, "b\n");
  auto env = run({"/bin/sh", {"-c", "printf %s \"$ORLA_X\""}, {{"ORLA_X", "set by the caller"}}});
  ASSERT_TRUE(env);
  // printf writes no newline here, yet the captured text ends with one: an unfinished last line is
  // given its newline.
  EXPECT_EQ(env->out, "set by the caller\n");
}

TEST(Run, TimeoutStopsTheProgram) {
  // A timeout, unlike a nonzero exit, is returned as an error.
  auto out = run({"sleep", {"30"}}, 200ms);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("did not finish"), std::string::npos);
}

TEST(Describe, ReadsLikeTheMessages) {
  EXPECT_EQ(describe({5, std::nullopt}), "exit code: 5");
  EXPECT_EQ(describe({std::nullopt, 9}), "signal: 9");
}

}  // namespace
}  // namespace orla::process
