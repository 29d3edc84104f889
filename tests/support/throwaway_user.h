#pragma once
// A second local user for tests that play another account on this machine: made with useradd when the test
// runs as root, deleted again at the end. Without root (or without useradd) `skip_reason` says why, and the
// test skips with it.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "util/process.h"

namespace orla::test {

class ThrowawayUser {
 public:
  ThrowawayUser();
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  // Empty when the user exists.
  [[nodiscard]] const std::string& skip_reason() const { return skip_reason_; }
  [[nodiscard]] uid_t uid() const { return uid_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Runs `script` with sh as this user (setpriv: its own user and group, no supplementary groups).
  [[nodiscard]] Result<process::Output> run_sh(const std::string& script) const;
  // Starts `program` with `args` as this user; the caller stops it.
  [[nodiscard]] Result<std::unique_ptr<process::Child>> spawn(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              process::Callbacks callbacks = {}) const;

 private:
  std::string name_;
  std::string skip_reason_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace orla::test
