#pragma once
// The tray at run time: putting the stored state on the native tray, "cmd_update_tray", and what a menu
// choice does. The native side (an indicator with a GTK menu) lives in the shell and is reached through the
// two small interfaces below, so that this module never includes a toolkit header.
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "tray/tray_menu.h"
#include "tray/tray_state.h"
#include "util/error.h"

namespace orla::tray {

// Why a menu did not reach the icon: its native items could not be made, or the made menu could not be set.
enum class MenuErrorKind { Building, Setting };

// The native tray icon "main-tray". The shell's implementation may be called from any thread and carries
// each call over to the main thread, waiting for its result there.
class TrayView {
 public:
  using MenuError = KindedError<MenuErrorKind>;
  virtual ~TrayView() = default;
  // Whether the icon exists; when it does not, applying does nothing.
  virtual bool has_icon() = 0;
  // Builds the native menu from the model and replaces the icon's whole menu with it.
  virtual tl::expected<void, MenuError> set_menu(const TrayMenu& menu) = 0;
  virtual Result<void> set_tooltip(const std::string& text) = 0;
};

// What a menu choice may ask of the application. Called on the main thread.
class TrayChoiceSink {
 public:
  virtual ~TrayChoiceSink() = default;
  virtual void show_main_window() = 0;
  // Exit with this code; the normal shutdown (core stop included) follows.
  virtual void request_exit(int code) = 0;
  // Emits "tray-command" with the payload to every web view.
  virtual Result<void> emit_tray_command(const nlohmann::json& payload) = 0;
};

// The tray of the program: the last state the page sent and the view it is shown on. May be used from any
// thread.
class Tray {
 public:
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The view that applies go to. The shell installs it when it has made the icon; none: applies do nothing.
  void install_view(std::shared_ptr<TrayView> view);
  [[nodiscard]] std::shared_ptr<TrayView> installed_view() const;

  // The stored state (the default one before the page sent any).
  [[nodiscard]] TrayState snapshot() const { return store_.snapshot(); }

  // The model and the tooltip of the stored state (each takes the lock once, briefly).
  [[nodiscard]] TrayMenu build_menu() const;
  [[nodiscard]] std::string tooltip() const;

  // Puts the stored menu and tooltip on the installed view; failures are logged, never returned.
  void apply() const;
  void apply(TrayView& view) const;

  // "cmd_update_tray" (its argument is decoded by record::Decode<TrayState>, which stores nothing on
  // failure): stores the state when it differs from the stored one and then applies it. Answers null.
  nlohmann::json cmd_update_tray(TrayState state);

  // A choice of the menu, by id: "show", "quit", "noop", or a command for the interface.
  void on_menu_event(TrayChoiceSink& sink, std::string_view id);

  // Maps the id against the stored state, emits the command when there is one, and in every case schedules
  // one re-apply on the runtime, so that the menu shows the stored state again whatever the click did to it.
  // The returned future lets a caller wait for that re-apply (the tray must outlive it); the program drops it.
  std::future<void> on_menu_command(TrayChoiceSink& sink, std::string_view id);

 private:
  TrayStateStore store_;
  mutable std::mutex view_mutex_;
  std::shared_ptr<TrayView> view_;
};

// The process's tray, made on first use and never destroyed. One per process: the program has one tray icon
// ("main-tray"), which the shell that draws it and the command that stores the page's state must share, and a
// re-apply a menu choice scheduled may run after the shell is gone. The command table and the shell take it
// from here and hand it on; tests build their own.
[[nodiscard]] Tray& process_tray();

}  // namespace orla::tray
