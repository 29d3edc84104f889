#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatch.h"

#ifndef ORLA_SOURCE_DIR
#error "ORLA_SOURCE_DIR must name the repository root"
#endif

namespace {

TEST(UiCommandNames, InterfaceListMatchesTheCommandTable) {
  std::ifstream in(std::string(ORLA_SOURCE_DIR) + "/ui/src/bridge/commands.ts");
  ASSERT_TRUE(in) << "ui/src/bridge/commands.ts is missing";
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();

  std::vector<std::string> ui;
  const std::regex name("\"(cmd_[a-z0-9_]+)\"");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), name); it != std::sregex_iterator(); ++it) {
    ui.push_back((*it)[1]);
  }
  std::vector<std::string> table;
  for (auto n : orla::app::command_names()) table.emplace_back(n);
  EXPECT_EQ(ui, table);
}

}  // namespace
