#pragma once
// The mirror layout of updates: a base address holds the release manifest at "<base>/download/latest.json"
// and the packages at "<base>/download/<file name>", under the file names the manifest's own package address
// uses. These helpers turn the caller's bases into manifest endpoints and an offer into download candidates.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orla::update {

inline constexpr std::string_view kManifestSuffix = "/download/latest.json";

// The URL as the URL parser writes it back (scheme and host in lower case), or none when it does not parse
// as an absolute http(s) URL.
[[nodiscard]] std::optional<std::string> normalize_url(std::string_view url);

// The manifest endpoints for the bases, in order: each base trimmed, every trailing "/" removed, kept only
// when it begins with "https://", followed by the manifest suffix, parsed and normalised; duplicates of an
// earlier endpoint dropped.
[[nodiscard]] std::vector<std::string> manifest_endpoints(const std::vector<std::string>& bases);

// Each endpoint longer than 20 characters that ends with the manifest suffix, with the suffix cut off.
[[nodiscard]] std::vector<std::string> mirror_bases_from_endpoints(const std::vector<std::string>& endpoints);

// The last segment of the URL's path (percent-escapes kept); empty when the path ends in "/" or the URL does
// not parse.
[[nodiscard]] std::string package_file_name(std::string_view url);

// The offer's own URL first, then "<mirror base>/download/<file name>" for each mirror base, without exact
// repeats; only the offer's URL when the file name is empty.
[[nodiscard]] std::vector<std::string> download_candidates(const std::string& offer_url,
                                                           const std::vector<std::string>& mirror_bases);

}  // namespace orla::update
