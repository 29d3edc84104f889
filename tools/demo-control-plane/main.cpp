// demo-control-plane: a stand-in for the service on 127.0.0.1, for the run command and the tests.
//
//   demo-control-plane [--port N] [--demo-email E] [--demo-password P] [--update-port N [--offer-update]]
//
// With --update-port it also serves a development build's update mirror over HTTPS on that port: by default it
// answers that no newer version exists; with --offer-update it offers the next version, signed with the
// development update key of this build folder (see update_mirror.h).
//
// It prints where it listens and the demo account it starts with, then one line per request; verification
// codes appear in this log (the demo sends no mail). It stops on SIGINT or SIGTERM. Accounts live in memory
// only.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "control_plane.h"
#include "update_mirror.h"

namespace {

int usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "demo-control-plane: " << problem << "\n";
  std::cerr << "usage: demo-control-plane [--port N] [--demo-email E] [--demo-password P] [--update-port N "
               "[--offer-update]]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  demo::Options options;
  std::optional<std::uint16_t> update_port;
  bool offer_update = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage("");
    if (arg == "--offer-update") {
      offer_update = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage("not a port: " + value);
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--update-port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage("not a port: " + value);
      update_port = static_cast<std::uint16_t>(port);
    } else if (arg == "--demo-email") {
      options.demo_email = value;
    } else if (arg == "--demo-password") {
      options.demo_password = value;
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }

  // The signals are taken by sigwait below, on this thread, once the server runs.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  demo::ControlPlane plane(options);
  if (auto started = plane.start(); !started) {
    std::cerr << "demo-control-plane: " << started.error() << "\n";
    return 1;
  }
  std::optional<demo::UpdateMirror> mirror;
  if (update_port) {
    const std::string dir = ORLA_DEMO_UPDATE_DIR;
    if (dir.empty()) {
      std::cerr << "demo-control-plane: this build has no development update key (a development build makes one)\n";
      return 1;
    }
    mirror.emplace(demo::UpdateMirrorOptions{*update_port,
                                             dir + "/server.pem",
                                             dir + "/server.key",
                                             dir + "/signing.key",
                                             ORLA_DEMO_CLIENT_VERSION,
                                             offer_update,
                                             {}});
    if (auto started = mirror->start(); !started) {
      std::cerr << "demo-control-plane: " << started.error() << "\n";
      return 1;
    }
  } else if (offer_update) {
    return usage("--offer-update needs --update-port");
  }
  int received = 0;
  sigwait(&signals, &received);
  if (mirror) mirror->stop();
  plane.stop();
  return 0;
}
