#pragma once
// The privileged half of an update install. The program downloads and verifies a package as the user, but a
// file the user owns can be replaced by any process of that user while the administrator's password is being
// asked for. So the step that runs as root (the helper "orlanet-update-install", started through pkexec)
// trusts nothing the user hands it: it reads the package once through a descriptor opened with the caller's
// rights, copies it into a private folder of its own, verifies that copy against the public key compiled
// into the helper, refuses a package that is not newer than the installed program, and only then hands that
// very copy to the package installer.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace orla::update {

// The whole package is held in memory before it is verified.
inline constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;

struct VerifiedInstall {
  std::string public_key;              // base64 of a minisign public-key file
  std::vector<std::string> installer;  // program and arguments; the staged package's path is appended
  std::filesystem::path staging_root;  // a folder of the running user only, made (0700) when missing
  std::string running_version;         // a package must be newer than this (Debian's version order)
  std::optional<uid_t> caller;         // when running as root: open the package with this user's rights
};

// The helper's settings, all compiled in: the update key (ORLA_UPDATE_PUBKEY), the package installer
// (ORLA_UPDATE_PACKAGE_INSTALLER), the staging folder (ORLA_UPDATE_STAGING_DIR) and the program's version; the
// caller is pkexec's PKEXEC_UID when the helper runs as root.
[[nodiscard]] VerifiedInstall built_in_verified_install();

// Copies `source` into a fresh private folder under the staging root, verifies the copy against `signature`
// (base64 of a minisign signature file) and the version rule, and runs the installer on it. The folder is
// removed afterwards, whatever happened. Fails without running the installer when any check fails.
[[nodiscard]] Result<void> install_verified_package(const std::filesystem::path& source, std::string_view signature,
                                                    const VerifiedInstall& how);

// A Debian package is an ar archive whose first member is "debian-binary".
[[nodiscard]] bool is_debian_package(std::string_view bytes);

// Fails unless the package file's own control file names a version newer than `running`.
[[nodiscard]] Result<void> refuse_rollback(const std::filesystem::path& package, const std::string& running);

// A command setting split at blanks and tabs (no shell, no quoting).
[[nodiscard]] std::vector<std::string> split_command(std::string_view command);

// The helper's command line: "orlanet-update-install PACKAGE SIGNATURE". Answers the exit code; a failure is
// one line on standard error.
int update_install_main(int argc, char** argv);

}  // namespace orla::update
