#include "n3/core_meta.h"

#include <nlohmann/json.hpp>

#include "api/client_config.h"
#include "n3/revision.h"
#include "util/files.h"
#include "util/json_value.h"
#include "util/log.h"

namespace orla::n3 {

bool n3_upload_enabled(api::ApiState& api_state) {
  const auto config = api::cached_client_config(api_state);
  return config && api::config_flag(*config, {"n3", "upload", "desktop"});
}

std::string core_n3_meta_json(std::string_view revision, std::string_view state_path) {
  // Written by hand to keep the key order; dump() escapes the values as JSON requires.
  return "{\"revision\":" + orla::json::dump_compact(nlohmann::json(revision)) +
         ",\"state\":" + orla::json::dump_compact(nlohmann::json(state_path)) + "}";
}

void write_core_n3_meta(bool upload_enabled, const std::filesystem::path& config_path, std::string_view config_text,
                        const std::optional<std::filesystem::path>& state_path) {
  std::filesystem::path meta_path = config_path;
  meta_path += ".n3";
  if (state_path && upload_enabled) {
    const std::string text = core_n3_meta_json(config_revision_hash(config_text), state_path->string());
    // Through a fresh temporary file and a rename, so that a link left under the file's name is replaced,
    // never written through; readable by its owner only, like the configuration beside it.
    if (auto ok = files::write_atomic(meta_path, text, files::kPrivateFile); !ok) {
      log::get("orlanet_lib::n3")->warn("n3: 写内核元数据失败(本次不观测): {}", ok.error().chain());
    }
    return;
  }
  (void)files::remove_if_exists(meta_path);
}

}  // namespace orla::n3
