// The observation meta file written beside the core's configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include "api/client_config.h"
#include "api/state.h"
#include "n3/core_meta.h"
#include "n3/revision.h"
#include "util/log.h"

namespace orla::n3 {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ConfigRevision, IsTheFirstHalfOfSha256InLowerHex) {
  EXPECT_EQ(config_revision_hash(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(config_revision_hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_NE(config_revision_hash("{}"), config_revision_hash("{} "));
}

TEST(CoreMetaJson, IsCompactWithRevisionFirst) {
  EXPECT_EQ(core_n3_meta_json("00ff", R"(C:\ProgramData\orlaWarden\n3-acc.json)"),
            R"({"revision":"00ff","state":"C:\\ProgramData\\orlaWarden\\n3-acc.json"})");
}

TEST(CoreMetaFile, WrittenOnlyWhileTheUploadSwitchIsOn) {
  const fs::path dir = fs::temp_directory_path() / ("orla-n3meta-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "user");
  ::setenv("LOCALAPPDATA", (dir / "user").c_str(), 1);
  const fs::path config = dir / "singbox.config.json";
  const fs::path meta = dir / "singbox.config.json.n3";
  const std::string text = R"({"outbounds":[]})";
  api::ApiState api_state;  // the client whose configuration holds the switch; the start reads it as here
  const auto write = [&api_state](const fs::path& config_path, std::string_view config_text,
                                  const std::optional<fs::path>& state_path) {
    write_core_n3_meta(n3_upload_enabled(api_state), config_path, config_text, state_path);
  };

  // No client configuration: off, and an old meta file goes.
  std::ofstream(meta) << "old";
  write(config, text, dir / "n3-acc.json");
  EXPECT_FALSE(fs::exists(meta));
  write(config, text, dir / "n3-acc.json");  // nothing to remove: still fine
  EXPECT_FALSE(fs::exists(meta));

  api::apply_server_config(api_state, nlohmann::json::parse(R"({"n3":{"upload":{"desktop":true}}})"));
  ASSERT_TRUE(n3_upload_enabled(api_state));
  write(config, text, dir / "n3-acc.json");
  EXPECT_EQ(slurp(meta), core_n3_meta_json(config_revision_hash(text), (dir / "n3-acc.json").string()));

  // Written through a fresh temporary file, private to its owner: a link left under the meta file's name or
  // under the temporary name of earlier versions is replaced, never written through.
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "untouched";
  fs::remove(meta);
  fs::create_symlink(victim, meta);
  fs::create_symlink(victim, dir / "singbox.config.json.n3.tmp");
  write(config, text, dir / "n3-acc.json");
  EXPECT_EQ(slurp(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(meta));
  EXPECT_EQ(slurp(meta), core_n3_meta_json(config_revision_hash(text), (dir / "n3-acc.json").string()));
  EXPECT_EQ(fs::status(meta).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

  // On, but no state path (no per-user folder): removed.
  write(config, text, std::nullopt);
  EXPECT_FALSE(fs::exists(meta));

  // An unwritable meta path is only a warning.
  std::ofstream(dir / "a-file") << "x";
  write(dir / "a-file" / "x.json", text, dir / "n3-acc.json");
  EXPECT_FALSE(fs::exists(dir / "a-file" / "x.json.n3"));

  for (const char* off : {R"({"n3":{"upload":{"desktop":"true"}}})", R"({"n3":{"upload":{"desktop":1}}})",
                          R"({"n3":{"upload":{"desktop":false}}})", R"({"n3":true})"}) {
    api::apply_server_config(api_state, nlohmann::json::parse(off));
    EXPECT_FALSE(n3_upload_enabled(api_state)) << off;
  }
  fs::remove_all(dir);
}

TEST(CoreMetaFile, AWriteThatFailsIsLoggedWithTheSystemsReason) {
  const fs::path dir = fs::temp_directory_path() / ("orla-n3meta-fail-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "singbox.config.json.n3");  // a folder where the file goes
  ::setenv("LOCALAPPDATA", (dir / "user").c_str(), 1);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  sink->set_pattern("%l %v");
  log::get("orlanet_lib::n3")->sinks().push_back(sink);
  api::ApiState api_state;
  api::apply_server_config(api_state, nlohmann::json::parse(R"({"n3":{"upload":{"desktop":true}}})"));

  write_core_n3_meta(n3_upload_enabled(api_state), dir / "singbox.config.json", "{}", dir / "n3-acc.json");
  std::erase(log::get("orlanet_lib::n3")->sinks(), sink);
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warning n3: 写内核元数据失败(本次不观测): ")) << lines[0];
  EXPECT_NE(lines[0].find("Is a directory"), std::string::npos) << lines[0];
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orla::n3
