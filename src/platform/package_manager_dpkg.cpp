/*
 * Asks Debian's own tools for a package's version and for the order of two versions, instead of
 * working out either here. Each call runs a program, and a nonzero exit becomes an error text
 * unless it is itself an answer.
 */
#include "platform/package_manager.h"

#include <fmt/format.h>

#include "util/process.h"
#include "util/text.h"

namespace orla::platform {

Result<std::string> package_version(const std::filesystem::path& package) {
  auto read = process::run({"dpkg-deb", {"--field", package.string(), "Version"}});
  if (!read) return tl::unexpected(read.error());
  if (!read->status.success()) {
    return fail(
        fmt::format("cannot read the update package's control file: {}", text::trim(text::utf8_lossy(read->err))));
  }
  std::string version(text::trim(read->out));
  if (version.empty()) return fail("the update package names no version");
  return version;
}

// Whether Debian's version order puts `version` after `running` (dpkg's own comparison).
Result<bool> newer_package_version(const std::string& version, const std::string& running) {
  auto compared = process::run({"dpkg", {"--compare-versions", version, "gt", running}});
  if (!compared) return tl::unexpected(compared.error());
  // dpkg answers through its exit code: 1.10 against 1.9 gives 0, equal versions give 1, so the
  // same version is not newer. Other codes are failures, not a no.
  if (compared->status.code == 0) return true;
  if (compared->status.code == 1) return false;
  return fail(fmt::format("cannot compare the update package's version {}: {}", version,
                          text::trim(text::utf8_lossy(compared->err))));
}

}  // namespace orla::platform
