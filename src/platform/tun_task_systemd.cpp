#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/current_user.h"
#include "platform/tun_task.h"
#include "util/process.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::platform {
namespace {

constexpr std::string_view kTemplateSuffix = "@.service";
// How long a start may wait for the user to answer an administrator's password prompt.
constexpr std::chrono::minutes kStartWait{5};
// systemd's longest unit name.
constexpr std::size_t kUnitNameMax = 255;

bool is_instance_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '-';
}

Result<std::string> current_unit() {
  auto user = current_user_name();
  if (!user) return tl::unexpected(user.error());
  return tun_unit_instance(ORLA_SETTING(ORLA_TUN_SERVICE_UNIT), *user);
}

class SystemdTunTask final : public TunTask {
 public:
  std::string name() const override {
    auto unit = current_unit();
    return unit ? *unit : ORLA_SETTING(ORLA_TUN_SERVICE_UNIT);
  }

  Result<void> run() override {
    auto unit = current_unit();
    if (!unit) return tl::unexpected(unit.error());
    // The package's polkit rule lets members of the group "netdev" start their own instance without a
    // password; anyone else is asked for an administrator's password by the desktop's authentication agent,
    // which may take the user a while.
    auto out = process::run({ORLA_SETTING(ORLA_SYSTEMCTL_PROGRAM), {"start", *unit}}, kStartWait);
    if (!out) return tl::unexpected(out.error().context("调用 systemctl 失败"));
    if (!out->status.success()) {
      return fail(fmt::format(
          "systemctl start {} 失败 ({}).\n\n可能原因:\n  1. 服务单元 {} 没装上 — 重新安装 orlaWarden\n"
          "  2. 没有启动它的权限 — 需要管理员密码, 或把用户加入 netdev 组\n  3. 服务启动即失败 — 查 journalctl -u {}",
          *unit, process::describe(out->status), *unit, *unit));
    }
    // The unit reads the configuration from the user's runtime folder as logind makes it.
    const std::string runtime = fmt::format("/run/user/{}", ::geteuid());
    const char* set = std::getenv("XDG_RUNTIME_DIR");
    if (set == nullptr || std::filesystem::path(set).lexically_normal() != std::filesystem::path(runtime)) {
      (void)end();
      return fail(fmt::format("TUN 模式需要运行时目录 {} (XDG_RUNTIME_DIR 是 \"{}\")", runtime,
                              set == nullptr ? "" : text::utf8_lossy(set)));
    }
    return {};
  }

  Result<void> end() override {
    auto unit = current_unit();
    if (!unit) return tl::unexpected(unit.error());
    // Stopping one's own instance needs no password (the polkit rule); it never waits on a prompt, since every
    // connect stops a leftover instance first.
    auto out = process::run({ORLA_SETTING(ORLA_SYSTEMCTL_PROGRAM), {"--no-ask-password", "stop", *unit}});
    if (!out) return tl::unexpected(out.error().context("systemctl stop 调用失败"));
    if (!out->status.success()) {
      return fail(fmt::format("systemctl stop {} 返回 {}: {}", *unit, process::describe(out->status),
                              text::trim(text::utf8_lossy(out->err))));
    }
    return {};
  }
};

}  // namespace

Result<std::string> tun_unit_instance(std::string_view template_unit, std::string_view user) {
  if (!template_unit.ends_with(kTemplateSuffix) || template_unit.size() == kTemplateSuffix.size())
    return fail(fmt::format("TUN 服务单元 {} 不是模板单元 (应为 \"<名字>@.service\")", template_unit));
  if (user.empty() || !std::all_of(user.begin(), user.end(), is_instance_char))
    return fail(
        fmt::format("用户名 \"{}\" 含 TUN 服务单元名不支持的字符 (只支持 A-Z a-z 0-9 : _ . -), 无法使用 TUN 模式",
                    text::utf8_lossy(user)));
  std::string unit(template_unit.substr(0, template_unit.size() - kTemplateSuffix.size() + 1));
  unit += user;
  unit += ".service";
  if (unit.size() > kUnitNameMax)
    return fail(fmt::format("用户名 \"{}\" 太长, TUN 服务单元名超过 {} 字节, 无法使用 TUN 模式", user, kUnitNameMax));
  return unit;
}

std::shared_ptr<TunTask> system_tun_task() {
  static const auto task = std::make_shared<SystemdTunTask>();
  return task;
}

}  // namespace orla::platform
