#pragma once
// The named-command bridge's back-end half: one table of commands, one dispatcher that answers every call
// exactly once. The shell (GTK window) and orlactl (headless) both hand their calls to Dispatcher::invoke.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "util/json_value.h"

namespace orla::app {

// What the back end asks of the window system. The GTK shell implements it; orlactl has a headless one.
// Every member is called on the main thread except post_to_main, which any thread may call.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Restores, shows and focuses the window "main"; nothing when there is none.
  virtual void show_main_window() = 0;
  // Hides the window with this label; the shell's error text when that window is gone (a text: the answer
  // quotes it whole, nothing branches on it).
  virtual tl::expected<void, std::string> hide_window(const std::string& window_label) = 0;
  // Asks the application to exit with `code` (the core stop runs before the process ends).
  virtual void request_exit(int code) = 0;
  // Emits an event to the interface.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Runs `fn` on the main thread.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // The window's page and its own modules. A host without a page (orlactl, most tests) offers none of the
  // commands that need one: the dispatcher answers them as unknown, so these are never called there.
  [[nodiscard]] virtual bool has_page() const { return false; }
  // Subscribes the page's callback `callback` to `event`; the subscription's id.
  virtual std::int64_t listen(const std::string& event, std::int64_t callback);
  virtual void unlisten(std::int64_t subscription);
  // Hands `payload` to the page's callback `channel` (a progress channel).
  virtual void send_to_channel(std::int64_t channel, const nlohmann::json& payload);
  // Ends the program and starts it again (after the core stop).
  virtual void restart();
  // Opens `target` with the desktop's default handler if the shell's open rules allow it; `done` takes the
  // error text or none, on the main thread.
  virtual void open_externally(const std::string& target, std::function<void(std::optional<std::string>)> done);
};

// One answer: a success value or an error value, each as compact JSON text. Writing never fails: a byte that
// is not UTF-8 (quoted from outside input by an error text, say) is written as U+FFFD.
struct Answer {
  bool ok = false;
  std::string json;

  template <class J>
  static std::string write(const J& v) {
    return orla::json::dump_compact(v);
  }
  static Answer success(const nlohmann::json& v) { return {.ok = true, .json = write(v)}; }
  // Records keep their field order: build them as ordered_json.
  static Answer success(const nlohmann::ordered_json& v) { return {.ok = true, .json = write(v)}; }
  static Answer failure(const nlohmann::json& v) { return {.ok = false, .json = write(v)}; }
  static Answer failure(const nlohmann::ordered_json& v) { return {.ok = false, .json = write(v)}; }
  static Answer failure_text(std::string_view message) { return failure(nlohmann::json(message)); }
};

// How deep a command message may nest on its way in from the bridge or orlactl ({"cmd": …, "args": {key:
// value}}); it is refused before anything walks it. The dispatcher bounds each argument value more tightly
// (json::kMaxDepth), answering the invalid-args text that names the key.
inline constexpr std::size_t kMaxCallDepth = 512;

// A byte payload (the bridge can carry raw bytes instead of a JSON object of arguments).
struct BytesPayload {
  std::string bytes;
};

struct Call {
  std::string name;
  std::variant<nlohmann::json, BytesPayload> payload = nlohmann::json::object();
  // Label of the window hosting the calling web view; empty when the caller has none (orlactl).
  std::string window_label;
  // Takes the answer; called exactly once, on the main thread (tasks post their answer there).
  std::function<void(Answer)> respond;
};

struct Command;

class Dispatcher {
 public:
  explicit Dispatcher(ShellHost& host);
  // A dispatcher over another table (tests).
  Dispatcher(ShellHost& host, const std::vector<Command>& table);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs the command named by the call. Returns false, without answering, when no command has that name:
  // the caller then answers not_found_text(name).
  bool invoke(Call call);

  [[nodiscard]] static std::string not_found_text(std::string_view name);

 private:
  ShellHost& host_;
  const std::vector<Command>& table_;
  std::unordered_map<std::string_view, const Command*> index_;
};

// The command names, in table order (the interface's lists are checked against them by a test).
[[nodiscard]] const std::vector<std::string_view>& command_names();

}  // namespace orla::app
