#include <cstdlib>

#include <fmt/format.h>

#include "platform/elevation.h"
#include "util/process.h"
#include "util/settings.h"

namespace orla::platform {

Result<void> relaunch_elevated(const std::filesystem::path& program) {
  // pkexec clears the environment: the new instance gets the display variables of this session back as
  // separate arguments of env (never through a shell string). The elevated shell only forks the program off
  // (setsid -f) and exits, so that pkexec reports the user's answer at once instead of waiting for the new
  // instance to end. The program path reaches the shell as $0, not as script text.
  std::vector<std::string> args = {"/usr/bin/env"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
      args.push_back(fmt::format("{}={}", name, value));
  }
  args.insert(args.end(), {"/bin/sh", "-c", "exec setsid -f \"$0\" </dev/null >/dev/null 2>&1", program.string()});
  auto out = process::run({ORLA_SETTING(ORLA_PKEXEC_PROGRAM), std::move(args)}, std::chrono::minutes(10));
  if (!out) return tl::unexpected(out.error().context("调用 pkexec 失败"));
  if (!out->status.success()) {
    return fail(fmt::format("pkexec 提权失败 (code={}). 可能用户在授权窗口里点了取消",
                            out->status.code ? *out->status.code : -1));
  }
  return {};
}

}  // namespace orla::platform
