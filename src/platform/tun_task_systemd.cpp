#include <fmt/format.h>

#include "platform/tun_task.h"
#include "util/process.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::platform {
namespace {

class SystemdTunTask final : public TunTask {
 public:
  std::string name() const override { return ORLA_SETTING(ORLA_TUN_SERVICE_UNIT); }

  Result<void> run() override {
    const std::string unit = name();
    // --no-ask-password: the start must not wait on a password prompt; the package's polkit rule lets the
    // active desktop user start and stop this one unit.
    auto out = process::run({ORLA_SETTING(ORLA_SYSTEMCTL_PROGRAM), {"--no-ask-password", "start", unit}});
    if (!out) return tl::unexpected(out.error().context("调用 systemctl 失败"));
    if (!out->status.success()) {
      return fail(
          fmt::format("systemctl start {} 失败 ({}).\n\n可能原因:\n  1. 服务单元 {} 没装上 — 重新安装 orlaWarden\n"
                      "  2. 没有启动它的权限 — 重新安装以恢复 polkit 规则\n  3. 服务启动即失败 — 查 journalctl -u {}",
                      unit, process::describe(out->status), unit, unit));
    }
    return {};
  }

  Result<void> end() override {
    const std::string unit = name();
    auto out = process::run({ORLA_SETTING(ORLA_SYSTEMCTL_PROGRAM), {"--no-ask-password", "stop", unit}});
    if (!out) return tl::unexpected(out.error().context("systemctl stop 调用失败"));
    if (!out->status.success()) {
      return fail(fmt::format("systemctl stop {} 返回 {}: {}", unit, process::describe(out->status),
                              text::trim(text::utf8_lossy(out->err))));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<TunTask> system_tun_task() {
  static const auto task = std::make_shared<SystemdTunTask>();
  return task;
}

}  // namespace orla::platform
