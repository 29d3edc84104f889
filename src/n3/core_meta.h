#pragma once
// The core's observation meta file: written beside each core configuration file just before the core starts,
// it tells the core which configuration revision it runs and where to keep its observation state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orla::api {
struct ApiState;
}

namespace orla::n3 {

// The client-configuration switch n3.upload.desktop of the client's cached configuration; only the JSON
// boolean true turns it on. Read anew on every call.
[[nodiscard]] bool n3_upload_enabled(api::ApiState& api_state);

// {"revision":"…","state":"…"}: compact, these two keys in this order.
[[nodiscard]] std::string core_n3_meta_json(std::string_view revision, std::string_view state_path);

// With the upload switch on (`upload_enabled`: n3_upload_enabled as the start reads it) and a state path given,
// writes "<config path>.n3" for the configuration text the start received; otherwise removes that file. Never
// fails: a failed write is logged and the core runs without observation.
void write_core_n3_meta(bool upload_enabled, const std::filesystem::path& config_path, std::string_view config_text,
                        const std::optional<std::filesystem::path>& state_path);

}  // namespace orla::n3
