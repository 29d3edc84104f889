#pragma once
// The desktop shell: a GtkApplication with the one window "main", whose web view shows the embedded interface
// and carries the command bridge. The only code of the program that includes GTK or WebKit lives in this
// folder; the back end reaches the window only through orla::app::ShellHost.
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/context.h"
#include "app/dispatch.h"
#include "shell/page_recovery.h"
#include "shell/tray_indicator.h"
#include "shell/web_view_policy.h"
#include "util/error.h"

namespace orla::shell {

struct ShellOptions {
  // Lets WebKitWebDriver drive the window: the web view is made when the driver asks for it.
  bool automation = false;
};

class ShellApp final : public app::ShellHost {
 public:
  // The context describes the window and the default icon; it must outlive the shell.
  ShellApp(ShellOptions options, const app::AppContext& context);
  ~ShellApp() override;
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // Runs the application until it is asked to exit, stops the core, and returns the exit code. A second
  // start hands over to the running instance, which brings its window forward, and returns 0. When the
  // application cannot be built (no display, say), logs "启动 orlaNet 失败" with the reason and returns
  // kBuildFailureStatus.
  int run(const char* argv0);
  static constexpr int kBuildFailureStatus = 101;

  // ShellHost
  void show_main_window() override;
  tl::expected<void, std::string> hide_window(const std::string& window_label) override;
  void request_exit(int code) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void post_to_main(std::function<void()> fn) override;
  [[nodiscard]] bool has_page() const override;
  std::int64_t listen(const std::string& event, std::int64_t callback) override;
  void unlisten(std::int64_t subscription) override;
  void send_to_channel(std::int64_t channel, const nlohmann::json& payload) override;
  void restart() override;
  void open_externally(const std::string& target, std::function<void(std::optional<std::string>)> done) override;

 private:
  class Responder;
  using Respond = std::function<void(app::Answer)>;

  void activate();
  int fail_to_build(const std::string& reason);
  // Ends this program image and starts the program again in the same process (after the core stop).
  void start_again(const char* argv0);
  void focus_main_window_on_second_instance();
  void create_window();
  WebKitWebView* create_web_view();
  // Loads the interface once the view's policy is in place.
  void load_start_page();
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  void reload_page();
  void ask_to_reload();
  void on_bridge_request(WebKitURISchemeRequest* request);
  static std::string bridge_request_body(WebKitURISchemeRequest* request);
  void run_command(const std::string& name, std::variant<nlohmann::json, app::BytesPayload> payload,
                   const Respond& respond);
  // Hands a payload to the page's callbacks (event subscriptions and progress channels).
  void deliver(const nlohmann::json& callbacks, const nlohmann::json& payload);
  [[nodiscard]] bool showing_own_page() const;
  // True when the page shown is the program's own and holds a subscription to `event`.
  [[nodiscard]] bool listened_to(std::string_view event) const;

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);

  ShellOptions options_;
  const app::AppContext& app_context_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<WebViewPolicy> view_policy_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool start_page_pending_ = false;
  PageRecovery page_recovery_;
  guint reload_timer_ = 0;
  GtkWidget* reload_dialog_ = nullptr;
  std::string secret_;
  app::Dispatcher dispatcher_;

  // Event subscriptions of the page: event id -> (event name, the page's callback id).
  struct Subscription {
    std::string event;
    std::int64_t callback = 0;
  };
  std::map<std::int64_t, Subscription> subscriptions_;
  std::int64_t next_event_id_ = 1;

  int exit_code_ = 0;
  bool restart_ = false;
  // The tray icon "main-tray", made with the window.
  std::shared_ptr<TrayIndicator> tray_;
};

}  // namespace orla::shell
