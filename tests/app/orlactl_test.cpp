#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// Runs orlactl with `input` on its standard input; returns its standard output lines.
std::vector<std::string> run_orlactl(const std::string& input, int* status = nullptr) {
  const fs::path bin = fs::path(std::getenv("ORLA_BIN_DIR") ? std::getenv("ORLA_BIN_DIR") : ".") / "orlactl";
  const fs::path dir = fs::temp_directory_path() / ("orlactl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in.jsonl";
  std::ofstream(in) << input;
  // A private data folder, so the test never reads or writes the user's.
  const std::string cmd = "LOCALAPPDATA='" + (dir / "local").string() + "' XDG_DATA_HOME='" + (dir / "xdg").string() +
                          "' PROGRAMDATA='" + (dir / "machine").string() + "' '" + bin.string() + "' < '" +
                          in.string() + "' 2>/dev/null";
  FILE* out = ::popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char buffer[65536];
  while (out != nullptr && std::fgets(buffer, sizeof buffer, out) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  const int rc = out != nullptr ? ::pclose(out) : -1;
  if (status != nullptr) *status = rc;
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
  EXPECT_EQ(status, 0);
}

TEST(Orlactl, ExitAppAnswersThenEndsTheProcess) {
  int status = -1;
  const auto lines = run_orlactl("{\"cmd\":\"cmd_exit_app\"}\n{\"cmd\":\"cmd_platform\"}\n", &status);
  EXPECT_EQ(lines, std::vector<std::string>{R"({"ok":null})"});
  EXPECT_EQ(status, 0);
}

}  // namespace
