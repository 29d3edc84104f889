#include "shell/tray_indicator.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <orla/build_settings.h>

#include "util/log.h"

namespace orla::shell {
namespace {

constexpr const char* kIndicatorId = "main-tray";
constexpr const char* kIconName = "orlanet-tray";
// A tray task waits this long for the main loop; past it (the loop is gone at exit) the call fails.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

// Runs `fn` on the main thread and waits for its result; at once when already there.
template <class F>
auto on_main(app::ShellHost& host, std::thread::id main_thread, F fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  if (std::this_thread::get_id() == main_thread) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  host.post_to_main([task] { (*task)(); });
  if (result.wait_for(kMainThreadWait) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Without a StatusNotifier host (an XEmbed tray, or none) the indicator falls back to a GtkStatusIcon. Ours
// shows a real tooltip, shows the window on a left click and opens the menu on a right click; and, unlike
// the library's own, it does not title its little window with the tooltip, which would give the desktop a
// second top-level window named like the main one.
struct OrlaIndicator {
  AppIndicator parent;
};
struct OrlaIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(OrlaIndicator, orla_indicator, APP_INDICATOR_TYPE)

constexpr const char* kOwnerKey = "orla-tray-indicator";

GtkStatusIcon* make_fallback(AppIndicator* indicator);
void drop_fallback(AppIndicator* indicator, GtkStatusIcon* icon);

void orla_indicator_class_init(OrlaIndicatorClass* klass) {
  APP_INDICATOR_CLASS(klass)->fallback = make_fallback;
  APP_INDICATOR_CLASS(klass)->unfallback = drop_fallback;
}
void orla_indicator_init(OrlaIndicator*) {}

}  // namespace

class TrayIndicator::ChoiceSink final : public tray::TrayChoiceSink {
 public:
  explicit ChoiceSink(app::ShellHost& host) : host_(host) {}
  void show_main_window() override { host_.show_main_window(); }
  void request_exit(int code) override { host_.request_exit(code); }
  Result<void> emit_tray_command(const nlohmann::json& payload) override {
    host_.emit("tray-command", payload);
    return {};
  }

 private:
  app::ShellHost& host_;
};

TrayIndicator::TrayIndicator(tray::Tray& tray, app::ShellHost& host, const app::Icon& icon)
    : tray_(tray), host_(host), sink_(std::make_unique<ChoiceSink>(host)), main_thread_(std::this_thread::get_id()) {
  // The indicator takes its image from a file: the program's icon, written once into a folder of our own.
  icon_dir_ = std::string(g_get_user_runtime_dir()) + "/orlanet-" + std::to_string(::getuid()) + "-tray";
  std::error_code ec;
  std::filesystem::create_directories(icon_dir_, ec);
  std::filesystem::permissions(icon_dir_, std::filesystem::perms::owner_all, ec);
  if (!icon.rgba.empty()) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    const std::string png = icon_dir_ + "/" + kIconName + ".png";
    if (pixbuf != nullptr) {
      gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
      g_object_unref(pixbuf);
    }
  }
  indicator_ = APP_INDICATOR(g_object_new(orla_indicator_get_type(), "id", kIndicatorId, "category",
                                          "ApplicationStatus", "icon-theme-path", icon_dir_.c_str(), nullptr));
  g_object_set_data(G_OBJECT(indicator_), kOwnerKey, this);
  app_indicator_set_icon_full(indicator_, kIconName, ORLA_PRODUCT_NAME);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

TrayIndicator::~TrayIndicator() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

bool TrayIndicator::has_icon() { return indicator_ != nullptr; }

GtkWidget* TrayIndicator::build_menu(const tray::TrayMenu& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case tray::TrayMenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case tray::TrayMenuEntry::Kind::Submenu:
        // Labels are plain text: no mnemonic, so "&" and "_" show as themselves.
        item = gtk_menu_item_new_with_label(e.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(e.entries));
        break;
      case tray::TrayMenuEntry::Kind::Item:
      case tray::TrayMenuEntry::Kind::CheckItem: {
        if (e.kind == tray::TrayMenuEntry::Kind::CheckItem) {
          item = gtk_check_menu_item_new_with_label(e.text.c_str());
          gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), e.radio);
          // Set before the handler is connected, so that drawing the state reports no choice.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        } else {
          item = gtk_menu_item_new_with_label(e.text.c_str());
        }
        gtk_widget_set_sensitive(item, e.enabled);
        g_object_set_data_full(G_OBJECT(item), "orla-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                           const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "orla-id"));
                           auto* tray_view = static_cast<TrayIndicator*>(self);
                           tray_view->tray_.on_menu_event(*tray_view->sink_, id != nullptr ? id : "");
                         }),
                         this);
        break;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return menu;
}

void TrayIndicator::set_menu_on_main(const tray::TrayMenu& menu) {
  GtkWidget* native = build_menu(menu);
  gtk_widget_show_all(native);
  // The indicator takes a reference and drops the previous menu.
  app_indicator_set_menu(indicator_, GTK_MENU(native));
}

tl::expected<void, TrayIndicator::MenuError> TrayIndicator::set_menu(const tray::TrayMenu& menu) {
  auto done = on_main(host_, main_thread_, [this, menu] {
    set_menu_on_main(menu);
    return true;
  });
  if (!done) return fail(tray::MenuErrorKind::Setting, "the main loop did not answer");
  return {};
}

Result<void> TrayIndicator::set_tooltip(const std::string& text) {
  auto done = on_main(host_, main_thread_, [this, text] {
    app_indicator_set_title(indicator_, text.c_str());
    tooltip_ = text;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (fallback_ != nullptr) {
      gtk_status_icon_set_tooltip_text(fallback_, text.c_str());
      // The library titles its fallback icon's window with the title as well ("OrlaNet" while signed out),
      // which would make it a second top-level window named like the main one: keep the icon's own name.
      gtk_status_icon_set_title(fallback_, kIndicatorId);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return true;
  });
  if (!done) return fail("the main loop did not answer");
  return {};
}

namespace {

GtkStatusIcon* make_fallback(AppIndicator* indicator) {
  auto* self = static_cast<TrayIndicator*>(g_object_get_data(G_OBJECT(indicator), kOwnerKey));
  return self != nullptr ? self->make_status_icon() : nullptr;
}

void drop_fallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (auto* self = static_cast<TrayIndicator*>(g_object_get_data(G_OBJECT(indicator), kOwnerKey)))
    self->drop_status_icon();
  else if (icon != nullptr)
    g_object_unref(icon);
}

}  // namespace

// GtkStatusIcon is deprecated in GTK 3, but it is the type the indicator library's fallback hands over.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* TrayIndicator::make_status_icon() {
  const std::string png = icon_dir_ + "/" + kIconName + ".png";
  fallback_ = std::filesystem::exists(png) ? gtk_status_icon_new_from_file(png.c_str())
                                           : gtk_status_icon_new_from_icon_name("network-vpn");
  gtk_status_icon_set_name(fallback_, kIndicatorId);
  gtk_status_icon_set_title(fallback_, kIndicatorId);
  gtk_status_icon_set_tooltip_text(fallback_, tooltip_.c_str());
  g_signal_connect(fallback_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                     static_cast<TrayIndicator*>(self)->host_.show_main_window();
                   }),
                   this);
  g_signal_connect(fallback_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     auto* tray_view = static_cast<TrayIndicator*>(self);
                     if (GtkMenu* menu = app_indicator_get_menu(tray_view->indicator_))
                       gtk_menu_popup_at_pointer(menu, nullptr);
                   }),
                   this);
  return fallback_;
}

void TrayIndicator::drop_status_icon() {
  if (fallback_ == nullptr) return;
  gtk_status_icon_set_visible(fallback_, FALSE);
  g_object_unref(fallback_);
  fallback_ = nullptr;
}
G_GNUC_END_IGNORE_DEPRECATIONS

std::shared_ptr<TrayIndicator> install_tray_indicator(tray::Tray& tray, app::ShellHost& host, const app::Icon& icon) {
  auto indicator = std::make_shared<TrayIndicator>(tray, host, icon);
  tray.install_view(indicator);
  tray.apply();
  return indicator;
}

}  // namespace orla::shell
