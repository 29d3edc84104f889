#pragma once
// The built interface, embedded at build time by tools/embed-assets (target orla_ui_assets): every file of
// dist/ keyed by its URL path and stored Brotli-compressed, plus the command bridge script that the shell
// injects into its page.
#include <cstddef>
#include <span>
#include <string_view>

namespace orla::shell {

struct EmbeddedAsset {
  std::string_view path;       // URL path, e.g. "/index.html"
  std::string_view mime_type;  // e.g. "text/html"
  std::span<const unsigned char> brotli;
  std::size_t size;  // bytes once decompressed
  // For an HTML page: the hashes of its inline scripts as policy sources ('sha256-…'), space-separated.
  std::string_view script_hashes;
};

[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();

// The bridge script with the placeholder "@ORLA_BRIDGE_SECRET@" where the launch's secret goes.
[[nodiscard]] std::string_view bridge_script_template();
// The policy source ('sha256-…') of the bridge script template; every page's policy carries it.
[[nodiscard]] std::string_view bridge_script_hash();

}  // namespace orla::shell
