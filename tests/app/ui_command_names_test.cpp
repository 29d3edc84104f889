#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "app/dispatch.h"

#ifndef ORLA_SOURCE_DIR
#error "ORLA_SOURCE_DIR must name the repository root"
#endif

namespace {

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(ORLA_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << relative << " is missing";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> matches(const std::string& source, const std::regex& pattern) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The page's list of the program's commands, then its list of the shell's module commands, against the table.
TEST(UiCommandNames, InterfaceListMatchesTheCommandTable) {
  std::vector<std::string> ui = matches(read_source("ui/src/bridge/commands.ts"), std::regex("\"(cmd_[a-z0-9_]+)\""));
  const std::string ipc = read_source("ui/src/bridge/ipc.ts");
  const auto begin = ipc.find("export type PluginCommand");
  ASSERT_NE(begin, std::string::npos) << "ui/src/bridge/ipc.ts has no PluginCommand list";
  const std::string plugin_list = ipc.substr(begin, ipc.find(';', begin) - begin);
  for (auto& name : matches(plugin_list, std::regex("\"(plugin:[a-z_]+\\|[a-z_]+)\""))) ui.push_back(name);

  std::vector<std::string> table;
  for (auto n : orla::app::command_names()) table.emplace_back(n);
  EXPECT_EQ(ui, table);
}

// The argument keys every call of the page sends, read from the interface's sources, against the keys of the
// command's row: a key the row does not declare, or a key the row requires that the call leaves out, fails.
// A call whose arguments are a variable the reader cannot follow is skipped.
struct PageCall {
  std::string file;
  std::string command;
  std::set<std::string> keys;
};

// The text from `at` up to the parenthesis that closes the call (depth 0), skipping strings and templates.
std::string until_close(const std::string& s, std::size_t at) {
  int depth = 0;
  std::size_t i = at;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      for (++i; i < s.size() && s[i] != c; ++i) {
        if (s[i] == '\\') ++i;
      }
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
  }
  return s.substr(at, i - at);
}

// The entries of an object literal's top level, split at commas outside brackets and strings.
std::vector<std::string> top_level_entries(const std::string& body) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"' || c == '\'' || c == '`') {
      const std::size_t end = body.find(c, i + 1);
      if (end == std::string::npos) break;
      cur += body.substr(i, end - i + 1);
      i = end;
      continue;
    }
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The session helpers stand for the two keys they hold.
bool is_session(const std::string& expr) { return expr == "requireSignedIn()" || expr == "session"; }

// The keys of one call's arguments, or none when the reader cannot follow them.
std::optional<std::set<std::string>> keys_of(const std::string& args) {
  const std::string a = trim(args);
  if (a.empty()) return std::set<std::string>{};
  if (is_session(a)) return std::set<std::string>{"apiBase", "accessToken"};
  if (a.front() != '{' || a.back() != '}') return std::nullopt;
  std::set<std::string> keys;
  for (auto entry : top_level_entries(a.substr(1, a.size() - 2))) {
    entry = trim(entry);
    if (entry.empty()) continue;
    if (entry.starts_with("...")) {
      if (!is_session(trim(entry.substr(3)))) return std::nullopt;
      keys.insert({"apiBase", "accessToken"});
      continue;
    }
    const auto colon = entry.find(':');
    std::string key = trim(colon == std::string::npos ? entry : entry.substr(0, colon));
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'')) key = key.substr(1, key.size() - 2);
    keys.insert(key);
  }
  return keys;
}

// The calls through the page's two bridge functions and the bridge's own event subscriptions. A call with a
// progress channel names the channel's key after its arguments.
std::vector<PageCall> page_calls() {
  std::vector<PageCall> calls;
  const std::regex call(
      R"(((?:callCommand|callCommandWithChannel)(?:<[^(]*>)?|ipc\.invoke)\(\s*"(cmd_[a-z0-9_]+|plugin:[a-z_]+\|[a-z_]+)\"\s*(,)?)");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(ORLA_SOURCE_DIR) + "/ui/src")) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || !(path.ends_with(".ts") || path.ends_with(".tsx")) ||
        path.find(".test.") != std::string::npos || path.find("/test/") != std::string::npos) {
      continue;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      const std::string rest =
          m[3].matched ? until_close(source, static_cast<std::size_t>(m.position(0) + m.length(0))) : "";
      const auto entries = top_level_entries(rest);
      auto keys = keys_of(entries.front());
      if (!keys) continue;
      if (m[1].str().starts_with("callCommandWithChannel")) {
        const std::string channel = entries.size() > 1 ? trim(entries[1]) : "";
        if (channel.size() < 2 || channel.front() != '"') continue;
        keys->insert(channel.substr(1, channel.size() - 2));
      }
      calls.push_back({path.substr(path.find("/ui/src/") + 1), m[2], *keys});
    }
  }
  return calls;
}

TEST(UiCommandNames, EveryCallSendsTheKeysOfItsRow) {
  std::map<std::string, const orla::app::Command*, std::less<>> rows;
  for (const auto& row : orla::app::command_table()) rows.emplace(std::string(row.name), &row);
  const auto calls = page_calls();
  ASSERT_GT(calls.size(), 30u) << "the reader found too few calls: has the page's call form changed?";
  for (const auto& call : calls) {
    SCOPED_TRACE(call.file + ": " + call.command);
    const auto row = rows.find(call.command);
    ASSERT_NE(row, rows.end()) << "no such command";
    std::set<std::string> declared;
    for (const auto& arg : row->second->args) {
      using enum orla::app::ArgKind;
      if (arg.kind == App || arg.kind == Window) continue;
      declared.emplace(arg.key);
      if (arg.kind != OptionalText && arg.kind != Value) {
        EXPECT_TRUE(call.keys.contains(std::string(arg.key))) << "the call leaves out " << arg.key;
      }
    }
    for (const auto& key : call.keys) EXPECT_TRUE(declared.contains(key)) << "the row does not read " << key;
  }
}

}  // namespace
