/*
 * Asks an already connected proxy server to open a connection to the destination, by SOCKS5 or
 * HTTP CONNECT. open_through() puts one time limit on the whole exchange, and speak() picks the
 * protocol. The handshakes return failed() when the server refuses or answers badly and throw on
 * socket errors, which speak() turns into text. After success the same socket carries the
 * destination's traffic, so a handshake must leave no byte of its own unread and must hand over
 * what it read too far.
 */
#include "upstream.h"

#include <array>

#include "http.h"

namespace standin {
namespace {

// The reason must not be empty: Router::via_line() takes an empty error as success.
Opened failed(std::string why) {
  Opened out;
  out.error = std::move(why);
  return out;
}

std::string socks_reply_text(unsigned code) {
  static constexpr std::array<const char*, 9> kTexts = {"succeeded",
                                                        "general SOCKS server failure",
                                                        "connection not allowed by ruleset",
                                                        "network unreachable",
                                                        "host unreachable",
                                                        "connection refused",
                                                        "TTL expired",
                                                        "command not supported",
                                                        "address type not supported"};
  // The reply code is the index: 5 gives "connection refused", while 9 is past the table and gives
  // "unknown reply 9".
  return code < kTexts.size() ? kTexts[code] : "unknown reply " + std::to_string(code);
}

// Encodes three bytes as four characters and pads the rest: "a:b" becomes "YTpi", "u:" becomes
// "dTo=" and "a" becomes "YQ==". The casts to unsigned char keep bytes from 0x80 up from being
// sign-extended into the neighbouring bits.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  // One or two bytes are left. The missing ones count as zero bits, and '=' stands for the
  // characters that would hold nothing else.
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Takes no more than size bytes, so whatever follows a reply stays in the socket. A connection
// closed too early throws eof.
asio::awaitable<std::string> read_exactly(tcp::socket& socket, std::size_t size) {
  std::string bytes(size, '\0');
  co_await asio::async_read(socket, asio::buffer(bytes), asio::use_awaitable);
  co_return bytes;
}

// The bytes are taken by value so that they live in this coroutine's frame until the write has
// finished.
asio::awaitable<void> send(tcp::socket& socket, std::string bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<Opened> socks5(tcp::socket& line, const Upstream& up, const std::string& host, std::uint16_t port) {
  const bool login = !up.username.empty() || !up.password.empty();
  // Names, usernames and passwords are sent behind a one-byte length, so 255 is the most that
  // fits. Checked before anything is sent.
  if (host.size() > 255) co_return failed("socks5: destination name too long");
  if (login && (up.username.size() > 255 || up.password.size() > 255)) {
    co_return failed("socks5: username or password too long");
  }
  // Offers one method; the greeting is built before the await (GCC 12 mishandles temporaries of a
  // conditional expression inside co_await).
  std::string greeting("\x05\x01\x00", 3);
  // Replaces "no authentication" (0) with "username and password" (2), so with credentials set
  // that is the one method offered.
  if (login) greeting[2] = '\x02';
  co_await send(line, std::move(greeting));
  const std::string method = co_await read_exactly(line, 2);
  if (method[0] != 5) co_return failed("socks5: not a SOCKS5 server");
  const auto chosen = static_cast<unsigned char>(method[1]);
  // A server that answers 0 despite the offered login is accepted, and the credentials are not
  // sent. Asking for a login when none is configured fails in the branch below.
  if (chosen == 2 && login) {
    std::string request = "\x01";
    request += static_cast<char>(up.username.size());
    request += up.username;
    request += static_cast<char>(up.password.size());
    request += up.password;
    co_await send(line, std::move(request));
    const std::string status = co_await read_exactly(line, 2);
    if (status[1] != 0) co_return failed("socks5: authentication failed");
  } else if (chosen != 0) {
    co_return failed("socks5: no acceptable authentication method");
  }

  // The explicit length keeps the trailing zero byte, which would otherwise end the literal. The
  // bytes are version 5, command CONNECT and a reserved zero.
  std::string request("\x05\x01\x00", 3);
  asio::error_code ec;
  // Parses literals without any lookup. A host that is not an address goes out as a name, leaving
  // its resolution to the line.
  const auto address = asio::ip::make_address(host, ec);
  if (!ec && address.is_v4()) {
    request += '\x01';
    for (auto b : address.to_v4().to_bytes()) request += static_cast<char>(b);
  } else if (!ec) {
    request += '\x04';
    for (auto b : address.to_v6().to_bytes()) request += static_cast<char>(b);
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  // The port goes high byte first: 443 is sent as 0x01 0xBB.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  co_await send(line, std::move(request));

  // Version, reply code, a reserved byte and the address type, which decides how much is still to
  // come.
  const std::string reply = co_await read_exactly(line, 4);
  if (reply[0] != 5) co_return failed("socks5: malformed reply");
  if (reply[1] != 0) co_return failed("socks5: " + socks_reply_text(static_cast<unsigned char>(reply[1])));
  // The line's bound address and port, read and dropped.
  std::size_t bound = 0;
  if (reply[3] == 1) {
    bound = 4;
  } else if (reply[3] == 4) {
    bound = 16;
  } else if (reply[3] == 3) {
    // A name carries its own length byte in front.
    const std::string size = co_await read_exactly(line, 1);
    bound = static_cast<unsigned char>(size[0]);
  } else {
    co_return failed("socks5: malformed reply");
  }
  // Has to be read although unused, or these bytes would reach the client as the start of the
  // destination's data. The extra 2 is the port, so an IPv4 reply takes 6 bytes here and an IPv6
  // one 18.
  const std::string address_and_port = co_await read_exactly(line, bound + 2);
  co_return Opened();
}

asio::awaitable<Opened> http_connect(tcp::socket& line, const Upstream& up, const std::string& host,
                                     std::uint16_t port) {
  const std::string target = host_port(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!up.username.empty() || !up.password.empty()) {
    request += "Proxy-Authorization: Basic " + base64(up.username + ":" + up.password) + "\r\n";
  }
  request += "\r\n";
  co_await send(line, std::move(request));

  std::string answer;
  std::array<char, 4096> chunk;
  std::size_t head_end;
  // Searches the whole answer again after each read, so a blank line split across two reads is
  // still found.
  while ((head_end = answer.find("\r\n\r\n")) == std::string::npos) {
    // Tested before reading, so the answer can pass the limit by up to one chunk.
    if (answer.size() > http::kMaxHead) co_return failed("http: answer head too large");
    const std::size_t n = co_await line.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    answer.append(chunk.data(), n);
  }
  // "HTTP/1.1 200 Connection established"
  const std::string status_line = answer.substr(0, answer.find("\r\n"));
  const auto space = status_line.find(' ');
  // The three characters after the first space, "200" in the example above. Without a space the
  // status is empty and the answer counts as malformed, so the substr below always has a valid
  // position.
  const std::string status = space == std::string::npos ? std::string() : status_line.substr(space + 1, 3);
  if (!status_line.starts_with("HTTP/1.") || status.size() != 3) co_return failed("http: malformed answer");
  if (status != "200") co_return failed("http: unexpected status: " + status_line.substr(space + 1));
  Opened out;
  // One read can take in the end of the head together with the destination's first bytes, as when
  // its server speaks first. Skipping the 4 characters of the blank line leaves just those.
  out.early = answer.substr(head_end + 4);
  co_return out;
}

// host is a copy in this frame, which the handshakes can refer to across their awaits.
asio::awaitable<Opened> speak(tcp::socket& line, const Upstream& upstream, std::string host, std::uint16_t port) {
  const char* protocol = upstream.protocol == UpstreamProtocol::socks5 ? "socks5" : "http";
  try {
    if (upstream.protocol == UpstreamProtocol::socks5) co_return co_await socks5(line, upstream, host, port);
    co_return co_await http_connect(line, upstream, host, port);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::eof) co_return failed(std::string(protocol) + ": the line closed the connection");
    co_return failed(std::string(protocol) + ": " + error_text(e.code()));
  }
}

}  // namespace

asio::awaitable<Opened> open_through(tcp::socket& line, const Upstream& upstream, std::string host, std::uint16_t port,
                                     Millis limit) {
  // The limit covers the whole handshake, not each read. The socket still belongs to the caller;
  // after a timeout it may be halfway through a reply and is of no further use.
  auto opened = co_await with_timeout(speak(line, upstream, std::move(host), port), limit);
  if (opened) co_return std::move(*opened);
  Opened out;
  // Lets via_line() report a timeout rather than a dial error.
  out.timed_out = true;
  out.error = "i/o timeout";
  co_return out;
}

}  // namespace standin
