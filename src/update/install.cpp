#include "update/install.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "platform/package_manager.h"
#include "update/minisign.h"
#include "util/files.h"
#include "util/process.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::update {
namespace {

// The installer may run long (dpkg's triggers), but never forever.
constexpr std::chrono::minutes kInstallerTimeout{15};

std::string errno_text() { return std::strerror(errno); }

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// While it lives, the process acts with the rights of `uid` (its primary and supplementary groups too); the
// root rights come back when it ends. Without a user (or when not running as root) it changes nothing.
class CallerRights {
 public:
  explicit CallerRights(std::optional<uid_t> uid) {
    if (!uid || ::geteuid() != 0 || *uid == 0) return;
    const passwd* pw = ::getpwuid(*uid);
    if (pw == nullptr) {
      error_ = fmt::format("the calling user {} is unknown", *uid);
      return;
    }
    saved_groups_.resize(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    if (::getgroups(static_cast<int>(saved_groups_.size()), saved_groups_.data()) < 0) saved_groups_.clear();
    if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setegid(pw->pw_gid) != 0 || ::seteuid(*uid) != 0) {
      error_ = fmt::format("cannot take the calling user's rights: {}", errno_text());
      restore();
      return;
    }
    active_ = true;
  }
  ~CallerRights() { restore(); }
  CallerRights(const CallerRights&) = delete;
  CallerRights& operator=(const CallerRights&) = delete;

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  void restore() {
    if (restored_) return;
    restored_ = true;
    // Back to root: a failure here would leave the rest running with the user's rights, which only fails.
    (void)!::seteuid(0);
    (void)!::setegid(0);
    (void)!::setgroups(saved_groups_.size(), saved_groups_.data());
  }

  bool active_ = false;
  bool restored_ = false;
  std::vector<gid_t> saved_groups_;
  std::optional<std::string> error_;
};

// The package's bytes, read once through one descriptor: no link is followed, only a regular file of a sane
// size is read (a pipe or a device would block or never end).
Result<std::string> read_package(const std::filesystem::path& source, std::optional<uid_t> caller) {
  Fd in;
  {
    CallerRights rights(caller);
    if (rights.error()) return fail(*rights.error());
    in.fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in.fd < 0) return fail(fmt::format("cannot open the update package {}: {}", source.string(), errno_text()));
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(fmt::format("cannot read the update package: {}", errno_text()));
  if (!S_ISREG(st.st_mode)) return fail("the update package is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPackageBytes) return fail("the update package is too large");
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read the update package: {}", errno_text()));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxPackageBytes) return fail("the update package is too large");
  }
  return bytes;
}

// The staging root: a real folder (not a link) of the running user that nobody else can write to; made
// (0700) when missing.
Result<void> check_staging_root(const std::filesystem::path& root) {
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create the update folder {}: {}", root.string(), errno_text()));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0)
    return fail(fmt::format("cannot inspect the update folder {}: {}", root.string(), errno_text()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(fmt::format("the update folder {} is not a private folder of this user", root.string()));
  return {};
}

}  // namespace

std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  for (char c : command) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_debian_package(std::string_view bytes) {
  return bytes.starts_with("!<arch>\n") && bytes.substr(8).starts_with("debian-binary");
}

// A mirror may serve any package the release key ever signed: only one newer than the running program installs.
Result<void> refuse_rollback(const std::filesystem::path& package, const std::string& running) {
  auto version = platform::package_version(package);
  if (!version) return tl::unexpected(version.error());
  auto newer = platform::newer_package_version(*version, running);
  if (!newer) return tl::unexpected(newer.error());
  if (!*newer) {
    return fail(
        fmt::format("the update package's version {} is not newer than the running version {}", *version, running));
  }
  return {};
}

VerifiedInstall built_in_verified_install() {
  VerifiedInstall how;
  how.public_key = ORLA_SETTING(ORLA_UPDATE_PUBKEY);
  how.installer = split_command(ORLA_SETTING(ORLA_UPDATE_PACKAGE_INSTALLER));
  how.staging_root = ORLA_SETTING(ORLA_UPDATE_STAGING_DIR);
  how.running_version = ORLA_SETTING(ORLA_VERSION);
  if (::geteuid() == 0) {
    if (const char* uid = std::getenv("PKEXEC_UID"); uid != nullptr) {
      uid_t value = 0;
      const std::string_view text(uid);
      if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
          ec == std::errc() && end == text.data() + text.size())
        how.caller = value;
    }
  }
  return how;
}

Result<void> install_verified_package(const std::filesystem::path& source, std::string_view signature,
                                      const VerifiedInstall& how) {
  if (how.installer.empty()) return fail("no package installer is configured");
  if (how.public_key.empty()) return fail("this build carries no update key");
  auto bytes = read_package(source, how.caller);
  if (!bytes) return tl::unexpected(bytes.error());

  if (auto root = check_staging_root(how.staging_root); !root) return root;
  std::string pattern = (how.staging_root / "install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(fmt::format("cannot create a private update folder: {}", errno_text()));
  const std::filesystem::path dir(pattern);
  struct Cleanup {
    const std::filesystem::path& dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  const auto staged = dir / "orlanet-update.deb";
  if (auto written = files::write_atomic(staged, *bytes, files::kPrivateFile); !written) return written;
  bytes->clear();
  // From here on only the private copy counts: it is what is verified and what the installer gets.
  auto copy = files::read(staged);
  if (!copy) return fail("cannot read back the staged update package");
  if (auto ok = verify_minisign(how.public_key, signature, *copy); !ok) return ok;
  if (!is_debian_package(*copy)) return fail("the update package is not a Debian package");
  if (auto current = refuse_rollback(staged, how.running_version); !current) return current;

  process::Spec spec;
  spec.program = how.installer.front();
  spec.args.assign(how.installer.begin() + 1, how.installer.end());
  spec.args.push_back(staged.string());
  auto out = process::run(spec, kInstallerTimeout);
  if (!out) return tl::unexpected(out.error());
  if (!out->status.success()) {
    std::string reason(text::trim(text::utf8_lossy(out->err)));
    return fail(fmt::format("the package installer failed ({}){}{}", process::describe(out->status),
                            reason.empty() ? "" : ": ", reason));
  }
  return {};
}

int update_install_main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: orlanet-update-install PACKAGE SIGNATURE\n";
    return 2;
  }
  ::umask(077);
  if (auto done = install_verified_package(argv[1], argv[2], built_in_verified_install()); !done) {
    std::cerr << done.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace orla::update
