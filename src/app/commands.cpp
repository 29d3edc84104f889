// The command table. Each row: name, how it runs, its arguments in decoding order, its error form, its body.
// Bodies that live in other modules are called from here.
#include <unistd.h>

#include <charconv>
#include <initializer_list>
#include <optional>

#include "api/account.h"
#include "api/client.h"
#include "api/client_config.h"
#include "api/refresh_cache.h"
#include "api/state.h"
#include "app/command_table.h"
#include "app/records.h"
#include "app/shutdown.h"
#include "connectflow/smart_connect.h"
#include "n3/revision.h"
#include "n3/upload.h"
#include "secrets/lkgc_commands.h"
#include "secrets/secrets.h"
#include "singbox/core.h"
#include "singbox/core_api.h"
#include "singbox/diagnostics.h"
#include "singbox/log_ring.h"
#include "singbox/select.h"
#include "singbox/system_proxy.h"
#include "telemetry/upload.h"
#include "tray/tray.h"
#include "update/updater.h"
#include "util/settings.h"

namespace orla::app {
namespace {

using enum ArgKind;
using json = nlohmann::json;

// The value stored in the std::any must be exactly the type the body asks for:
// `record<ConnectArgs>` uses any_cast, which does no conversion and throws on any other type. The
// reader's error text is passed on unchanged.
ArgSpec connect_args() {
  return {"args", Record, [](const json& v) -> tl::expected<std::any, std::string> {
            auto r = read_connect_args(v);
            if (!r) return tl::unexpected(r.error());
            return std::any(std::move(*r));
          }};
}

// Uses the same key as connect_args but stores a different record type, so the two specs cannot be
// swapped between rows: the cast in the body would throw.
ArgSpec smart_connect_args() {
  return {"args", Record, [](const json& v) -> tl::expected<std::any, std::string> {
            auto r = read_smart_connect_args(v);
            if (!r) return tl::unexpected(r.error());
            return std::any(std::move(*r));
          }};
}

// The reader belongs to the tray module, so the accepted shape of the state is defined there. The
// body reads the result back as tray::TrayState.
ArgSpec tray_state_arg() {
  return {"state", Record, [](const json& v) -> tl::expected<std::any, std::string> {
            auto r = tray::tray_state_reader().read_json(v);
            if (!r) return tl::unexpected(r.error());
            return std::any(std::move(*r));
          }};
}

// The success of a command that has nothing to report: the JSON value null, not an empty text.
Answer null_answer() { return Answer::success(json(nullptr)); }

// A progress channel as the page names it: its callback id, as a number or as "__CHANNEL__:<id>".
std::optional<std::int64_t> channel_id(const json& value) {
  // Holds for signed and unsigned integers, but not for a number written with a fraction: 7 is an
  // id, 7.0 falls through to none.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t id = 0;
    if (text.starts_with(kPrefix)) {
      const char* begin = text.data() + kPrefix.size();
      const char* end = text.data() + text.size();
      // from_chars skips no spaces and stops at the first character that is not a digit, so both
      // checks are needed: "__CHANNEL__:42" gives 42, "__CHANNEL__:42x" fails on `next`, and a
      // bare "__CHANNEL__:" or a number too big for 64 bits fails on `ec`.
      auto [next, ec] = std::from_chars(begin, end, id);
      if (ec == std::errc() && next == end) return id;
    }
  }
  return std::nullopt;
}

// The updater's own argument object: the given keys whose values are not null.
json updater_args(const Args& a, std::initializer_list<std::string_view> keys) {
  // Starts as an object so that the updater gets {} and not null when every key is left out.
  json out = json::object();
  for (const auto key : keys) {
    // Each key has to be declared with kind Value in the row, otherwise the lookup or the cast
    // throws. An absent key reads as null and is dropped like an explicit one: a timeout of 30
    // with null headers gives {"timeout":30}.
    if (const json& v = a.value(key); !v.is_null()) out[std::string(key)] = v;
  }
  return out;
}

// The command boundary: a failure answers its user text, the outermost message of its chain.
Answer failure(const Error& error) { return Answer::failure_text(error.message()); }

Answer answer_of(const Result<json>& result) { return result ? Answer::success(*result) : failure(result.error()); }

Answer answer_of(const Result<void>& result) { return result ? null_answer() : failure(result.error()); }

// An account row's answer: its error in the row's error form.
Answer answer_of(const api::AccountCommand& row, const api::CommandOutcome& outcome) {
  // The outcome goes in as JSON text already written. Answer::success takes a JSON value, so
  // passing this text through it would encode it a second time, as a quoted string.
  if (outcome) return Answer{.ok = true, .json = *outcome};
  return Answer{.ok = false, .json = api::account_error_value(row, outcome.error())};
}

// A row of the account command frame: its arguments, error form and body come from the frame's table.
// `api_state`: the client the row's request goes through; `renewals`: the cache the renewal row runs in.
Command account_row(api::ApiState& api_state, api::RefreshCache& renewals, std::string_view name) {
  // The deferred body and its callback keep a reference to this entry, so the frame's table must
  // hold it in place for as long as the command table is in use.
  const api::AccountCommand& row = api::account_command(name);
  std::vector<ArgSpec> args;
  // The kind chosen here decides which type the dispatcher stores, and the body below must read it
  // with the matching accessor: `optional_text` for OptionalText, `text` for Text. Changing one
  // without the other makes the cast throw.
  for (const auto& arg : row.args) args.push_back({arg.key, arg.optional ? OptionalText : Text});
  const ErrorForm errors = row.errors == api::AccountErrorForm::Object ? ErrorForm::Object : ErrorForm::Text;
  // Deferred: a renewal waits for the one before it without holding a pool thread.
  return {.name = row.name,
          .runs = Runs::Task,
          .args = std::move(args),
          .errors = errors,
          .body = nullptr,
          .deferred = [&row, &api_state, &renewals](const Args& a, CommandContext&, const Responder& respond) {
            // The frame takes each argument as an optional string. A required one is wrapped and
            // so always holds a value; an optional one is none when the page sent null or left the
            // key out.
            api::AccountArgs values;
            for (const auto& arg : row.args) {
              values.emplace(arg.key, arg.optional ? a.optional_text(arg.key) : std::optional(a.text(arg.key)));
            }
            // The outcome may arrive after this body has returned, for instance when a renewal had
            // to wait. The callback therefore holds its own copy of the responder and uses neither
            // `a` nor `values`.
            api::run_account_command(
                api_state, renewals, row, values,
                [&row, respond](const api::CommandOutcome& outcome) { respond(answer_of(row, outcome)); });
          }};
}

}  // namespace

// The rows capture these objects by reference, so all five must outlive the returned table and any
// call still running through it. Tests can pass their own objects here in place of the
// process-wide ones.
std::vector<Command> build_command_table(singbox::Core& core, api::ApiState& api_state, api::RefreshCache& renewals,
                                         tray::Tray& tray, secrets::SecretsCache& secrets_cache) {
  // The specs shared by several rows; each row gets a copy, so a change here alters the argument
  // in every row that lists it.
  const ArgSpec api_base{"apiBase", Text};
  const ArgSpec access_token{"accessToken", Text};
  // Plain rows are written by position: name, how it runs, arguments, error form, body. Rows that
  // set `deferred` or `page_only` name their members. The vector copies its rows from the braces,
  // so whatever a body captures has to be copyable.
  return {
      account_row(api_state, renewals, "cmd_login"),
      account_row(api_state, renewals, "cmd_register"),
      account_row(api_state, renewals, "cmd_verify_code"),
      account_row(api_state, renewals, "cmd_resend_verification"),
      account_row(api_state, renewals, "cmd_request_password_reset"),
      account_row(api_state, renewals, "cmd_refresh"),
      account_row(api_state, renewals, "cmd_fetch_user"),
      account_row(api_state, renewals, "cmd_fetch_plans"),
      account_row(api_state, renewals, "cmd_fetch_announcements"),
      account_row(api_state, renewals, "cmd_list_devices"),
      account_row(api_state, renewals, "cmd_kick_device"),
      account_row(api_state, renewals, "cmd_change_password"),
      account_row(api_state, renewals, "cmd_setup_2fa"),
      account_row(api_state, renewals, "cmd_enable_2fa"),
      account_row(api_state, renewals, "cmd_disable_2fa"),
      {"cmd_fetch_subscription",
       Runs::Task,
       {api_base, {"userUuid", Text}, {"subUrl", OptionalText}},
       ErrorForm::Text,
       [&api_state](const Args& a, CommandContext&) {
         // The body is JSON text already.
         const auto fetched = api::fetch_subscription_command(api_state, a.text("apiBase"), a.text("userUuid"),
                                                              a.optional_text("subUrl"));
         return fetched ? Answer{.ok = true, .json = *fetched} : failure(fetched.error());
       }},
      // Answers the configuration object or null; never an error of its own.
      {"cmd_refresh_client_config",
       Runs::Task,
       {api_base, {"accessToken", OptionalText}},
       ErrorForm::None,
       [&api_state](const Args& a, CommandContext&) {
         // With no error form declared, a failed refresh has to come back as a value from this
         // call; the body has no branch for an error.
         return Answer::success(
             api::refresh_client_config(api_state, a.text("apiBase"), a.optional_text("accessToken")));
       }},
      {"cmd_client_event",
       Runs::Task,
       {api_base, access_token, {"kind", Text}, {"stage", OptionalText}, {"connectionSource", OptionalText}},
       ErrorForm::Text,
       [&api_state](const Args& a, CommandContext&) {
         return answer_of(telemetry::cmd_client_event(api_state, a.text("apiBase"), a.text("accessToken"),
                                                      a.text("kind"), a.optional_text("stage"),
                                                      a.optional_text("connectionSource")));
       }},
      {"cmd_telemetry_flush",
       Runs::Task,
       {api_base, access_token},
       ErrorForm::Text,
       [&api_state](const Args& a, CommandContext&) {
         auto sent = telemetry::cmd_telemetry_flush(api_state, a.text("apiBase"), a.text("accessToken"));
         return sent ? Answer::success(json(*sent)) : failure(sent.error());
       }},
      {"cmd_n3_upload",
       Runs::Task,
       {api_base, access_token},
       ErrorForm::Text,
       [&core, &api_state](const Args& a, CommandContext&) {
         // The upload reaches the core through these two functions alone. They are evaluated when
         // the upload calls them, not when the object is built, so the first reports the core's
         // state at that moment. Both refer to the core by reference.
         const n3::CoreAccess access{[&core] { return !singbox::core_api_unavailable(core); },
                                     [&core] { return singbox::core_api_request(core, "GET", n3::kWindowsPath); }};
         auto uploaded = n3::cmd_n3_upload(api_state, a.text("apiBase"), a.text("accessToken"), access);
         return uploaded ? Answer::success(n3::write_n3_upload_result(*uploaded)) : failure(uploaded.error());
       }},
      {"cmd_n3_line_roles",
       Runs::AtOnce,
       {{"configJson", Text}},
       ErrorForm::None,
       [](const Args& a, CommandContext&) {
         // The configuration arrives as a string holding JSON, not as a JSON value, and is handed
         // on unparsed.
         return Answer::success(json(n3::line_roles_for_config(a.text("configJson"))));
       }},
      {"cmd_connect",
       Runs::Task,
       {{"app", App}, connect_args()},
       ErrorForm::Text,
       [&core](const Args& a, CommandContext&) {
         // The "app" argument of the row carries nothing to read, so only the record is fetched.
         // The reference points into `a` and is valid for the length of this call.
         const auto& args = a.record<ConnectArgs>("args");
         if (auto started = core.start_singbox(args.config_json, args.tun_mode); !started)
           return Answer::failure_text(started.error().message());
         // Success carries no details of the started core; its state and ports are answered by
         // cmd_is_connected, cmd_current_port and cmd_clash_port.
         return null_answer();
       }},
      {"cmd_disconnect",
       Runs::Task,
       {},
       ErrorForm::Text,
       [&core](const Args&, CommandContext&) {
         if (auto stopped = core.stop_singbox(); !stopped) return Answer::failure_text(stopped.error().message());
         return null_answer();
       }},
      {"cmd_clash_select",
       Runs::Task,
       {{"tag", Text}},
       ErrorForm::Text,
       [&core](const Args& a, CommandContext&) {
         if (auto selected = singbox::clash_select_node(core, a.text("tag")); !selected)
           return Answer::failure_text(selected.error().message());
         return null_answer();
       }},
      {"cmd_test_proxy",
       Runs::Task,
       {},
       ErrorForm::None,
       [&api_state](const Args&, CommandContext&) {
         // This answers as a success whatever the test finds, so a proxy that does not work can
         // show only inside the returned object. The site and API probes below follow the same
         // rule.
         return Answer::success(singbox::cmd_test_proxy(api_state).to_json());
       }},
      {"cmd_exit_ip",
       Runs::Task,
       {},
       ErrorForm::None,
       [](const Args&, CommandContext&) { return Answer::success(singbox::cmd_exit_ip()); }},
      {"cmd_probe_site",
       Runs::Task,
       {{"url", Text}},
       ErrorForm::None,
       [](const Args& a, CommandContext&) {
         return Answer::success(singbox::cmd_probe_site(a.text("url")).to_json());
       }},
      {"cmd_ping_api",
       Runs::Task,
       {api_base},
       ErrorForm::None,
       [&api_state](const Args& a, CommandContext&) {
         return Answer::success(singbox::cmd_ping_api(api_state, a.text("apiBase")).to_json());
       }},
      {"cmd_ping_node",
       Runs::Task,
       {{"host", Text}, {"port", Port}},
       ErrorForm::Text,
       [](const Args& a, CommandContext&) {
         // The port is already known to fit 16 bits: 65535 gets here, 65536 is refused while the
         // arguments are decoded.
         auto ms = singbox::cmd_ping_node(a.text("host"), a.port("port"));
         return ms ? Answer::success(json(*ms)) : Answer::failure_text(ms.error().message());
       }},
      {"cmd_get_singbox_logs",
       Runs::AtOnce,
       {},
       ErrorForm::None,
       [](const Args&, CommandContext&) { return Answer::success(json(singbox::core_log_snapshot())); }},
      {"cmd_is_connected",
       Runs::AtOnce,
       {},
       ErrorForm::None,
       [&core](const Args&, CommandContext&) { return Answer::success(json(core.is_connected())); }},
      {"cmd_current_port",
       Runs::AtOnce,
       {},
       ErrorForm::None,
       [&core](const Args&, CommandContext&) { return Answer::success(json(core.mixed_port())); }},
      {"cmd_clash_port",
       Runs::AtOnce,
       {},
       ErrorForm::None,
       // The interface sends the core's secret to this port: 0 unless a core of this program holds it.
       [&core](const Args&, CommandContext&) {
         return Answer::success(json(singbox::core_api_unavailable(core) ? 0 : core.clash_port()));
       }},
      // Whether the last switch-on reached a desktop proxy store: the page tells the user when it did not.
      {"cmd_system_proxy_status",
       Runs::AtOnce,
       {},
       ErrorForm::None,
       [](const Args&, CommandContext&) {
         // Taken once, so that the members written below all come from the same reading.
         const auto status = singbox::system_proxy_status();
         // An ordered value keeps the members in the order they are set; a plain json value would
         // sort them by key.
         nlohmann::ordered_json out;
         out["switched_on"] = status.switched_on;
         out["applied"] = status.applied;
         out["port"] = status.port;
         out["stores"] = status.stores;
         // An empty error text is answered as null. Both branches are spelled out as ordered_json
         // because the conditional needs one common type.
         out["error"] = status.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(status.error);
         return Answer::success(out);
       }},
      {"cmd_relaunch_as_admin",
       Runs::AtOnce,
       {},
       ErrorForm::Text,
       [](const Args&, CommandContext&) {
         if (auto relaunched = singbox::relaunch_as_admin(); !relaunched)
           return Answer::failure_text(relaunched.error().message());
         return null_answer();
       }},
      {"cmd_connect_smart",
       Runs::Task,
       {{"app", App}, smart_connect_args()},
       ErrorForm::Text,
       [&core, &api_state](const Args& a, CommandContext&) {
         auto result = connectflow::cmd_connect_smart(core, api_state, a.record<SmartConnectArgs>("args"));
         return result ? Answer::success(write_smart_connect_result(*result))
                       : Answer::failure_text(result.error().message());
       }},
      {"cmd_lkgc_status",
       Runs::AtOnce,
       {{"userUuid", Text}},
       ErrorForm::None,
       [](const Args& a, CommandContext&) {
         // Written in its own member order (a json value would sort the keys).
         return Answer{.ok = true,
                       .json = secrets::write_lkgc_status(secrets::lkgc_status_command(a.text("userUuid"))).dump()};
       }},
      {"cmd_lkgc_config",
       Runs::AtOnce,
       {{"userUuid", Text}},
       ErrorForm::None,
       [](const Args& a, CommandContext&) {
         auto config = secrets::lkgc_config_command(a.text("userUuid"));
         // No configuration is answered as null, since the row declares no error form. The
         // explicit json on both sides gives the conditional a single type.
         return Answer::success(config ? json(std::move(*config)) : json(nullptr));
       }},
      {"cmd_lkgc_wipe",
       Runs::AtOnce,
       {},
       ErrorForm::Text,
       [&secrets_cache](const Args&, CommandContext&) { return answer_of(secrets::lkgc_wipe_command(secrets_cache)); }},
      {"cmd_secret_get",
       Runs::AtOnce,
       {{"name", Text}},
       ErrorForm::None,
       [&secrets_cache](const Args& a, CommandContext&) {
         auto value = secrets::secret_get(secrets_cache, a.text("name"));
         // The test is for the presence of a value, not for its content, so an empty string would
         // be answered as "" and stay distinct from null.
         return Answer::success(value ? json(std::move(*value)) : json(nullptr));
       }},
      {"cmd_secret_set",
       Runs::AtOnce,
       {{"name", Text}, {"value", Text}},
       ErrorForm::Text,
       [&secrets_cache](const Args& a, CommandContext&) {
         // Reading, setting, deleting and the wipe all go through the same cache object. A new row
         // that changes secrets should take it too, or cmd_secret_get could go on answering from a
         // cache that missed the change.
         return answer_of(secrets::secret_set(secrets_cache, a.text("name"), a.text("value")));
       }},
      {"cmd_secret_delete",
       Runs::AtOnce,
       {{"name", Text}},
       ErrorForm::Text,
       [&secrets_cache](const Args& a, CommandContext&) {
         return answer_of(secrets::secret_delete(secrets_cache, a.text("name")));
       }},
      {"cmd_client_config",
       Runs::AtOnce,
       {},
       ErrorForm::None,
       [&api_state](const Args&, CommandContext&) {
         // Nothing cached is answered as null, the same value cmd_refresh_client_config may give,
         // so the page can treat both answers alike.
         return Answer::success(api::cached_client_config(api_state).value_or(json(nullptr)));
       }},
      {"cmd_client_ident",
       Runs::AtOnce,
       {},
       ErrorForm::None,
       [](const Args&, CommandContext&) { return Answer::success(client_ident()); }},
      {"cmd_platform",
       Runs::AtOnce,
       {},
       ErrorForm::None,
       [](const Args&, CommandContext&) { return Answer::success(json(ORLA_SETTING(ORLA_PLATFORM))); }},
      // Administrator on this platform: the effective user is root.
      {"cmd_is_admin",
       Runs::AtOnce,
       {},
       ErrorForm::None,
       [](const Args&, CommandContext&) { return Answer::success(json(::geteuid() == 0)); }},
      {"cmd_show_main_window",
       Runs::AtOnce,
       {{"app", App}},
       ErrorForm::None,
       [](const Args&, CommandContext& ctx) {
         // Calling the host directly is allowed because the row runs at once, on the main thread.
         // Turned into a Task, this body would have to go through `post_to_main`.
         ctx.host.show_main_window();
         return null_answer();
       }},
      {"cmd_hide_to_tray",
       Runs::AtOnce,
       {{"window", Window}},
       ErrorForm::Text,
       [](const Args&, CommandContext& ctx) {
         // The label is that of the window hosting the calling page, so a page hides its own
         // window. The host's error is a plain text here and is answered as it stands.
         if (auto hidden = ctx.host.hide_window(ctx.window_label); !hidden) return Answer::failure_text(hidden.error());
         return null_answer();
       }},
      {"cmd_exit_app",
       Runs::AtOnce,
       {{"app", App}},
       ErrorForm::None,
       [](const Args&, CommandContext& ctx) {
         ctx.host.request_exit(0);
         return null_answer();
       }},
      {"cmd_update_tray",
       Runs::Task,
       {{"app", App}, tray_state_arg()},
       ErrorForm::None,
       [&tray](const Args& a, CommandContext&) {
         // The row is a Task, so this call is made from a worker thread; cmd_update_tray must not
         // assume that it runs on the main thread.
         return Answer::success(tray.cmd_update_tray(a.record<tray::TrayState>("state")));
       }},
      {"cmd_update_via",
       Runs::Task,
       {{"app", App}, {"bases", TextList}},
       ErrorForm::Text,
       [](const Args& a, CommandContext& ctx) {
         // The core is stopped before the installer takes over; the exit then goes through the shell.
         ShellHost& host = ctx.host;
         // The second hook is called during a task, away from the main thread, so it posts the
         // exit request instead of making it. The posted function copies the code and refers to
         // the host, not to `ctx`, which belongs to this call; the host must still exist when the
         // main thread gets to it.
         const update::InstallHooks hooks{
             stop_core_on_exit, [&host](int code) { host.post_to_main([&host, code] { host.request_exit(code); }); }};
         auto r = update::cmd_update_via(a.text_list("bases"), hooks);
         return r ? Answer::success(*r) : Answer::failure_text(r.error().message());
       }},
      // The device id this installation sends the service ("x-orla-device"): the device list marks this
      // machine's entry by it.
      {"cmd_device_id",
       Runs::Task,
       {},
       ErrorForm::None,
       [&api_state](const Args&, CommandContext&) { return Answer::success(json(api::device_id(api_state))); }},

      // The shell's own modules, as the page knows them.
      {.name = "plugin:event|listen",
       .runs = Runs::AtOnce,
       .args = {{"event", Text}, {"handler", Integer}},
       .errors = ErrorForm::Text,
       .body =
           [](const Args& a, CommandContext& ctx) {
             // The handler is the page's callback id, a whole number within 64 signed bits. The
             // value answered is the subscription's id, which the page hands back as `eventId` to
             // end it.
             return Answer::success(json(ctx.host.listen(a.text("event"), a.integer("handler"))));
           },
       .page_only = true},
      // The page names the event again; the id alone ends the subscription.
      {.name = "plugin:event|unlisten",
       .runs = Runs::AtOnce,
       .args = {{"event", Value}, {"eventId", Integer}},
       .errors = ErrorForm::Text,
       .body =
           [](const Args& a, CommandContext& ctx) {
             // The row takes `event` as Value, so a missing or oddly typed one passes decoding; it
             // is not read here.
             ctx.host.unlisten(a.integer("eventId"));
             return null_answer();
           },
       .page_only = true},
      {.name = "plugin:updater|check",
       .runs = Runs::Task,
       .args = {{"timeout", Value}, {"headers", Value}},
       .errors = ErrorForm::Text,
       .body =
           [](const Args& a, CommandContext&) {
             // A timeout or headers given as null are left out of the object, so the updater sees
             // them as not given.
             return answer_of(update::plugin_check(updater_args(a, {"timeout", "headers"})));
           },
       .page_only = true},
      // Without a progress channel the download still runs, unreported. The page restarts the program itself
      // after the install; the core is stopped before the installer.
      {.name = "plugin:updater|download_and_install",
       .runs = Runs::Task,
       .args = {{"rid", Value}, {"onEvent", Value}},
       .errors = ErrorForm::Text,
       .body =
           [](const Args& a, CommandContext& ctx) {
             // The functions below capture this reference and not `ctx`, because the posted ones
             // can run after the body has returned.
             ShellHost& host = ctx.host;
             // Worked out once before the download begins. A null, a missing value or a text of
             // another form gives none, which turns reporting off and is not an error.
             const std::optional<std::int64_t> channel = channel_id(a.value("onEvent"));
             auto progress = [&host, channel](const update::DownloadEvent& event) {
               if (!channel) return;
               // Sending to a channel belongs to the main thread, while this runs during a task.
               // The event is turned into JSON before posting because it is only borrowed for the
               // length of the callback, and the id is copied out of the optional for the same
               // reason.
               host.post_to_main(
                   [&host, channel = *channel, payload = event.to_json()] { host.send_to_channel(channel, payload); });
             };
             // The exit hook is left empty, unlike in cmd_update_via, because here the page does
             // the restart. Only `rid` is passed on; the progress channel is dealt with above and
             // stays out of the updater's arguments.
             return answer_of(
                 update::plugin_download_and_install(updater_args(a, {"rid"}), progress, {stop_core_on_exit, {}}));
           },
       .page_only = true},
      {.name = "plugin:process|restart",
       .runs = Runs::AtOnce,
       .args = {},
       .errors = ErrorForm::None,
       .body =
           [](const Args&, CommandContext& ctx) {
             ctx.host.restart();
             return null_answer();
           },
       .page_only = true},
      {.name = "plugin:shell|open",
       .runs = Runs::AtOnce,
       .args = {{"path", Text}, {"with", Value}},
       .errors = ErrorForm::Text,
       .body = nullptr,
       .deferred =
           [](const Args& a, CommandContext& ctx, const Responder& respond) {
             // The page may send `with` as null or leave it out; any other value is refused before
             // the host is asked to open anything. Returning here keeps the responder to a single
             // call.
             if (!a.value("with").is_null())
               return respond(Answer::failure_text("opening with a named program is not allowed"));
             // The host reports the result through this callback, possibly after the body has
             // returned, so the responder is captured by copy. No error text means that the
             // opening succeeded and is answered as null.
             ctx.host.open_externally(a.text("path"), [respond](const std::optional<std::string>& error) {
               respond(error ? Answer::failure_text(*error) : null_answer());
             });
           },
       .page_only = true},
  };
}

const std::vector<Command>& command_table() {
  // Built on the first call and shared from then on; the language makes this initialisation safe
  // when several threads arrive together. The rows refer to the process-wide objects passed here,
  // so calls made through this table act on the same core, client, caches and tray.
  static const std::vector<Command> table =
      build_command_table(singbox::process_core(), api::process_api_state(), api::process_refresh_cache(),
                          tray::process_tray(), secrets::process_secrets_cache());
  return table;
}

}  // namespace orla::app
