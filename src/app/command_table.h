#pragma once
// The command table: one row per command with how it runs, the arguments it decodes (in decoding order),
// the form of its error value and its body. Dispatcher (dispatch.cpp) is its only reader besides the tests.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch.h"

namespace orla::api {
class RefreshCache;
struct ApiState;
}  // namespace orla::api
namespace orla::secrets {
class SecretsCache;
}  // namespace orla::secrets
namespace orla::singbox {
class Core;
}
namespace orla::tray {
class Tray;
}

namespace orla::app {

enum class Runs { AtOnce, Task };

enum class ArgKind {
  Text,          // a string; the key must be present
  OptionalText,  // a string, null, or the key absent (the last two: none)
  Port,          // a number that fits 16 bits unsigned
  Integer,       // a whole number that fits 64 bits signed
  Value,         // any JSON value, read by the body itself; the key absent reads as null
  TextList,      // an array of strings
  Record,        // a record read by the row's record reader (object or array form)
  App,           // nothing read: the application
  Window,        // nothing read: the window hosting the calling web view
};

// What a failing body answers: a JSON string, a CommandError object, or nothing (the body never fails).
enum class ErrorForm { None, Text, Object };

// The decoded arguments of one call, by key.
class Args {
 public:
  [[nodiscard]] const std::string& text(std::string_view key) const {
    return std::any_cast<const std::string&>(at(key));
  }
  [[nodiscard]] const std::optional<std::string>& optional_text(std::string_view key) const {
    return std::any_cast<const std::optional<std::string>&>(at(key));
  }
  [[nodiscard]] std::uint16_t port(std::string_view key) const { return std::any_cast<std::uint16_t>(at(key)); }
  [[nodiscard]] std::int64_t integer(std::string_view key) const { return std::any_cast<std::int64_t>(at(key)); }
  [[nodiscard]] const nlohmann::json& value(std::string_view key) const {
    return std::any_cast<const nlohmann::json&>(at(key));
  }
  [[nodiscard]] const std::vector<std::string>& text_list(std::string_view key) const {
    return std::any_cast<const std::vector<std::string>&>(at(key));
  }
  template <class R>
  [[nodiscard]] const R& record(std::string_view key) const {
    return std::any_cast<const R&>(at(key));
  }

  void set(std::string key, std::any value) { values_.insert_or_assign(std::move(key), std::move(value)); }

 private:
  // A body asking for a key its row does not declare is a programming error; the dispatcher's boundary
  // turns the exception into an error answer.
  [[nodiscard]] const std::any& at(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) throw std::logic_error("the command reads an argument its row does not declare");
    return it->second;
  }
  std::map<std::string, std::any, std::less<>> values_;
};

// Reads a record argument from its JSON value; the error is the reader's text, kept as a text because the
// argument refusal quotes it whole.
using RecordDecoder = std::function<tl::expected<std::any, std::string>(const nlohmann::json&)>;

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  RecordDecoder decode_record = {};
};

// What a body may reach besides its arguments. A task's body runs on a worker thread: there it may only call
// host.post_to_main (the rest of ShellHost belongs to the main thread).
struct CommandContext {
  ShellHost& host;
  std::string window_label;
};

using Body = std::function<Answer(const Args&, CommandContext&)>;

// Takes a task's answer; call it exactly once, from any thread (later calls are ignored).
using Responder = std::function<void(Answer)>;
// A body that answers through its responder instead of returning: a task's that waits for something (a lock
// held by another call) without holding a pool thread meanwhile, or one that runs at once and hands the
// answer to the shell's own asynchronous work.
using DeferredBody = std::function<void(const Args&, CommandContext&, Responder)>;

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;
  ErrorForm errors;
  Body body;
  DeferredBody deferred = {};  // set in place of `body`
  // Needs the window's page (event subscriptions, the page's progress channels, the shell's own modules):
  // unknown to a host without one.
  bool page_only = false;
};

// The commands, in table order: the program's fifty-two, then the six of the shell's own modules
// ("plugin:<module>|<command>"), which the shell's access list grants first.
[[nodiscard]] const std::vector<Command>& command_table();

// The table over the state its rows act on: `core`, the core the rows that start, stop, read or steer it act
// on; `api_state`, the control-plane client every row that talks to the control plane or reads its
// configuration goes through (account, subscription, configuration, telemetry, path measurement, diagnostics);
// `renewals`, the cache the renewal row runs in; `tray`, the tray the page's state goes to; `secrets_cache`, the
// cache the secret rows and the stored-configuration wipe share. command_table() is this over the process's own.
[[nodiscard]] std::vector<Command> build_command_table(singbox::Core& core, api::ApiState& api_state,
                                                       api::RefreshCache& renewals, tray::Tray& tray,
                                                       secrets::SecretsCache& secrets_cache);

}  // namespace orla::app
