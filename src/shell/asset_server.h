#pragma once
// Answers the main window's requests from the embedded interface. Only the table is served, never a file.
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "shell/embedded_assets.h"
#include "shell/security_policy.h"

namespace orla::shell {

// The asset for a request path: one trailing "/" dropped, then the path itself, the path + ".html", the path
// + "/index.html", and finally "/index.html", so that the interface's own routes load the single page.
// Null only when the table has no "/index.html".
[[nodiscard]] const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The policy of an HTML page: the fixed policy with the script hashes (space-separated policy sources) added
// to its script-src directive. Empty hashes leave the policy as it is.
[[nodiscard]] std::string page_policy(std::string_view script_hashes);

// The embedded bytes inflated to exactly `size` bytes, else "corrupt embedded asset" (a text, as this toolkit-free
// part links no module of the program: serve_asset quotes it in its own text).
[[nodiscard]] tl::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> compressed,
                                                                       std::size_t size);

struct ServedAsset {
  std::string body;
  std::string_view mime_type;
  std::string content_security_policy;  // empty for anything but an HTML page
};

// The response to a request for `path`; an error text when the table cannot answer it (a text: the scheme
// handler shows it whole and never branches on it).
[[nodiscard]] tl::expected<ServedAsset, std::string> serve_asset(std::span<const EmbeddedAsset> table,
                                                                 std::string_view path,
                                                                 std::string_view global_script_hash);

}  // namespace orla::shell
