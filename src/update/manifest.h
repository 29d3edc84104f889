#pragma once
// The release manifest ("latest.json") and version order of the updater.
//
// A manifest names the newest version and, per platform, the package's address and its minisign signature:
//   {"version": "0.5.27", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64-deb": {"url": "https://.../OrlaNet_0.5.27_amd64.deb", "signature": "..."}}}
// A manifest for one platform may instead carry "url" and "signature" at the top level.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace orla::update {

// A semantic version; a leading "v" is accepted, build metadata is kept out of the order.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

[[nodiscard]] std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence: negative, zero or positive.
[[nodiscard]] int compare_versions(const Version& a, const Version& b);

// The platform keys this build looks for, most specific first ("linux-x86_64-deb", "linux-x86_64").
[[nodiscard]] const std::vector<std::string>& platform_keys();

struct ReleaseManifest {
  std::string version;  // as written, without a leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Reads a manifest body for this platform; fails on bad JSON, a missing member or no entry for the platform.
[[nodiscard]] Result<ReleaseManifest> read_manifest(std::string_view body);

}  // namespace orla::update
