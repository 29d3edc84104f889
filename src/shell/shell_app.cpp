#include "shell/shell_app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <orla/build_settings.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "app/shutdown.h"
#include "lkgc/crypto.h"
#include "platform/graphics_stack.h"
#include "shell/asset_server.h"
#include "shell/command_access.h"
#include "shell/embedded_assets.h"
#include "shell/navigation_policy.h"
#include "shell/open_target.h"
#include "singbox/core_api.h"
#include "util/files.h"
#include "util/json_value.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/timers.h"

namespace orla::shell {
namespace {

using json = nlohmann::json;

constexpr char kScheme[] = "orla";
constexpr char kHost[] = "localhost";
constexpr char kStartPage[] = "orla://localhost/index.html";
// The address the page's bridge posts its calls to, on the program's own scheme and host.
constexpr char kBridgePath[] = "/__bridge";
constexpr std::string_view kSecretPlaceholder = "@ORLA_BRIDGE_SECRET@";
constexpr std::string_view kCoreSecretPlaceholder = "@ORLA_CORE_SECRET@";
// The event that hands the page an Escape the web view would have given to a frame of another site. The page
// listens to it only while it has an open layer and the keyboard is inside such a frame.
constexpr std::string_view kEscapeEvent = "escape-pressed";

std::shared_ptr<spdlog::logger> logger() { return log::get("orlanet_lib::shell"); }

std::string random_secret() {
  unsigned char bytes[32];
  lkgc::crypto::random_bytes(bytes, sizeof bytes);
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The bridge script with this launch's two secrets (both hexadecimal text, safe inside a script's string):
// the bridge's own and the core control API's, which the page sends to the core itself.
std::string bridge_script(const std::string& secret, const std::string& core_secret) {
  std::string script(bridge_script_template());
  for (const auto& [placeholder, value] :
       {std::pair{kSecretPlaceholder, &secret}, std::pair{kCoreSecretPlaceholder, &core_secret}}) {
    const std::size_t at = script.find(placeholder);
    if (at == std::string::npos) throw std::runtime_error(fmt::format("the bridge script has no {}", placeholder));
    script.replace(at, placeholder.size(), *value);
  }
  return script;
}

// The bridge answers with one JSON text: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string envelope(const app::Answer& answer) {
  return std::string(answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + answer.json + "}";
}

// Hidden pages get their timers aligned to whole seconds by default; the interface's periodic work (watchdog,
// line tests, token renewal) must keep its period while the window sits in the tray.
void disable_hidden_page_timer_throttling(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  if (!found) logger()->warn("WebKit has no HiddenPageDOMTimerThrottling feature; hidden timers may be throttled");
}

// Accelerated compositing on a software rasteriser repaints the whole window for every change and compiles
// shaders before the first frame: there the page is drawn without it. Decided once per process.
void apply_compositing_choice(WebKitSettings* settings) {
  static const platform::CompositingChoice choice = [] {
    platform::CompositingChoice made = platform::choose_compositing_here();
    logger()->info("accelerated compositing {}: {}",
                   made.compositing == platform::Compositing::kOff ? "off" : "as WebKit decides", made.reason);
    return made;
  }();
  if (choice.compositing == platform::Compositing::kOff) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// Holds one bridge call's pending request and answers it exactly once, as the response's body; a call dropped
// unanswered is answered with an error rather than leaving the page's promise pending forever. Lives and dies
// on the main thread.
class ShellApp::Responder {
 public:
  explicit Responder(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~Responder() { answer(app::Answer::failure_text("the command ended without an answer")); }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void answer(const app::Answer& answer) {
    if (request_ == nullptr) return;
    auto* body = new std::string(envelope(answer));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request_);
    request_ = nullptr;
  }

 private:
  WebKitURISchemeRequest* request_;
};

ShellApp::ShellApp(ShellOptions options, const app::AppContext& context)
    : options_(options), app_context_(context), secret_(random_secret()), dispatcher_(*this) {}

ShellApp::~ShellApp() {
  if (reload_timer_ != 0) g_source_remove(reload_timer_);
  tray::process_tray().install_view(nullptr);
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
  if (app_ != nullptr) g_object_unref(app_);
}

int ShellApp::run(const char* argv0) {
  // This process runs no script. Should anything start its JavaScriptCore after all, without a JIT it keeps
  // about 1.7 MiB less resident; the page's web process is another process and keeps its own JIT.
  jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
  // Building the application: the toolkit on its display, the application object, and its registration on
  // the session bus (where a second start finds the first). Without them nothing can be shown.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail_to_build(fmt::format("cannot open display: {}", display != nullptr ? display : ""));
  }
  app_ = gtk_application_new(ORLA_IDENTIFIER, G_APPLICATION_DEFAULT_FLAGS);
  if (app_ == nullptr) return fail_to_build("the application identifier is not valid");
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    const std::string reason = error != nullptr ? error->message : "registration failed";
    g_clear_error(&error);
    return fail_to_build(reason);
  }
  // Runs in the first instance at start and again whenever a second instance starts (it hands over here).
  g_signal_connect(app_, "activate",
                   G_CALLBACK(+[](GtkApplication*, gpointer self) { static_cast<ShellApp*>(self)->activate(); }), this);
  // A polite stop from the session takes the same exit path as the interface's "cmd_exit_app".
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer self) -> gboolean {
          static_cast<ShellApp*>(self)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  // The command line is not read: GApplication sees the program name only.
  char* args[] = {const_cast<char*>(argv0), nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, args);
  // A second start never activates here: it handed over to the running instance.
  if (window_ == nullptr) return status;

  logger()->info("exit requested (code {}); stopping the core", exit_code_);
  runtime::begin_exit();
  app::stop_core_on_exit();

  if (restart_) {
    start_again(argv0);
    return 1;
  }
  return status != 0 ? status : exit_code_;
}

int ShellApp::fail_to_build(const std::string& reason) {
  log::get("orlanet_lib")->error("启动 orlaNet 失败: {}", reason);
  return kBuildFailureStatus;
}

void ShellApp::start_again(const char* argv0) {
  gtk_widget_destroy(window_);
  window_ = nullptr;
  // Give up the single-instance name before the new program image asks for it, and let no descriptor of
  // this one (the display, the web processes' sockets) live on into the next.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (GDir* fds = g_dir_open("/proc/self/fd", 0, nullptr)) {
    while (const char* name = g_dir_read_name(fds)) {
      const int fd = std::atoi(name);
      if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    g_dir_close(fds);
  }
  execl("/proc/self/exe", argv0, static_cast<char*>(nullptr));
  logger()->error("restart failed: {}", g_strerror(errno));
}

void ShellApp::activate() {
  if (window_ != nullptr) {
    focus_main_window_on_second_instance();
    return;
  }

  const std::string app_data_dir = std::string(g_get_user_data_dir()) + "/" ORLA_IDENTIFIER;
  const std::string app_cache_dir = std::string(g_get_user_cache_dir()) + "/" ORLA_IDENTIFIER;
  const std::string data_dir = app_data_dir + "/webview";
  const std::string cache_dir = app_cache_dir + "/webview";
  // The web view keeps the interface's local storage (the subscription link with its token, the e-mail) and
  // its caches there. WebKit makes its files after the umask: the folders are private before it starts, and
  // what an earlier run left wider is narrowed.
  for (const std::string& dir : {data_dir, cache_dir}) (void)files::create_private_folders(dir);
  for (const std::string& dir : {app_data_dir, app_cache_dir}) {
    if (const auto ec = files::tighten_private_tree(dir)) logger()->warn("{} 权限收紧失败: {}", dir, ec.message());
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // The bridge's calls come as requests on the program's own scheme (see on_scheme_request): a script message
  // handler would start a JavaScript engine in this process only to read each message.
  content_ = webkit_user_content_manager_new();
  // The bridge goes into the top frame of the program's own pages only; frames never get it.
  const char* const own_pages[] = {"orla://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge_script(secret_, singbox::core_api_secret()).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  view_policy_ = std::make_unique<WebViewPolicy>(content_, cache_dir + "/content-rules", [this] {
    if (start_page_pending_) load_start_page();
  });

  create_window();
  tray_ = install_tray_indicator(tray::process_tray(), *this, app_context_.default_window_icon);
}

void ShellApp::create_window() {
  window_ = gtk_application_window_new(app_);
  GtkWindow* window = GTK_WINDOW(window_);
  const app::WindowConfig& config = *app_context_.window(kMainWindowLabel);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(config.min_width);
  geometry.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_position(window, config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  const app::Icon& icon = app_context_.default_window_icon;
  // The pixels belong to the program's data: the pixbuf borrows them.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                               static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);

  // Under automation the driver asks for the web view ("create-web-view") once it has connected.
  if (!options_.automation) create_web_view();
  gtk_widget_show_all(window_);
  gtk_window_present(window);
}

WebKitWebView* ShellApp::create_web_view() {
  if (view_ != nullptr) return nullptr;
  WebKitSettings* settings = webkit_settings_new();
  WebViewPolicy::configure(settings);
  disable_hidden_page_timer_throttling(settings);
  apply_compositing_choice(settings);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // A new document has new callbacks: subscriptions of the previous one must not reach it.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellApp*>(self)->subscriptions_.clear();
                   }),
                   this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<ShellApp*>(self)->on_web_process_terminated(reason);
                   }),
                   this);
  view_policy_->attach(view_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  if (view_policy_->settled()) {
    load_start_page();
  } else {
    start_page_pending_ = true;
  }
  return view_;
}

// The page's web process ended without being asked to: the window would keep its last frame and ignore
// input. The page is loaded again (it finds the running core as at start-up: the connection lives in this
// process and is not touched); a page that keeps crashing is left to the user.
void ShellApp::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const auto pause = page_recovery_.on_page_ended(PageRecovery::Clock::now());
  if (!pause) {
    logger()->error("the page's web process {} again; asking the user before loading it again", why);
    ask_to_reload();
    return;
  }
  logger()->warn("the page's web process {}; loading the page again in {} ms", why, pause->count());
  if (reload_timer_ != 0) g_source_remove(reload_timer_);
  reload_timer_ = g_timeout_add(
      static_cast<guint>(pause->count()),
      +[](gpointer self) -> gboolean {
        auto* app = static_cast<ShellApp*>(self);
        app->reload_timer_ = 0;
        app->reload_page();
        return G_SOURCE_REMOVE;
      },
      this);
}

void ShellApp::reload_page() {
  if (view_ == nullptr) return;
  // Only the program's own page comes back: a crash must not turn into a load of something else.
  if (showing_own_page()) {
    webkit_web_view_reload(view_);
  } else {
    webkit_web_view_load_uri(view_, kStartPage);
  }
}

// A plain message of the window itself (the page cannot show one): the page stopped; the button loads it again.
void ShellApp::ask_to_reload() {
  if (reload_dialog_ != nullptr) return;
  reload_dialog_ = gtk_message_dialog_new(
      GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
      "界面意外停止，自动重新加载未能恢复。\nThe window's page stopped unexpectedly "
      "and reloading it did not help.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(reload_dialog_), "%s",
                                           "连接不受影响。 Your connection is not affected.");
  gtk_dialog_add_button(GTK_DIALOG(reload_dialog_), "重新加载 / Reload", GTK_RESPONSE_ACCEPT);
  g_signal_connect(reload_dialog_, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer self) {
                     auto* app = static_cast<ShellApp*>(self);
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     app->reload_dialog_ = nullptr;
                     app->page_recovery_.on_user_reload();
                     logger()->info("reloading the page at the user's request");
                     app->reload_page();
                   }),
                   this);
  gtk_widget_show_all(reload_dialog_);
}

void ShellApp::load_start_page() {
  start_page_pending_ = false;
  // A driver that asked for the view may have loaded a page of its own meanwhile.
  if (webkit_web_view_get_uri(view_) == nullptr) webkit_web_view_load_uri(view_, kStartPage);
}

bool ShellApp::showing_own_page() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && is_own_page(uri);
}

void ShellApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr || g_strcmp0(g_uri_get_host(uri), kHost) != 0) {
    if (uri != nullptr) g_uri_unref(uri);
    finish_with_error(request, "unknown host");
    return;
  }
  if (g_strcmp0(g_uri_get_path(uri), kBridgePath) == 0) {
    g_uri_unref(uri);
    static_cast<ShellApp*>(self)->on_bridge_request(request);
    return;
  }
  auto served = serve_asset(embedded_assets(), g_uri_get_path(uri), bridge_script_hash());
  g_uri_unref(uri);
  if (!served) {
    logger()->error("cannot serve {}: {}", webkit_uri_scheme_request_get_uri(request), served.error());
    finish_with_error(request, served.error());
    return;
  }

  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string mime_type(served->mime_type);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
  if (!served->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The whole body of a bridge call: WebKit hands it over in memory; a call without one (or another method than
// POST) reads as empty and is refused below like any message without the secret.
std::string ShellApp::bridge_request_body(WebKitURISchemeRequest* request) {
  std::string text;
  if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") != 0) return text;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) return text;
  char chunk[16384];
  for (;;) {
    const gssize got = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  g_object_unref(body);
  return text;
}

void ShellApp::on_bridge_request(WebKitURISchemeRequest* request) {
  // A task's copy of the pending request may be the last one released, on a worker thread: it is then
  // answered and released on the main thread instead.
  std::shared_ptr<Responder> responder(new Responder(request), [](Responder* r) {
    if (g_main_context_is_owner(g_main_context_default())) {
      delete r;
    } else {
      g_idle_add(
          +[](gpointer p) -> gboolean {
            delete static_cast<Responder*>(p);
            return G_SOURCE_REMOVE;
          },
          r);
    }
  });
  const Respond respond = [responder](const app::Answer& answer) { responder->answer(answer); };

  json body;
  if (const std::string text = bridge_request_body(request); !text.empty()) {
    // Bounded before anything walks the message: a value nested a hundred thousand levels deep would
    // exhaust the stack of the first copy.
    auto parsed = orla::json::parse_bounded(text, app::kMaxCallDepth);
    if (!parsed && parsed.error() == orla::json::kDepthError) {
      respond(app::Answer::failure_text(
          fmt::format("the command message nests deeper than {} levels", app::kMaxCallDepth)));
      return;
    }
    if (parsed) body = std::move(*parsed);
  }
  std::string name;
  bool authentic = false;
  if (body.is_object()) {
    if (auto it = body.find("cmd"); it != body.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = body.find("secret"); it != body.end() && it->is_string()) {
      const auto& secret = it->get_ref<const std::string&>();
      authentic = secret.size() == secret_.size() && CRYPTO_memcmp(secret.data(), secret_.data(), secret.size()) == 0;
    }
  }
  // Only the top frame of the program's own page knows the secret: messages from frames (site pages), from
  // a page of another origin, or forged ones run nothing.
  if (!authentic || !showing_own_page() || name.empty()) {
    logger()->warn("refused a bridge message from outside the application's page");
    respond(app::Answer::failure_text(not_allowed_text(name)));
    return;
  }

  std::variant<json, app::BytesPayload> payload = json::object();
  if (auto it = body.find("bytes"); it != body.end() && it->is_string()) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(it->get_ref<const std::string&>().c_str(), &size);
    payload = app::BytesPayload{std::string(reinterpret_cast<const char*>(bytes), size)};
    g_free(bytes);
  } else if (auto args = body.find("args"); args != body.end()) {
    payload = std::move(*args);
  }
  run_command(name, std::move(payload), respond);
}

void ShellApp::run_command(const std::string& name, std::variant<json, app::BytesPayload> payload,
                           const Respond& respond) {
  // The shell's own modules are granted by its access list first; the table then runs them as any command.
  if (is_plugin_command(name)) {
    if (auto refusal = plugin_access_refusal(name, kMainWindowLabel, showing_own_page())) {
      respond(app::Answer::failure_text(*refusal));
      return;
    }
  }
  app::Call call{name, std::move(payload), std::string(kMainWindowLabel), respond};
  if (!dispatcher_.invoke(std::move(call))) respond(app::Answer::failure_text(app::Dispatcher::not_found_text(name)));
}

bool ShellApp::has_page() const { return true; }

std::int64_t ShellApp::listen(const std::string& event, std::int64_t callback) {
  const std::int64_t id = next_event_id_++;
  subscriptions_[id] = Subscription{event, callback};
  return id;
}

void ShellApp::unlisten(std::int64_t subscription) { subscriptions_.erase(subscription); }

void ShellApp::send_to_channel(std::int64_t channel, const json& payload) { deliver(json::array({channel}), payload); }

void ShellApp::restart() {
  restart_ = true;
  request_exit(0);
}

void ShellApp::open_externally(const std::string& target, std::function<void(std::optional<std::string>)> done) {
  if (!may_open_externally(target)) {
    done(fmt::format("not allowed to open {}", target));
    return;
  }
  launch_default_handler(target, std::move(done));
}

// A second start of the program handed over to this one: bring the window forward, as the tray's "show" does.
void ShellApp::focus_main_window_on_second_instance() { show_main_window(); }

void ShellApp::show_main_window() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

tl::expected<void, std::string> ShellApp::hide_window(const std::string& window_label) {
  if (window_label != kMainWindowLabel || window_ == nullptr) {
    return tl::unexpected(fmt::format("window not found: {}", window_label));
  }
  gtk_widget_hide(window_);
  return {};
}

void ShellApp::request_exit(int code) {
  exit_code_ = code;
  // The core stop runs once the loop has ended (see run), before the process exits.
  if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
}

void ShellApp::emit(std::string_view event, const json& payload) {
  if (!showing_own_page()) return;
  json callbacks = json::array();
  for (const auto& [id, subscription] : subscriptions_) {
    if (subscription.event == event) callbacks.push_back(subscription.callback);
  }
  if (callbacks.empty()) return;
  deliver(callbacks, payload);
}

bool ShellApp::listened_to(std::string_view event) const {
  return showing_own_page() && std::any_of(subscriptions_.begin(), subscriptions_.end(),
                                           [&](const auto& entry) { return entry.second.event == event; });
}

void ShellApp::deliver(const json& callbacks, const json& payload) {
  if (view_ == nullptr || !showing_own_page()) return;
  const std::string script = "window.__orla_ipc&&window.__orla_ipc.deliver(" + callbacks.dump() + "," +
                             payload.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void ShellApp::post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          logger()->error("main-thread work failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void ShellApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, ORLA_PRODUCT_NAME);
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(ORLA_VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* ShellApp::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<ShellApp*>(self)->create_web_view();
}

gboolean ShellApp::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  // A key pressed inside a frame of another site is dispatched into that frame, never to the page. While the
  // page asks for Escape, it gets it before the frame does, to close its topmost layer; otherwise the web view
  // handles the key as usual.
  auto* shell = static_cast<ShellApp*>(self);
  if (event->keyval != GDK_KEY_Escape || !shell->listened_to(kEscapeEvent)) return FALSE;
  shell->emit(kEscapeEvent, nullptr);
  return TRUE;
}

gboolean ShellApp::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing the window never ends the program: the interface decides (exit, hide to the tray, or ask).
  static_cast<ShellApp*>(self)->emit("close-requested", nullptr);
  return TRUE;
}

}  // namespace orla::shell
