#pragma once
// The system's package manager, as the updater's install step needs it: the version a package file names and
// the system's own version order.
#include <filesystem>
#include <string>

#include "util/error.h"

namespace orla::platform {

// The version in the package file's own control file.
[[nodiscard]] Result<std::string> package_version(const std::filesystem::path& package);

// Whether the system's version order puts `version` after `running`.
[[nodiscard]] Result<bool> newer_package_version(const std::string& version, const std::string& running);

}  // namespace orla::platform
