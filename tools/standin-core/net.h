#pragma once
// Small asynchronous network helpers shared by the inbound, the router and the control API.
// Everything runs on one io_context thread, so none of the state here needs a lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace standin {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Completion token for coroutines that want the error code as a value instead of an exception.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Error texts in the lower-case form that Go programs (and so sing-box) print: "address already in use".
[[nodiscard]] std::string error_text(const asio::error_code& ec);

// Runs `op`, cancelling it after `limit`; nullopt when the limit came first.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, Millis limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

enum class DialFailure { none, timeout, refused, resolve };

struct Connected {
  std::optional<tcp::socket> socket;
  DialFailure failure = DialFailure::none;
  std::string error;  // why it failed, e.g. "dial tcp 127.0.0.1:9: connection refused"
};

// Resolves host and connects to the first address that accepts, within `limit`.
asio::awaitable<Connected> connect_tcp(std::string host, std::uint16_t port, Millis limit);

// Opens `acceptor` on host:port and listens; on failure the text the core prints, e.g.
// "listen tcp 127.0.0.1:2080: bind: address already in use".
[[nodiscard]] std::optional<std::string> listen_tcp(tcp::acceptor& acceptor, const std::string& host,
                                                    std::uint16_t port);

// Accepts connections until the acceptor is closed and runs `session(socket)` for each as its own coroutine.
// A failing accept (out of descriptors and the like) pauses a little rather than spinning.
template <typename Session>
asio::awaitable<void> accept_each(tcp::acceptor& acceptor, Session session) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}

// "host:port", with IPv6 literals in brackets.
[[nodiscard]] std::string host_port(std::string_view host, std::uint16_t port);

// Splits "host:port" / "[v6]:port"; nullopt when the port is missing or not a number.
[[nodiscard]] std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);

}  // namespace standin
