/*
 * Looks up the effective user id in the user database and copies the name out before the buffer
 * holding it is freed.
 */
#include "platform/current_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace orla::platform {

Result<std::string> current_user_name() {
  const uid_t uid = ::geteuid();
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int err = 0;
  // ERANGE means the entry did not fit; the buffer doubles until it reaches 1 MiB, at most eight
  // times from 4096 bytes.
  while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < 1 << 20)
    buffer.resize(buffer.size() * 2);
  if (err != 0) return fail(fmt::format("查当前用户 (uid {}) 失败: {}", uid, std::strerror(err)));
  if (found == nullptr) return fail(fmt::format("当前用户 (uid {}) 在用户数据库里没有", uid));
  return std::string(found->pw_name);
}

}  // namespace orla::platform
