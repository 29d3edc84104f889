#include "tray/tray.h"

#include <mutex>
#include <utility>

#include "util/log.h"
#include "util/runtime.h"

namespace orla::tray {
namespace {

struct ViewSlot {
  std::mutex mutex;
  std::shared_ptr<TrayView> view;
};

ViewSlot& view_slot() {
  static ViewSlot slot;
  return slot;
}

auto logger() { return log::get("orlanet_lib::tray"); }

}  // namespace

void install_tray_view(std::shared_ptr<TrayView> view) {
  auto& slot = view_slot();
  std::lock_guard lock(slot.mutex);
  slot.view = std::move(view);
}

std::shared_ptr<TrayView> installed_tray_view() {
  auto& slot = view_slot();
  std::lock_guard lock(slot.mutex);
  return slot.view;
}

TrayMenu build_tray_menu() {
  return TRAY_STATE().read([](const TrayState& s) { return tray_menu_model(s); });
}

std::string tray_tooltip() {
  return TRAY_STATE().read([](const TrayState& s) { return tooltip_for(s); });
}

void apply_tray_state(TrayView& view) {
  if (!view.has_icon()) return;
  // Menu and tooltip take the lock one after the other, so they may come from consecutive states.
  if (auto set = view.set_menu(build_tray_menu()); !set) {
    if (set.error().building)
      logger()->warn("托盘菜单构建失败: {}", set.error().text);
    else
      logger()->warn("托盘菜单更新失败: {}", set.error().text);
  }
  (void)view.set_tooltip(tray_tooltip());
}

void apply_tray_state() {
  if (auto view = installed_tray_view()) apply_tray_state(*view);
}

nlohmann::json cmd_update_tray(TrayState state) {
  if (TRAY_STATE().replace_if_changed(std::move(state))) apply_tray_state();
  return nullptr;
}

void on_tray_menu_event(TrayChoiceSink& sink, std::string_view id) {
  if (id == "show") {
    sink.show_main_window();
  } else if (id == "quit") {
    sink.request_exit(0);
  } else if (id != "noop") {
    (void)on_tray_menu_command(sink, id);
  }
}

std::future<void> on_tray_menu_command(TrayChoiceSink& sink, std::string_view id) {
  // The stored state at this moment decides, not the state the clicked menu was built from.
  const auto command = TRAY_STATE().read([id](const TrayState& s) { return tray_command_for(s, id); });
  if (command) {
    if (auto sent = sink.emit_tray_command(command->to_json()); !sent)
      logger()->warn("托盘命令发送失败: {}", sent.error());
  }
  return runtime::spawn([] { apply_tray_state(); });
}

}  // namespace orla::tray
