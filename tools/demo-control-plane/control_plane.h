#pragma once
// The demo control plane: a small stand-in for the service, for the run command and the tests. It speaks the
// endpoints the client uses (sign-up with a verification code written to its log, sign-in with an optional
// TOTP second factor, renewal, password change, two-factor set-up, the user record, devices, plans,
// announcements, the client configuration, the subscription, and the telemetry and path-measurement
// uploads, which it accepts and counts), keeps its accounts in memory and listens on 127.0.0.1 only.
//
// The subscription's lines point at small listeners of its own on 127.0.0.1, so the stand-in core finds them
// working and really carries traffic through them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace demo {

struct Options {
  std::uint16_t port = 0;  // 0: any free port
  std::string demo_email = "demo@orlanet.test";
  std::string demo_password;  // empty: a random one, printed at start
  // Receives each log line (default: standard error).
  std::function<void(std::string_view)> log;
};

// What the uploads and the subscription brought in.
struct Stats {
  std::size_t events = 0;               // telemetry events accepted
  std::size_t summaries = 0;            // path-measurement summaries accepted
  std::size_t duplicate_summaries = 0;  // summaries seen before
  std::size_t subscription_fetches = 0;
  std::size_t not_modified = 0;                   // subscription fetches answered 304
  std::map<std::string, std::size_t> line_dials;  // connections a line's listener accepted, by tag
};

class ControlPlane {
 public:
  explicit ControlPlane(Options options = {});
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // Binds 127.0.0.1 and starts serving on threads of its own.
  [[nodiscard]] tl::expected<void, std::string> start();
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string base() const;  // "http://127.0.0.1:<port>"
  [[nodiscard]] const std::string& demo_email() const;
  [[nodiscard]] const std::string& demo_password() const;
  [[nodiscard]] Stats stats() const;
  // The last verification code sent to `email`, if any.
  [[nodiscard]] std::optional<std::string> verification_code(const std::string& email) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace demo
