#pragma once
// Holds the main window's web view to the program's own pages (the rules: navigation_policy.h). Navigations
// are decided in the view's policy, https addresses at the top level are blocked by a content rule before any
// request leaves, requests for new windows never create a view, and drops from other applications are refused
// before WebKit sees them, so a dropped file is neither opened nor read.
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace orla::shell {

// Hands an address to the desktop's default handler for it; `done` runs on the main thread with the failure
// text, or none once the handler has started.
using LaunchDone = std::function<void(std::optional<std::string> error)>;
void launch_default_handler(const std::string& uri, LaunchDone done);

class WebViewPolicy {
 public:
  // Starts compiling the top-level content rule into `content`, kept under `rules_folder`. `settled` runs on
  // the main thread once the rule is in place, or could not be made (https is then refused everywhere).
  WebViewPolicy(WebKitUserContentManager* content, const std::string& rules_folder, std::function<void()> settled);
  ~WebViewPolicy();
  WebViewPolicy(const WebViewPolicy&) = delete;
  WebViewPolicy& operator=(const WebViewPolicy&) = delete;

  // The view's settings this policy relies on; the web inspector and the developer menu entries exist only in
  // debug builds.
  static void configure(WebKitSettings* settings);

  // Connects the view's navigation, new-window, failed-load and drop signals to the policy.
  void attach(WebKitWebView* view);

  [[nodiscard]] bool settled() const { return settled_; }

 private:
  static void on_rule_saved(GObject* store, GAsyncResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error,
                                 gpointer self);
  void decide_navigation(WebKitPolicyDecision* decision, const std::string& uri) const;

  WebKitUserContentManager* content_;
  WebKitUserContentFilterStore* store_;
  GCancellable* cancellable_;
  std::function<void()> on_settled_;
  bool settled_ = false;
  bool top_level_held_ = false;
};

}  // namespace orla::shell
