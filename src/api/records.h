#pragma once
// The control plane's account answers and the sticky-base file, read strictly and written back as compact
// JSON with every field in declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace orla::api {

struct LoginResp {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::uint64_t user_id = 0;
  std::string email;
  std::vector<std::string> bootstrap_endpoints;
  std::optional<nlohmann::json> client_config;
  std::optional<std::string> subscription_url;
};

struct RegisterResp {
  std::uint64_t user_id = 0;
  bool need_email_verified = false;
};

struct RefreshResp {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
};

struct StickyFile {
  std::string base;
  std::uint64_t ok_at = 0;
};

// Reads one whole JSON text; the error names the problem ("missing field `email`", ...). It stays the record
// reader's text: callers only quote it.
[[nodiscard]] tl::expected<LoginResp, std::string> read_login_resp(std::string_view text);
[[nodiscard]] tl::expected<RegisterResp, std::string> read_register_resp(std::string_view text);
[[nodiscard]] tl::expected<RefreshResp, std::string> read_refresh_resp(std::string_view text);
[[nodiscard]] tl::expected<StickyFile, std::string> read_sticky_file(std::string_view bytes);

[[nodiscard]] std::string write_login_resp(const LoginResp& r);
[[nodiscard]] std::string write_register_resp(const RegisterResp& r);
[[nodiscard]] std::string write_refresh_resp(const RefreshResp& r);
[[nodiscard]] std::string write_sticky_file(const StickyFile& r);

}  // namespace orla::api
