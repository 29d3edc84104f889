#pragma once
// The tray icon "main-tray" as an Ayatana application indicator carrying a GTK menu drawn from the back
// end's menu model (tray/tray_menu.h). Choices go back to the tray module, which shows the window, quits, or
// reports them to the interface as "tray-command".
//
// Indicators differ from a classic tray icon in two ways the user sees: there is no tooltip (the tooltip
// text is shown as the indicator's title, which hosts show as its accessible name or next to it), and any
// click opens the menu (the menu's first entry shows the window). Where the desktop has no StatusNotifier
// host, a classic status icon stands in: it has the tooltip, a left click shows the window and a right
// click opens the menu.
#include <memory>
#include <string>
#include <thread>

#include <libayatana-appindicator/app-indicator.h>

#include "app/context.h"
#include "app/dispatch.h"
#include "tray/tray.h"

namespace orla::shell {

class TrayIndicator final : public tray::TrayView {
 public:
  // Makes the indicator of `tray` with the program's icon; call on the main thread (the one running the GTK
  // loop).
  TrayIndicator(tray::Tray& tray, app::ShellHost& host, const app::Icon& icon);
  ~TrayIndicator() override;
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  // TrayView: callable from any thread; the work is carried to the main thread and waited for there.
  bool has_icon() override;
  tl::expected<void, MenuError> set_menu(const tray::TrayMenu& menu) override;
  Result<void> set_tooltip(const std::string& text) override;

  // The stand-in icon when no StatusNotifier host is there (called by the indicator library).
  GtkStatusIcon* make_status_icon();
  void drop_status_icon();

 private:
  class ChoiceSink;
  void set_menu_on_main(const tray::TrayMenu& menu);
  GtkWidget* build_menu(const tray::TrayMenu& entries);

  tray::Tray& tray_;
  app::ShellHost& host_;
  std::unique_ptr<ChoiceSink> sink_;
  GtkStatusIcon* fallback_ = nullptr;  // while no StatusNotifier host is there
  std::string tooltip_;
  std::thread::id main_thread_;  // the thread that made the indicator: GTK's main thread
  AppIndicator* indicator_ = nullptr;
  std::string icon_dir_;
};

// Creates the indicator, installs it as the view of `tray` and applies the stored state (signed out at first:
// show, separator, quit). Call once on the main thread after the window exists.
std::shared_ptr<TrayIndicator> install_tray_indicator(tray::Tray& tray, app::ShellHost& host, const app::Icon& icon);

}  // namespace orla::shell
