#include "singbox/core_api.h"

#include <fmt/format.h>

#include "lkgc/crypto.h"
#include "singbox/core.h"

namespace orla::singbox {

const std::string& core_api_secret() {
  static const std::string secret = [] {
    unsigned char bytes[32];
    lkgc::crypto::random_bytes(bytes, sizeof bytes);
    std::string hex;
    hex.reserve(2 * sizeof bytes);
    for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
  }();
  return secret;
}

http::Request core_api_request(std::string method, std::string_view path) {
  http::Request request;
  request.method = std::move(method);
  request.url = fmt::format("http://127.0.0.1:{}{}", clash_port(), path);
  request.headers = {{"authorization", "Bearer " + core_api_secret()}};
  return request;
}

}  // namespace orla::singbox
