#include "shell/web_view_policy.h"

#include <memory>

#include "shell/navigation_policy.h"
#include "shell/open_target.h"
#include "util/log.h"

namespace orla::shell {
namespace {

constexpr char kTopLevelRuleId[] = "top-level";

#ifdef NDEBUG
constexpr gboolean kDeveloperExtras = FALSE;
#else
constexpr gboolean kDeveloperExtras = TRUE;
#endif

std::shared_ptr<spdlog::logger> logger() { return log::get("orlanet_lib::shell"); }

// An address the page asked for that leaves the program: the desktop opens it, by the rules of
// "plugin:shell|open" (the caller has checked them).
void open_outside(const std::string& uri) {
  const std::string shown = loggable_uri(uri);
  logger()->info("handing {} to the desktop", shown);
  launch_default_handler(uri, [shown](std::optional<std::string> error) {
    if (error) logger()->warn("cannot open {}: {}", shown, *error);
  });
}

// Drags that start inside the page (a selection moved into a field) are WebKit's; those of other
// applications (files, links from a browser) are refused before WebKit sees them.
bool from_another_application(GdkDragContext* context) { return gtk_drag_get_source_widget(context) == nullptr; }

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!from_another_application(context)) return FALSE;
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!from_another_application(context)) return FALSE;
  logger()->debug("refused a drop from another application");
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// WebKit saw no motion of a refused drag, so it must not see its end either.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (from_another_application(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData*, guint, guint,
                           gpointer) {
  if (from_another_application(context)) g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace

void launch_default_handler(const std::string& uri, LaunchDone done) {
  // The desktop's default handler for the address, started directly: the address never passes a shell.
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<LaunchDone> done(static_cast<LaunchDone*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*done)(std::nullopt);
        } else {
          std::string message = error->message;
          g_error_free(error);
          (*done)(std::move(message));
        }
      },
      new LaunchDone(std::move(done)));
}

WebViewPolicy::WebViewPolicy(WebKitUserContentManager* content, const std::string& rules_folder,
                             std::function<void()> settled)
    : content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))),
      store_(webkit_user_content_filter_store_new(rules_folder.c_str())),
      cancellable_(g_cancellable_new()),
      on_settled_(std::move(settled)) {
  const std::string rules = top_level_content_rules();
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store_, kTopLevelRuleId, source, cancellable_, on_rule_saved, this);
  g_bytes_unref(source);
}

WebViewPolicy::~WebViewPolicy() {
  // A save still running reports the cancellation without touching this object.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_object_unref(store_);
  g_object_unref(content_);
}

void WebViewPolicy::on_rule_saved(GObject* store, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (filter == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  auto* policy = static_cast<WebViewPolicy*>(self);
  if (filter == nullptr) {
    // Without the rule the top level cannot be told from a frame: https pages stay out of the view entirely.
    logger()->error("cannot make the window's top-level content rule: {}; https pages are refused, frames too",
                    error->message);
    g_error_free(error);
  } else {
    webkit_user_content_manager_add_filter(policy->content_, filter);
    webkit_user_content_filter_unref(filter);
    policy->top_level_held_ = true;
  }
  policy->settled_ = true;
  if (policy->on_settled_) policy->on_settled_();
}

void WebViewPolicy::configure(WebKitSettings* settings) {
  g_object_set(settings, "enable-developer-extras", kDeveloperExtras, "javascript-can-open-windows-automatically",
               FALSE, nullptr);
}

void WebViewPolicy::attach(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
}

void WebViewPolicy::decide_navigation(WebKitPolicyDecision* decision, const std::string& uri) const {
  switch (navigation_for(uri)) {
    case Navigation::Load:
      webkit_policy_decision_use(decision);
      return;
    case Navigation::LoadInFrameOnly:
      if (top_level_held_) {
        webkit_policy_decision_use(decision);
        return;
      }
      break;
    case Navigation::OpenExternally:
      webkit_policy_decision_ignore(decision);
      open_outside(uri);
      return;
    case Navigation::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  logger()->warn("refused to show {} in the window", loggable_uri(uri));
}

gboolean WebViewPolicy::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer self) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      static_cast<WebViewPolicy*>(self)->decide_navigation(
          decision, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (new_window_opens_externally(uri)) {
        open_outside(uri);
      } else {
        logger()->warn("dropped a request for a new window showing {}", loggable_uri(uri));
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // The last line: whatever got past the rules above, no document from elsewhere replaces the program.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !is_own_page(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

gboolean WebViewPolicy::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError*, gpointer) {
  // The program's own page failing to load gets WebKit's error page.
  if (uri == nullptr || is_own_page(uri)) return FALSE;
  // A top-level load from elsewhere, held by the content rule (or at its response): the program's page stays,
  // and an address the desktop may open goes there instead.
  if (may_open_externally(uri)) {
    open_outside(uri);
  } else {
    logger()->warn("refused to show {} in the window", loggable_uri(uri));
  }
  return TRUE;
}

}  // namespace orla::shell
