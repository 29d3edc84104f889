/*
 * Turns a request path into a response: serve_asset picks a table entry through find_asset,
 * inflates it with brotli_decompress and, for HTML, has page_policy build the content security
 * policy. Nothing is cached, so each request inflates its asset again.
 */
#include "shell/asset_server.h"

#include <brotli/decode.h>

#include <algorithm>

namespace orla::shell {
namespace {

const EmbeddedAsset* lookup(std::span<const EmbeddedAsset> table, std::string_view key) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.path == key; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  std::string key(path);
  if (!key.empty() && key.back() == '/') key.pop_back();
  // For "/" the key is now empty, so the candidates are "", ".html" and "/index.html"; the order
  // lets an exact path win over a page of the same name.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (const auto* asset = lookup(table, candidate)) return asset;
  }
  return lookup(table, "/index.html");
}

std::string page_policy(std::string_view script_hashes) {
  std::string policy(kContentSecurityPolicy);
  if (script_hashes.empty()) return policy;
  constexpr std::string_view kDirective = "script-src";
  std::size_t start = 0;
  while (start < policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    const std::size_t name = policy.find_first_not_of(' ', start);
    // The name must end at a space or at the directive's end, otherwise "script-src-elem" would
    // pass for "script-src".
    if (name < end && policy.compare(name, kDirective.size(), kDirective) == 0 &&
        (name + kDirective.size() == end || policy[name + kDirective.size()] == ' ')) {
      policy.insert(end, " " + std::string(script_hashes));
      return policy;
    }
    start = end + 1;
  }
  // Without a script-src directive, one is appended that holds the hashes alone.
  return policy + "; script-src " + std::string(script_hashes);
}

tl::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  const auto result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // `decoded` goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // that ends early is refused as well as one that overflows.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) {
    return tl::unexpected(std::string("corrupt embedded asset"));
  }
  return out;
}

tl::expected<ServedAsset, std::string> serve_asset(std::span<const EmbeddedAsset> table, std::string_view path,
                                                   std::string_view global_script_hash) {
  const EmbeddedAsset* asset = find_asset(table, path);
  if (asset == nullptr) return tl::unexpected(std::string("the interface has no page"));
  auto body = brotli_decompress(asset->brotli, asset->size);
  if (!body) return tl::unexpected(body.error() + ": " + std::string(asset->path));
  // The MIME type stays a view into the table's text, which must outlive the response.
  ServedAsset served{std::move(*body), asset->mime_type, {}};
  if (asset->mime_type == "text/html") {
    std::string hashes(global_script_hash);
    if (!asset->script_hashes.empty()) hashes += (hashes.empty() ? "" : " ") + std::string(asset->script_hashes);
    served.content_security_policy = page_policy(hashes);
  }
  return served;
}

}  // namespace orla::shell
