#pragma once
// Errors are values: a chain of messages, the outermost context first, its causes after it.
// A command that shows an error uses message() (the outermost text); a log line that shows the failure in
// full uses chain() (every message joined with ": "). Where a caller branches on what went wrong, the error
// also carries one of its module's failure kinds (KindedError); it is still an Error to everyone else.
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

// An Error with the kind its caller branches on. Each module keeps its own small enum of kinds, so this
// header knows none of them and a kind never travels past the module's callers: handing the error on as a
// plain Error (Result<T>) keeps its messages and drops the kind.
template <class Kind>
class KindedError : public Error {
 public:
  KindedError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}

  [[nodiscard]] Kind kind() const { return kind_; }

  friend bool operator==(const KindedError&, const KindedError&) = default;

 private:
  Kind kind_;
};

template <class T>
using Result = tl::expected<T, Error>;

template <class T, class Kind>
using KindedResult = tl::expected<T, KindedError<Kind>>;

[[nodiscard]] inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error(std::move(message)));
}

template <class Kind>
[[nodiscard]] tl::unexpected<KindedError<Kind>> fail(Kind kind, std::string message) {
  return tl::unexpected(KindedError<Kind>(kind, std::move(message)));
}

}  // namespace orla
