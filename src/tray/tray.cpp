#include "tray/tray.h"

#include <mutex>
#include <utility>

#include "util/log.h"
#include "util/runtime.h"

namespace orla::tray {
namespace {

auto logger() { return log::get("orlanet_lib::tray"); }

}  // namespace

void Tray::install_view(std::shared_ptr<TrayView> view) {
  std::lock_guard lock(view_mutex_);
  view_ = std::move(view);
}

std::shared_ptr<TrayView> Tray::installed_view() const {
  std::lock_guard lock(view_mutex_);
  return view_;
}

TrayMenu Tray::build_menu() const {
  return store_.read([](const TrayState& s) { return tray_menu_model(s); });
}

std::string Tray::tooltip() const {
  return store_.read([](const TrayState& s) { return tooltip_for(s); });
}

void Tray::apply(TrayView& view) const {
  if (!view.has_icon()) return;
  // Menu and tooltip take the lock one after the other, so they may come from consecutive states.
  if (auto set = view.set_menu(build_menu()); !set) {
    if (set.error().kind() == MenuErrorKind::Building)
      logger()->warn("托盘菜单构建失败: {}", set.error().chain());
    else
      logger()->warn("托盘菜单更新失败: {}", set.error().chain());
  }
  (void)view.set_tooltip(tooltip());
}

void Tray::apply() const {
  if (auto view = installed_view()) apply(*view);
}

nlohmann::json Tray::cmd_update_tray(TrayState state) {
  if (store_.replace_if_changed(std::move(state))) apply();
  return nullptr;
}

void Tray::on_menu_event(TrayChoiceSink& sink, std::string_view id) {
  if (id == "show") {
    sink.show_main_window();
  } else if (id == "quit") {
    sink.request_exit(0);
  } else if (id != "noop") {
    (void)on_menu_command(sink, id);
  }
}

std::future<void> Tray::on_menu_command(TrayChoiceSink& sink, std::string_view id) {
  // The stored state at this moment decides, not the state the clicked menu was built from.
  const auto command = store_.read([id](const TrayState& s) { return tray_command_for(s, id); });
  if (command) {
    if (auto sent = sink.emit_tray_command(command->to_json()); !sent)
      logger()->warn("托盘命令发送失败: {}", sent.error().chain());
  }
  return runtime::spawn([this] { apply(); });
}

Tray& process_tray() {
  // Never destroyed: a re-apply still queued on the runtime when the program exits must not find it gone.
  static Tray* const tray = new Tray();
  return *tray;
}

}  // namespace orla::tray
