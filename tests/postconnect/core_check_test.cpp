// The core's check run: the stand-in core's own "check", and stand-in check programs that show what the run
// leaves behind (a private file, removed afterwards), how its error line is cut, and that a hung check is
// killed at its limit.
#include "postconnect/core_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "postconnect/check_programs.h"
#include "support/programs.h"
#include "support/test_server.h"
#include "util/files.h"
#include "util/settings.h"

namespace orla::postconnect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CoreCheck : public ::testing::Test {
 protected:
  ~CoreCheck() override { clear_setting_overrides_for_test(); }

  // A stand-in check program: `body` runs with the check's arguments; $3 is the file to check.
  fs::path script(const std::string& name, const std::string& body) const {
    return test::write_check_program(programs_.path() / name, body);
  }
  void use_core(const fs::path& program) const { override_setting_for_test("ORLA_CORE_PROGRAM", program.string()); }
  // What the stand-in check program noted about the file it was given.
  [[nodiscard]] test::CheckedFile seen() const { return test::checked_file(programs_.path() / "seen"); }
  // The check files left in the per-user data folder.
  [[nodiscard]] std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    // A data folder that was never created counts as having no leftovers; iterating over it would
    // throw.
    if (!fs::exists(folders_.user_dir())) return out;
    for (const auto& e : fs::directory_iterator(folders_.user_dir())) {
      if (e.path().filename().string().starts_with("orla-check-")) out.push_back(e.path());
    }
    return out;
  }
  // Belongs at the start of a program's body, before any exit, or nothing is noted and seen()
  // answers with empty fields.
  [[nodiscard]] std::string noting() const { return test::note_checked_file(programs_.path() / "seen"); }

  test::DataFolders folders_;
  test::TempDir programs_;
};

TEST_F(CoreCheck, TheStandInCoreChecksAConfiguration) {
  use_core(test::bin_dir() / "sing-box");
  const auto good = nlohmann::json{{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}}.dump();
  EXPECT_TRUE(run_core_check(good));
  // The selector names an outbound that is not defined, so the check has to fail and its message
  // has to carry that name.
  const auto bad = run_core_check(R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["nowhere"]}]})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("sing-box check 未通过: FATAL"));
  EXPECT_THAT(bad.error().message(), HasSubstr("nowhere"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CoreCheck, AFailedCheckShowsTheLastErrorLineAndLeavesNoFile) {
  // Standard output gets "out" after the last error line, yet the message must show "bad x": only
  // standard error is used, and its last line is trimmed.
  use_core(script("sing-box", noting() + "echo 'first' >&2\necho '  bad x  ' >&2\necho 'out'\nexit 1\n"));
  const auto r = run_core_check(R"({"outbounds":[]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sing-box check 未通过: bad x");

  // Noted by the program while it ran, so the mode and path describe the file as the core saw it,
  // although the file is gone by now.
  const auto [mode, path] = seen();
  EXPECT_EQ(mode, "600") << "readable by this user only";
  EXPECT_EQ(fs::path(path).parent_path(), folders_.user_dir()) << "in the per-user data folder, not in /tmp";
  EXPECT_THAT(fs::path(path).filename().string(), StartsWith("orla-check-" + std::to_string(::getpid()) + "-"));
  EXPECT_THAT(path, ::testing::EndsWith(".json"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(leftovers().empty());
}

// Both runs happen in one process, so the process id in the name is the same and the rest of the
// name must differ. The second run overwrites the first note, which is why the first path is
// copied out beforehand.
TEST_F(CoreCheck, EveryRunHasAFileOfItsOwn) {
  use_core(script("sing-box", noting() + "exit 0\n"));
  ASSERT_TRUE(run_core_check("{}"));
  const auto first = seen().path;
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(run_core_check("{}"));
  EXPECT_NE(seen().path, first) << "the name is not predictable";
}

TEST_F(CoreCheck, ALinkUnderThePredictableNameIsNeverWrittenThrough) {
  use_core(script("sing-box", "exit 0\n"));
  fs::create_directories(folders_.user_dir());
  const fs::path victim = programs_.path() / "victim";
  std::ofstream(victim) << "untouched";
  // This name has the process id but nothing after it. Opening it for writing would follow the
  // link and replace the victim's text.
  fs::create_symlink(victim, folders_.user_dir() / ("orla-check-" + std::to_string(::getpid()) + ".json"));
  ASSERT_TRUE(run_core_check(R"({"outbounds":[]})"));
  EXPECT_EQ(files::read(victim), "untouched");
}

TEST_F(CoreCheck, AHungCheckIsKilledAtItsLimit) {
  // It ignores the polite stop.
  use_core(script("sing-box", "echo $$ > '" + (programs_.path() / "pid").string() +
                                  "'\ntrap '' TERM\nwhile :; do sleep 0.2; done\n"));
  const auto r = run_core_check("{}", 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sing-box check 超时(1 秒), 已结束");
  // The program writes its process id before it starts ignoring TERM. Signal 0 delivers nothing
  // and only asks whether the process exists; an ended child that was not yet waited for would
  // still count, so a failure here also shows it was reaped.
  const pid_t pid = std::stoi(files::read(programs_.path() / "pid").value_or(""));
  EXPECT_NE(::kill(pid, 0), 0) << "the check program is gone";
  EXPECT_TRUE(leftovers().empty());
}

// The settings in braces are placeholders, because the table is built without a fixture and the
// temporary folder's path is known only inside the running test.
struct StartCase {
  const char* name;
  std::string setting;  // ORLA_CORE_PROGRAM; "{missing}" names a file that does not exist
  std::string error;
};

class CoreStart : public CoreCheck, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CoreStart, FailsWithItsTextAndLeavesNoFile) {
  std::string setting = GetParam().setting;
  if (setting == "{missing}") setting = (programs_.path() / "nothing-here").string();
  // The file exists but is created without an execute bit, so the failure comes from starting it
  // and has a different text from that of a missing core.
  if (setting == "{not-executable}") {
    setting = (programs_.path() / "sing-box").string();
    std::ofstream(setting) << "not a program";
  }
  override_setting_for_test("ORLA_CORE_PROGRAM", setting);
  const auto r = run_core_check("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
  EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, CoreStart,
                         ::testing::Values(StartCase{"Missing", "{missing}", "找不到 sing-box sidecar"},
                                           StartCase{"NotExecutable", "{not-executable}", "sing-box check 起不来"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreCheck, TheCoreIsNeverLookedUpInPath) {
  // A "sing-box" in PATH that would note its run; the setting names the core without a folder.
  const auto marker = programs_.path() / "ran-from-path";
  script("sing-box", "touch '" + marker.string() + "'\nexit 0\n");
  test::ScopedEnv path("PATH", programs_.path().string() + ":/usr/bin:/bin");
  override_setting_for_test("ORLA_CORE_PROGRAM", "sing-box");
  const auto resolved = resolve_core_for_check();
  // Finding a core elsewhere or finding none are both acceptable; it just must not come from the
  // PATH folder.
  if (resolved) {
    EXPECT_NE(resolved->parent_path(), programs_.path());
  }
  (void)run_core_check("{}");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(CoreCheck, NoDataFolderMeansNoCheckFile) {
  use_core(script("sing-box", "exit 0\n"));
  // A regular file stands where a parent folder is needed. Creating a folder below it fails even
  // for root, which a folder without write permission would not guarantee.
  const fs::path blocker = programs_.path() / "a-file";
  std::ofstream(blocker) << "x";
  test::ScopedEnv local("LOCALAPPDATA", blocker.string());  // the data folder would have to be inside a file
  const auto r = run_core_check("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "写临时校验配置失败");
}

struct LineCase {
  const char* name;
  std::string output;
  std::string line;
};

class FailureLine : public ::testing::TestWithParam<LineCase> {};

// Feeds the function text directly, with no process, so the cutting rules can be tested byte by
// byte.
TEST_P(FailureLine, IsTheLastLineTrimmedAndCut) { EXPECT_EQ(check_failure_line(GetParam().output), GetParam().line); }

const std::string kHan = "\xe6\xbc\xa2";  // three bytes

// An empty last line stays empty instead of falling back to the one before: "one\n\n" gives "",
// while "one\ntwo\n" gives "two". The limit is 200 bytes, and an invalid byte is replaced by the
// three bytes of U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Outputs, FailureLine,
    ::testing::Values(LineCase{"None", "", ""}, LineCase{"LastOfSeveral", "one\ntwo\n", "two"},
                      LineCase{"Trimmed", "  \t padded \r\n", "padded"}, LineCase{"EmptyLastLine", "one\n\n", ""},
                      LineCase{"ThreeHundredBytes", std::string(300, 'x') + "\n", std::string(200, 'x')},
                      // Byte 200 falls inside the 67th character: the cut moves back to 199 bytes.
                      LineCase{"CutAtACharacter",
                               "a" +
                                   [] {
                                     std::string s;
                                     // One letter and 100 characters of three bytes make 301
                                     // bytes, well over the limit.
                                     for (int i = 0; i < 100; ++i) s += kHan;
                                     return s;
                                   }() +
                                   "\n",
                               "a" +
                                   [] {
                                     std::string s;
                                     // Sixty-six characters and the leading letter are 1 + 66 * 3
                                     // = 199 bytes; one more would end at 202.
                                     for (int i = 0; i < 66; ++i) s += kHan;
                                     return s;
                                   }()},
                      LineCase{"InvalidBytes", "bad \xff byte\n", "bad \xEF\xBF\xBD byte"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orla::postconnect
