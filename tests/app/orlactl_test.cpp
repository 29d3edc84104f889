/*
 * Runs the real orlactl binary as a child process and compares its standard output lines and exit
 * status with exact expected values. Each test builds input text or an argument list, hands it to
 * run_orlactl and gets back the answers plus a status that is -1 when no normal exit was seen. The
 * helper gives the child a scratch folder with its own data directories and deletes it afterwards,
 * so no stored state passes from one call to the next. One test also reads the command table
 * linked into the test program and holds the binary's listing against it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "app/command_table.h"

namespace {
namespace fs = std::filesystem;

// Runs orlactl with `input` on its standard input and `args` on its command line (each in single quotes);
// returns its standard output lines and, in `status`, its exit code.
std::vector<std::string> run_orlactl(const std::string& input, int* status = nullptr,
                                     const std::vector<std::string>& args = {}) {
  const fs::path bin = fs::path(std::getenv("ORLA_BIN_DIR") ? std::getenv("ORLA_BIN_DIR") : ".") / "orlactl";
  // The process id keeps test processes that run side by side apart. Calls within one process use
  // the same path one after another, which works because each call removes the folder before it
  // returns.
  const fs::path dir = fs::temp_directory_path() / ("orlactl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in.jsonl";
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the child opens it.
  std::ofstream(in) << input;
  // A private data folder, so the test never reads or writes the user's.
  const std::string command = "LOCALAPPDATA='" + (dir / "local").string() + "' XDG_DATA_HOME='" +
                              (dir / "xdg").string() + "' PROGRAMDATA='" + (dir / "machine").string() + "' '" +
                              bin.string() + "'";
  std::string cmd = command;
  // Single quotes carry the braces and double quotes of a JSON argument through the shell
  // unchanged. An argument that itself holds a single quote would end the quoting early, so test
  // arguments must not contain one.
  for (const auto& arg : args) cmd += " '" + arg + "'";
  cmd += " < '" + in.string() + "' 2>/dev/null";
  FILE* out = ::popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char buffer[65536];
  while (out != nullptr && std::fgets(buffer, sizeof buffer, out) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  // pclose waits for the child to finish, so it has to come before the folder is removed. It
  // returns a wait status, not an exit code, which the next line unpacks: an exit with 2 becomes
  // 2, and a failed popen becomes -1.
  const int rc = out != nullptr ? ::pclose(out) : -1;
  if (status != nullptr) *status = rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  fs::remove_all(dir);
  return lines;
}

TEST(Orlactl, AnswersEachLineInOrder) {
  const auto lines = run_orlactl(
      R"({"cmd":"cmd_platform"}
{"cmd":"cmd_client_ident"}
{"cmd":"cmd_current_port"}
{"cmd":"cmd_clash_port"}
{"cmd":"cmd_is_connected"}
{"cmd":"cmd_client_config"}
{"cmd":"cmd_get_singbox_logs"}
{"cmd":"cmd_nope","args":{}}
not json
{"cmd":"cmd_hide_to_tray"}
)");
  const std::vector<std::string> expected = {
      R"({"ok":"linux"})",
      R"({"ok":{"ident":"linux/0.5.26","platform":"linux","version":"0.5.26","header":"x-orla-client","update_check_timeout_ms":10000}})",
      R"({"ok":0})",
      R"({"ok":0})",  // no core of ours holds a control port
      R"({"ok":false})",
      R"({"ok":null})",
      R"({"ok":[]})",
      R"({"err":"Command cmd_nope not found"})",
      R"({"err":"orlactl: expected a line {\"cmd\": name, \"args\": {...}}"})",
      R"({"err":"no window hosts this call"})",
  };
  EXPECT_EQ(lines, expected);
}

// The first line goes past the limit of 512 levels and is refused as a whole. The second has 300
// brackets inside two objects, 302 levels, so it passes that limit and fails later, when the
// argument `name` is read. The third shows that the process survives both.
TEST(Orlactl, DeeplyNestedLinesAreAnsweredWithoutBeingWalked) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  int status = -1;
  const auto lines = run_orlactl(R"({"cmd":"cmd_secret_get","args":{"name":)" + nested(100000) + "}}\n" +
                                     R"({"cmd":"cmd_secret_get","args":{"name":)" + nested(300) + "}}\n" +
                                     R"({"cmd":"cmd_platform"})" + "\n",
                                 &status);
  const std::vector<std::string> expected = {
      R"({"err":"orlactl: the line nests deeper than 512 levels"})",
      R"({"err":"invalid args `name` for command `cmd_secret_get`: recursion limit exceeded"})",
      R"({"ok":"linux"})",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(status, 1) << "two of the answers were errors";
}

TEST(Orlactl, ExitAppAnswersThenEndsTheProcess) {
  int status = -1;
  const auto lines = run_orlactl("{\"cmd\":\"cmd_exit_app\"}\n{\"cmd\":\"cmd_platform\"}\n", &status);
  EXPECT_EQ(lines, std::vector<std::string>{R"({"ok":null})"});
  EXPECT_EQ(status, 0);
}

// The exit status tells an error answer, as command-line tools do: at once for one command, after all lines
// for the standard-input form.
struct ExitCase {
  const char* name;
  // Empty for the standard-input form; otherwise the command, or the command and its JSON, as
  // separate arguments.
  std::vector<std::string> args;
  std::string input;
  int status;
};

// The rows keep two kinds of failure apart: 1 means that some answer was an error, 2 that the
// command line itself could not be used. The last row shows that the exit command does not wipe
// out an earlier error.
TEST(Orlactl, ExitsNonZeroWhenAnAnswerIsAnError) {
  const std::vector<ExitCase> cases = {
      {"one command answered ok", {"cmd_platform"}, "", 0},
      {"one unknown command", {"cmd_nope"}, "", 1},
      {"one command with a missing argument", {"cmd_ping_node", R"({"host":"127.0.0.1"})"}, "", 1},
      {"arguments that are not JSON", {"cmd_platform", "{"}, "", 2},
      {"too many arguments", {"cmd_platform", "{}", "{}"}, "", 2},
      {"every line answered ok", {}, "{\"cmd\":\"cmd_platform\"}\n{\"cmd\":\"cmd_is_connected\"}\n", 0},
      {"an error among the lines", {}, "{\"cmd\":\"cmd_nope\"}\n{\"cmd\":\"cmd_platform\"}\n", 1},
      {"a line orlactl refuses", {}, "not json\n{\"cmd\":\"cmd_platform\"}\n", 1},
      {"an error before the exit command", {}, "{\"cmd\":\"cmd_nope\"}\n{\"cmd\":\"cmd_exit_app\"}\n", 1},
  };
  for (const auto& c : cases) {
    int status = -1;
    run_orlactl(c.input, &status, c.args);
    EXPECT_EQ(status, c.status) << c.name;
  }
}

TEST(Orlactl, ALineWithANulByteIsRefusedWhole) {
  int status = -1;
  // The NUL is added as a single char because a string built from a literal would end at it. The
  // exit command behind it is the probe: if that half ran, the process would end and the second
  // answer would be missing.
  const std::string input = std::string(R"({"cmd":"cmd_platform"})") + '\0' + R"({"cmd":"cmd_exit_app"})" + "\n" +
                            R"({"cmd":"cmd_platform"})" + "\n";
  const auto lines = run_orlactl(input, &status);
  const std::vector<std::string> expected = {R"({"err":"orlactl: the line holds a NUL byte"})", R"({"ok":"linux"})"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(status, 1);
}

TEST(Orlactl, HelpAndTheCommandListComeFromTheTable) {
  int status = -1;
  const auto help = run_orlactl("", &status, {"--help"});
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(help[0], "usage: orlactl [<command> [<args json>]]");

  const auto listed = run_orlactl("", &status, {"--commands"});
  EXPECT_EQ(status, 0);
  std::vector<std::string> commands;
  for (const auto& line : listed) {
    if (line.starts_with("cmd_") || line.starts_with("plugin:")) commands.push_back(line);
  }
  // Every row but the window's own (orlactl has no page to take their answers).
  const auto& table = orla::app::command_table();
  ASSERT_EQ(commands.size(), static_cast<std::size_t>(std::count_if(table.begin(), table.end(),
                                                                    [](const auto& c) { return !c.page_only; })));
  for (const char* row : {"cmd_connect args:{record}", "cmd_ping_node host:text port:port", "cmd_disconnect",
                          "cmd_login apiBase:text email:text password:text totpCode:text?"}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), row), commands.end()) << row;
  }

  run_orlactl("", &status, {"--nope"});
  EXPECT_EQ(status, 2);
}

}  // namespace
