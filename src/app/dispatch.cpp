#include "app/dispatch.h"

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "app/command_table.h"
#include "util/json_value.h"
#include "util/log.h"
#include "util/record.h"
#include "util/runtime.h"

namespace orla::app {
namespace {

using json = nlohmann::json;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// How argument errors name a command: a module's command ("plugin:<module>|<command>") by its own name.
std::string_view display_name(std::string_view name) {
  const auto bar = name.find('|');
  return bar == std::string_view::npos ? name : name.substr(bar + 1);
}

template <class T>
tl::expected<std::any, std::string> decode_as(const json& v) {
  auto r = record::Decode<T>::read(orla::json::from_nlohmann(v));
  if (!r) return tl::unexpected(r.error());
  return std::any(std::move(*r));
}

// Decodes one argument; the error is the reason part of the invalid-args text.
tl::expected<std::any, std::string> decode_arg(const Command& command, const ArgSpec& spec, const Call& call) {
  if (std::holds_alternative<BytesPayload>(call.payload)) {
    return tl::unexpected(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      display_name(command.name), spec.key));
  }
  const json& payload = std::get<json>(call.payload);
  const json* value = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find(spec.key); it != payload.end()) value = &*it;
  }
  if (spec.kind == ArgKind::OptionalText && (value == nullptr || value->is_null())) {
    return std::any(std::optional<std::string>());
  }
  if (spec.kind == ArgKind::Value && value == nullptr) return std::any(json(nullptr));
  if (value == nullptr) {
    const auto name = display_name(command.name);
    return tl::unexpected(fmt::format("command {} missing required key {}", name, spec.key));
  }
  // Reading a value walks it once per level: nothing deeper than the record readers' bound gets that far.
  if (!orla::json::depth_within(*value, orla::json::kMaxDepth))
    return tl::unexpected(std::string(orla::json::kDepthError));
  switch (spec.kind) {
    case ArgKind::Text:
      return decode_as<std::string>(*value);
    case ArgKind::OptionalText:
      return decode_as<std::optional<std::string>>(*value);
    case ArgKind::Port:
      return decode_as<std::uint16_t>(*value);
    case ArgKind::Integer:
      return decode_as<std::int64_t>(*value);
    case ArgKind::Value:
      return std::any(*value);
    case ArgKind::TextList:
      return decode_as<std::vector<std::string>>(*value);
    case ArgKind::Record:
      return spec.decode_record(*value);
    case ArgKind::App:
    case ArgKind::Window:
      break;
  }
  return std::any();
}

// Decodes the arguments in table order; a failure is the answer.
tl::expected<Args, Answer> decode_args(const Command& command, const Call& call) {
  Args args;
  for (const auto& spec : command.args) {
    if (spec.kind == ArgKind::App || spec.kind == ArgKind::Window) continue;
    auto value = decode_arg(command, spec, call);
    if (!value) {
      return tl::unexpected(Answer::failure_text(invalid_args(spec.key, display_name(command.name), value.error())));
    }
    args.set(std::string(spec.key), std::move(*value));
  }
  return args;
}

Answer unexpected_failure(const Command& command, const std::exception* e) {
  if (e != nullptr) {
    log::get("orlanet_lib")->error("command {} failed unexpectedly: {}", command.name, e->what());
    // The JSON library's own wording ("[json.exception.type_error.316] ...") means nothing to the user.
    if (dynamic_cast<const nlohmann::json::exception*>(e) != nullptr) return Answer::failure_text("internal error");
    return Answer::failure_text(e->what());
  }
  log::get("orlanet_lib")->error("command {} failed unexpectedly", command.name);
  return Answer::failure_text("internal error");
}

// Decodes the arguments in table order and runs the body. Never throws.
Answer run_command(const Command& command, const Call& call, ShellHost& host) {
  try {
    auto args = decode_args(command, call);
    if (!args) return std::move(args.error());
    CommandContext ctx{host, call.window_label};
    return command.body(*args, ctx);
  } catch (const std::exception& e) {
    return unexpected_failure(command, &e);
  } catch (...) {
    return unexpected_failure(command, nullptr);
  }
}

// Decodes the arguments and starts a deferred body; a failure before it answered becomes the answer.
void run_deferred(const Command& command, const Call& call, ShellHost& host, const Responder& respond) {
  try {
    auto args = decode_args(command, call);
    if (!args) return respond(std::move(args.error()));
    CommandContext ctx{host, call.window_label};
    command.deferred(*args, ctx, respond);
  } catch (const std::exception& e) {
    respond(unexpected_failure(command, &e));
  } catch (...) {
    respond(unexpected_failure(command, nullptr));
  }
}

// A responder that posts the first answer it is given to the main thread and drops any later one.
Responder answer_on_main(ShellHost& host, std::function<void(Answer)> respond) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto target = std::make_shared<std::function<void(Answer)>>(std::move(respond));
  return [&host, answered, target](Answer answer) {
    if (answered->exchange(true)) return;
    host.post_to_main([target, answer = std::move(answer)]() mutable { (*target)(std::move(answer)); });
  };
}

[[noreturn]] void no_page() { throw std::logic_error("this host has no page"); }

}  // namespace

std::int64_t ShellHost::listen(const std::string&, std::int64_t) { no_page(); }
void ShellHost::unlisten(std::int64_t) { no_page(); }
void ShellHost::send_to_channel(std::int64_t, const json&) { no_page(); }
void ShellHost::restart() { no_page(); }
// The callback is taken by value for the overrides, which keep it until the desktop answers.
void ShellHost::open_externally(
    const std::string&,
    std::function<void(std::optional<std::string>)>) {  // NOLINT(performance-unnecessary-value-param)
  no_page();
}

Dispatcher::Dispatcher(ShellHost& host) : Dispatcher(host, command_table()) {}

Dispatcher::Dispatcher(ShellHost& host, const std::vector<Command>& table) : host_(host), table_(table) {
  for (const auto& c : table_) index_.emplace(c.name, &c);
}
Dispatcher::~Dispatcher() = default;

std::string Dispatcher::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool Dispatcher::invoke(Call call) {
  const auto it = index_.find(call.name);
  if (it == index_.end()) return false;
  const Command& command = *it->second;
  if (command.page_only && !host_.has_page()) return false;

  if (command.runs == Runs::AtOnce) {
    if (command.deferred) {
      run_deferred(command, call, host_, answer_on_main(host_, std::move(call.respond)));
      return true;
    }
    auto answer = run_command(command, call, host_);
    call.respond(std::move(answer));
    return true;
  }
  // A task: decoded and run on the runtime, answered on the main thread. Nobody waits for it or cancels it.
  ShellHost& host = host_;
  runtime::spawn([&command, &host, call = std::move(call)]() mutable {
    const Responder respond = answer_on_main(host, std::move(call.respond));
    if (command.deferred) {
      run_deferred(command, call, host, respond);
      return;
    }
    respond(run_command(command, call, host));
  });
  return true;
}

const std::vector<std::string_view>& command_names() {
  static const auto names = [] {
    std::vector<std::string_view> v;
    for (const auto& c : command_table()) v.push_back(c.name);
    return v;
  }();
  return names;
}

}  // namespace orla::app
