/*
 * Switches the desktop proxy on or off and keeps the outcome of the latest request in a
 * process-wide record behind a mutex. set_system_proxy updates that record for the page, and
 * system_proxy_status copies it and adds the desktop's stores. switch_system_proxy_off works on
 * the desktop alone and leaves the record as it was.
 */
#include "singbox/system_proxy.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/elevation.h"
#include "platform/proxy_settings.h"
#include "singbox/core.h"
#include "util/log.h"
#include "util/process.h"

namespace orla::singbox {
namespace {

std::mutex g_status_mutex;
SystemProxyStatus g_status;

void record_status(bool switched_on, bool applied, std::uint16_t port, std::string error) {
  std::lock_guard lock(g_status_mutex);
  g_status.switched_on = switched_on;
  g_status.applied = applied;
  g_status.port = port;
  g_status.error = std::move(error);
}

}  // namespace

SystemProxyStatus system_proxy_status() {
  SystemProxyStatus status;
  {
    std::lock_guard lock(g_status_mutex);
    status = g_status;
  }
  // Queried on each call and outside the lock, which covers just the copy; the shared record's own
  // list is never filled.
  status.stores = platform::desktop_proxy_settings()->stores();
  return status;
}

Result<void> set_system_proxy(bool on, std::uint16_t mixed_port) {
  // The fallback applies to both directions, so switching off with 0 compares against the same
  // 2080 that switching on with 0 wrote.
  const std::uint16_t port = mixed_port == 0 ? 2080 : mixed_port;
  auto settings = platform::desktop_proxy_settings();
  auto logger = log::get("orlanet_lib::singbox");
  if (on) {
    const std::vector<std::string> bypass(std::begin(kProxyBypass), std::end(kProxyBypass));
    if (auto ok = settings->enable("127.0.0.1", port, bypass); !ok) {
      // switched_on is true despite the failure: together with applied = false it tells "tried and
      // refused" from "not requested".
      record_status(true, false, port, ok.error().chain());
      return ok;
    }
    record_status(true, true, port, {});
    logger->info("system proxy enabled");
    return {};
  }
  // Recorded before the attempt, so the status reads as off even if the next step fails; that
  // failure reaches only the caller.
  record_status(false, false, 0, {});
  auto switched = switch_system_proxy_off(port);
  if (!switched) return tl::unexpected(switched.error());
  if (*switched)
    logger->info("system proxy disabled");
  else
    logger->debug("system proxy left as it is: it does not point at 127.0.0.1:{}", port);
  return {};
}

Result<bool> switch_system_proxy_off(std::uint16_t port) {
  return platform::desktop_proxy_settings()->disable_if_pointing_at("127.0.0.1", port);
}

Result<void> relaunch_as_admin() {
  auto exe = process::current_exe();
  if (!exe) return tl::unexpected(exe.error().context("get current_exe"));
  return platform::relaunch_elevated(*exe);
}

}  // namespace orla::singbox
