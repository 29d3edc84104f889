#pragma once
// Errors are values: a chain of messages, the outermost context first, its causes after it.
// A command that shows an error uses message() (the outermost text); a log line that shows the failure in
// full uses chain() (every message joined with ": ").
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace orla {

class Error {
 public:
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  // This error as the cause of a new outermost context.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e(std::move(outer));
    e.messages_.insert(e.messages_.end(), messages_.begin(), messages_.end());
    return e;
  }
  [[nodiscard]] Error context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }

  [[nodiscard]] const std::string& message() const { return messages_.front(); }
  [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }
  [[nodiscard]] std::string chain() const {
    std::string out;
    for (const auto& m : messages_) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> messages_;
};

template <class T>
using Result = tl::expected<T, Error>;

[[nodiscard]] inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error(std::move(message)));
}

}  // namespace orla
