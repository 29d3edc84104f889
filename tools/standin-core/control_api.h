#pragma once
// The Clash-compatible control API at experimental.clash_api.external_controller, and on the same listener
// the observation endpoints "/orla/n3/v1/windows" and "/orla/n3/v1/close".
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "http.h"
#include "net.h"
#include "observation.h"
#include "router.h"

namespace standin {

class ControlApi {
 public:
  struct Response {
    int status = 200;
    std::string body;  // JSON; empty for 204
    std::vector<std::pair<std::string, std::string>> headers;
    bool traffic_stream = false;
  };

  // `app_origin`: the origin of the interface's own pages, always allowed beside the configured list.
  ControlApi(asio::io_context& io, ClashApiOptions options, std::string app_origin, Router& router, Observer& observer,
             Traffic& traffic, std::uint16_t mixed_port);

  [[nodiscard]] std::optional<std::string> listen();
  void start();
  [[nodiscard]] tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<Response> handle(const http::Request& request);
  asio::awaitable<Response> route(const http::Request& request, const std::vector<std::string>& path);
  asio::awaitable<void> stream_traffic(tcp::socket& socket, std::string head);

  [[nodiscard]] bool origin_allowed(std::string_view origin) const;
  [[nodiscard]] bool authorized(const http::Request& request) const;

  [[nodiscard]] nlohmann::json proxy_json(const Outbound& outbound) const;
  [[nodiscard]] Response proxies() const;
  [[nodiscard]] Response select(const std::string& group, const http::Request& request);
  [[nodiscard]] Response configs() const;
  [[nodiscard]] Response patch_configs(const http::Request& request);
  asio::awaitable<Response> proxy_delay(const std::string& name, const http::Request& request);
  asio::awaitable<Response> group_delay(const std::string& name, const http::Request& request);
  [[nodiscard]] Response close_observation();

  // One delay test of `tag` against `url`: the milliseconds, or the outcome that failed it.
  struct UrlTest {
    ProbeOutcome outcome = ProbeOutcome::unknown;
    int delay_ms = 0;
  };
  asio::awaitable<UrlTest> url_test(std::string tag, std::string url, Millis limit);

  ClashApiOptions options_;
  std::string app_origin_;
  tcp::acceptor acceptor_;
  Router& router_;
  Observer& observer_;
  Traffic& traffic_;
  std::uint16_t mixed_port_;
  struct Delay {
    std::string time;
    int delay_ms;
  };
  std::map<std::string, Delay, std::less<>> history_;  // by leaf outbound tag, as sing-box keeps it
};

}  // namespace standin
