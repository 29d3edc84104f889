/*
 * Makes a local account with useradd, reads its ids back from the password database, and starts
 * commands under those ids through setpriv. The constructor reports failure through the skip
 * reason instead of throwing, so a caller checks that reason before running anything: until the
 * lookup succeeds, both ids are still 0. The destructor goes by the name alone.
 */
#include "support/throwaway_user.h"

#include <pwd.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

namespace orla::test {

ThrowawayUser::ThrowawayUser() {
  if (::geteuid() != 0) {
    skip_reason_ = "needs root to make a second local user";
    return;
  }
  std::random_device random;
  name_ = fmt::format("orlat{:08x}", random());
  auto made = process::run(
      {"useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name_}});
  if (!made || !made->status.success()) {
    skip_reason_ = fmt::format("useradd failed: {}", made ? made->err : made.error().chain());
    // Clearing the name tells the destructor that there is no account to delete. When the lookup
    // below fails instead, the name stays, so userdel still runs.
    name_.clear();
    return;
  }
  const passwd* pw = ::getpwnam(name_.c_str());
  if (pw == nullptr) {
    skip_reason_ = "the new user cannot be looked up";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

ThrowawayUser::~ThrowawayUser() {
  if (!name_.empty()) (void)process::run({"userdel", {name_}});
}

namespace {
std::vector<std::string> as_user(uid_t uid, gid_t gid, std::vector<std::string> command) {
  // The closing "--" ends setpriv's own options, so an option inside the command, such as the -c
  // of sh, is left to the command.
  std::vector<std::string> args{fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid), "--clear-groups", "--"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}
}  // namespace

Result<process::Output> ThrowawayUser::run_sh(const std::string& script) const {
  return process::run({"setpriv", as_user(uid_, gid_, {"sh", "-c", script})});
}

Result<std::unique_ptr<process::Child>> ThrowawayUser::spawn(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             process::Callbacks callbacks) const {
  std::vector<std::string> command{program};
  command.insert(command.end(), args.begin(), args.end());
  return process::Child::spawn({"setpriv", as_user(uid_, gid_, std::move(command))}, std::move(callbacks));
}

}  // namespace orla::test
