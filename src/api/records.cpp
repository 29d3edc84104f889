/*
 * Converts the account answers and the sticky file between JSON text and structs. Each read
 * function hands its text to a static field table, which yields the record or an error text. Each
 * write function joins the text by hand, because nlohmann::json would sort the keys by name. The
 * key names in a table and in its writer must stay the same, or written text can no longer be read
 * back.
 */
#include "api/records.h"

#include "util/json_value.h"
#include "util/record.h"

namespace orla::api {
namespace {

using record::Presence;
using record::RecordTable;

// The table is built on the first call and then shared; C++ makes that initialisation happen once
// even with several threads. The three Defaulted fields may be absent from the answer, while the
// others are required.
const RecordTable<LoginResp>& login_reader() {
  static const auto reader = RecordTable<LoginResp>("LoginResp")
                                 .field("access_token", &LoginResp::access_token)
                                 .field("refresh_token", &LoginResp::refresh_token)
                                 .field("expires_in", &LoginResp::expires_in)
                                 .field("user_id", &LoginResp::user_id)
                                 .field("email", &LoginResp::email)
                                 .field("bootstrap_endpoints", &LoginResp::bootstrap_endpoints, Presence::Defaulted)
                                 .field("client_config", &LoginResp::client_config, Presence::Defaulted)
                                 .field("subscription_url", &LoginResp::subscription_url, Presence::Defaulted);
  return reader;
}

const RecordTable<RegisterResp>& register_reader() {
  static const auto reader = RecordTable<RegisterResp>("RegisterResp")
                                 .field("user_id", &RegisterResp::user_id)
                                 .field("need_email_verified", &RegisterResp::need_email_verified);
  return reader;
}

// No field is Defaulted, so an answer without a new refresh_token is an error and does not yield
// an empty token.
const RecordTable<RefreshResp>& refresh_reader() {
  static const auto reader = RecordTable<RefreshResp>("RefreshResp")
                                 .field("access_token", &RefreshResp::access_token)
                                 .field("refresh_token", &RefreshResp::refresh_token)
                                 .field("expires_in", &RefreshResp::expires_in);
  return reader;
}

// A file that lacks base or ok_at is rejected, and load_sticky_file_once then goes on without a
// sticky base.
const RecordTable<StickyFile>& sticky_reader() {
  static const auto reader =
      RecordTable<StickyFile>("StickyFile").field("base", &StickyFile::base).field("ok_at", &StickyFile::ok_at);
  return reader;
}

// Compact JSON; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const nlohmann::json& j) { return orla::json::dump_compact(j); }

// Compact JSON of one string with the standard escapes.
std::string str(const std::string& s) { return dump(nlohmann::json(s)); }

}  // namespace

tl::expected<LoginResp, std::string> read_login_resp(std::string_view text) { return login_reader().read_text(text); }
tl::expected<RegisterResp, std::string> read_register_resp(std::string_view text) {
  return register_reader().read_text(text);
}
tl::expected<RefreshResp, std::string> read_refresh_resp(std::string_view text) {
  return refresh_reader().read_text(text);
}
tl::expected<StickyFile, std::string> read_sticky_file(std::string_view bytes) {
  return sticky_reader().read_text(bytes);
}

// Strings pass through str(), so a quote or backslash in a value cannot break the JSON; numbers
// need no escaping.
std::string write_login_resp(const LoginResp& r) {
  std::string out = "{\"access_token\":" + str(r.access_token);
  out += ",\"refresh_token\":" + str(r.refresh_token);
  out += ",\"expires_in\":" + std::to_string(r.expires_in);
  out += ",\"user_id\":" + std::to_string(r.user_id);
  out += ",\"email\":" + str(r.email);
  // The parentheses matter: with braces, nlohmann::json may wrap the list in a second array. An
  // empty list is written as [].
  out += ",\"bootstrap_endpoints\":" + dump(nlohmann::json(r.bootstrap_endpoints));
  // An absent configuration and one that holds JSON null both come out as null. Keys inside the
  // configuration are sorted by name.
  out += ",\"client_config\":" + (r.client_config ? dump(*r.client_config) : std::string("null"));
  out += ",\"subscription_url\":" + (r.subscription_url ? str(*r.subscription_url) : std::string("null"));
  out += "}";
  return out;
}

// User 7 with no verification needed gives {"user_id":7,"need_email_verified":false}. The literals
// are spelled out because std::to_string would turn the bool into 0 or 1.
std::string write_register_resp(const RegisterResp& r) {
  return "{\"user_id\":" + std::to_string(r.user_id) +
         ",\"need_email_verified\":" + (r.need_email_verified ? "true" : "false") + "}";
}

std::string write_refresh_resp(const RefreshResp& r) {
  return "{\"access_token\":" + str(r.access_token) + ",\"refresh_token\":" + str(r.refresh_token) +
         ",\"expires_in\":" + std::to_string(r.expires_in) + "}";
}

// Base "a" saved at 1000 gives {"base":"a","ok_at":1000}, the form that read_sticky_file accepts.
std::string write_sticky_file(const StickyFile& r) {
  return "{\"base\":" + str(r.base) + ",\"ok_at\":" + std::to_string(r.ok_at) + "}";
}

}  // namespace orla::api
