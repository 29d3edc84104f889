// The project's stand-in for the sing-box proxy core: it speaks the core's command line, control API and
// observation endpoints and really proxies, so that the client can be run and tested end to end on a
// machine without sing-box. It is a tool, not a proxy product.
//
// Command line (the shapes real sing-box accepts):
//   sing-box run -c <config>     serve until SIGTERM or SIGINT; exits non-zero at once when a port is taken
//   sing-box check -c <config>   exit 0 for a usable configuration, else 1 with the reason on standard error
//   sing-box version
//
// The configuration subset it reads (everything else is accepted and ignored):
//   log            "disabled", "level", "timestamp", "output" (lines also go to standard error)
//   inbounds       type "mixed" with "listen" (an IP address, default 127.0.0.1) and "listen_port" (0: a free
//                  port, named in the start-up line "tcp server started at ..."): an HTTP proxy (CONNECT and
//                  absolute-form requests) and SOCKS5 (no authentication, CONNECT) on one port; other known
//                  inbound types ("tun", ...) pass the check and are then not served
//   outbounds      "tag" and "type": direct, block, dns, selector / urltest ("outbounds", selector "default"),
//                  and proxy types with "server" and "server_port". "socks" (SOCKS5) and "http" (CONNECT,
//                  no TLS) lines, with an optional "username" and "password", really carry the traffic:
//                  the line's server connects to the destination. Other proxy types (vless, vmess, trojan,
//                  shadowsocks, hysteria2, ...) are not spoken: such a line works when its server resolves
//                  and accepts a TCP connection on server_port, and then the core connects directly to the
//                  destination. A failing line fails the request (HTTP 502/504, SOCKS5 reply 5/6). "direct"
//                  connects directly, "block" refuses, a selector follows its selected member, a urltest
//                  group its first member that works. So a test makes a good line with server 127.0.0.1 and
//                  a listening port, and a failing one with a closed port or an unresolvable name.
//   route          "final" (default: the first outbound); rules are not evaluated: in rule and global mode
//                  every connection starts at "final", in direct mode every connection goes directly
//
// Test switch: ORLA_STANDIN_DEAD_OUTBOUNDS, a JSON array of outbound tags, marks those lines dead for the run
// (they refuse like a line whose server is down, in proxying, in urltest groups and in delay tests).
//   experimental.clash_api  "external_controller" (host:port), "secret" (Authorization: Bearer),
//                  "default_mode" (Rule/Global/Direct), "access_control_allow_origin",
//                  "access_control_allow_private_network"
//
// Control API: GET /proxies, GET /proxies/{name}, PUT /proxies/{group} {"name": member} (204; 404 for an
// unknown group or member), GET /proxies/{name}/delay and GET /group/{name}/delay ?url=..&timeout=.. (an
// http URL must answer a status line; an https URL counts once connected, the stand-in speaks no TLS),
// GET and PATCH /configs {"mode": ...}, GET /traffic (chunked, one {"up":N,"down":N} line per second),
// GET /orla/n3/v1/windows and POST /orla/n3/v1/close (see observation.h). A controller port of 0 picks a free
// port, named in the start-up line "restful api listening at ...". Requests from a page (with an Origin header)
// are served for the interface's own origin and the configured origins only; other origins get 403.
//
// Start-up failures (a taken port: "... bind: address already in use") end the process at once with exit
// code 1 and a FATAL line on standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orla/build_settings.h>

#include "config.h"
#include "control_api.h"
#include "log.h"
#include "mixed_inbound.h"
#include "net.h"
#include "observation.h"
#include "router.h"

namespace standin {
namespace {

constexpr const char* kVersion = "1.12.0-orla-standin";

int usage() {
  std::fputs(
      "Usage:\n"
      "  sing-box run -c <config>\n"
      "  sing-box check -c <config>\n"
      "  sing-box version\n",
      stderr);
  return 1;
}

int version() {
  std::printf("sing-box version %s\n\nEnvironment: stand-in core of the OrlaNet project\n", kVersion);
  return 0;
}

int check(const std::string& path) {
  auto config = load_config(path);
  if (!config) {
    log::fatal(config.error());
    return 1;
  }
  return 0;
}

int run(const std::string& path) {
  const auto started = std::chrono::steady_clock::now();
  auto config = load_config(path);
  if (!config) {
    log::fatal(config.error());
    return 1;
  }
  std::string log_error;
  if (!log::configure(config->log, log_error)) {
    log::fatal("create service: " + log_error);
    return 1;
  }
  for (const auto& unsupported : config->unsupported_inbounds) {
    log::warn("inbound/" + unsupported + ": not served by the stand-in core");
  }

  asio::io_context io;
  // Installed first, so that a stop signal during start-up is delivered once the loop runs.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    log::info("sing-box closing");
    io.stop();
  });
  Observer observer = Observer::open(path);
  Traffic traffic;
  Router router(*config, config->clash_api ? config->clash_api->default_mode : Mode::rule);
  if (const char* dead = std::getenv(kDeadOutboundsVariable); dead != nullptr && *dead != '\0') {
    auto tags = parse_dead_lines(dead);
    if (!tags) {
      log::fatal(tags.error());
      return 1;
    }
    for (const auto& tag : *tags) log::warn("outbound[" + tag + "]: marked dead by " + kDeadOutboundsVariable);
    router.set_dead_lines(std::move(*tags));
  }

  std::vector<std::unique_ptr<MixedInboundServer>> inbounds;
  for (const auto& options : config->inbounds) {
    auto server = std::make_unique<MixedInboundServer>(io, options, router, observer, traffic);
    if (auto error = server->listen()) {
      log::fatal("start service: start " + server->name() + ": " + *error);
      return 1;
    }
    inbounds.push_back(std::move(server));
  }
  std::unique_ptr<ControlApi> api;
  if (config->clash_api) {
    const std::uint16_t mixed_port = inbounds.empty() ? 0 : inbounds.front()->local_endpoint().port();
    api = std::make_unique<ControlApi>(io, *config->clash_api, ORLA_STANDIN_UI_ORIGIN, router, observer, traffic,
                                       mixed_port);
    if (auto error = api->listen()) {
      log::fatal("start service: start clash-api server: external controller listen error: " + *error);
      return 1;
    }
  }
  for (auto& inbound : inbounds) inbound->start();
  if (api) api->start();

  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char started_line[64];
  std::snprintf(started_line, sizeof started_line, "sing-box started (%.3fs)", elapsed);
  log::info(started_line);

  io.run();
  observer.save();
  log::info("sing-box closed");
  // Returning destroys the io_context with every pending session, which closes all sockets.
  return 0;
}

// Finds "-c <path>" / "--config <path>" / "-c=<path>" among the arguments after the command.
std::optional<std::string> config_argument(const std::vector<std::string_view>& args) {
  std::optional<std::string> path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if ((arg == "-c" || arg == "--config") && i + 1 < args.size()) {
      if (path) return std::nullopt;  // one configuration file only
      path = std::string(args[++i]);
    } else if (arg.starts_with("-c=") || arg.starts_with("--config=")) {
      if (path) return std::nullopt;
      path = std::string(arg.substr(arg.find('=') + 1));
    } else {
      return std::nullopt;
    }
  }
  return path;
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return standin::usage();
  const std::string_view command = args.front();
  args.erase(args.begin());
  if (command == "version") return standin::version();
  if (command != "run" && command != "check") return standin::usage();
  auto path = standin::config_argument(args);
  if (!path || path->empty()) return standin::usage();
  return command == "run" ? standin::run(*path) : standin::check(*path);
}
