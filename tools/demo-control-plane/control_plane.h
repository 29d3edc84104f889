#pragma once
// The demo control plane: a small stand-in for the service, for the run command and the tests. It speaks the
// endpoints the client uses (sign-up with a verification code written to its log, sign-in with an optional
// TOTP second factor, renewal, password change, two-factor set-up, the user record, devices, plans,
// announcements, the client configuration, the subscription, and the telemetry and path-measurement
// uploads, which it accepts, counts and logs), keeps its accounts in memory and listens on 127.0.0.1 only.
// Tests move an account's membership end ("POST /demo/account" {"email", "expire_at"}) and replace the active
// announcements ("POST /demo/announcements" {"items"}).
//
// The subscription's lines are "socks" and "http" outbounds pointing at small forwarding proxies of its own on
// 127.0.0.1 (line_server.h), so the core's traffic on a line really flows through the demo and a stopped
// line ("POST /demo/line" {"tag", "up": false}; true starts it again) breaks it.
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
  std::size_t not_modified = 0;                    // subscription fetches answered 304
  std::map<std::string, std::size_t> line_dials;   // connections a line's listener accepted, by tag
  std::map<std::string, std::size_t> line_relays;  // connections a line carried to their destination, by tag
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
  // Stops the line `tag`, cutting the connections it carries, or starts it again on the same port.
  [[nodiscard]] tl::expected<void, std::string> set_line_up(std::string_view tag, bool up);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace demo
