#include "control_plane.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "line_server.h"
#include "totp.h"

namespace demo {
namespace {

using json = nlohmann::json;

// Used both for the expiry stored with an access token and for the expires_in sent to the client,
// so the two agree.
constexpr int kTokenLifetimeSecs = 3600;
constexpr int kResendAfterSecs = 60;
constexpr std::int64_t kDeviceLimit = 3;
// The ull suffix makes the product 64 bits wide, which the uses need: 200 * kGiB is 214748364800,
// far beyond 32 bits.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Uses gmtime_r, not local time, because the format ends in Z. iso_time(0) gives
// 1970-01-01T00:00:00Z.
std::string iso_time(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    // char may be signed: without the cast a byte such as 0xAF would be negative and index before
    // the table. As 175 it gives 10 and 15, so "af".
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string random_hex(std::size_t bytes) { return hex(random_bytes(bytes)); }

std::string random_uuid() {
  std::string b = random_bytes(16);
  // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two
  // bits of byte 8 become 10. A byte 6 of 0xE7 turns into 0x07 | 0x40 = 0x47.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Joins four random bytes into one number and keeps its last six decimal digits. A remainder of 42
// becomes "42" with four zeros in front, "000042". The remainder is at most 999999, so the
// subtraction for the padding cannot wrap.
std::string six_digits() {
  const std::string b = random_bytes(4);
  std::uint32_t n = 0;
  for (const char ch : b) n = (n << 8) | static_cast<unsigned char>(ch);
  std::string code = std::to_string(n % 1'000'000);
  return std::string(6 - code.size(), '0') + code;
}

// `bytes` counts digest bytes, not hex digits: 4 gives 8 characters and 16 gives 32. It must not
// exceed 32, the size of a SHA-256 digest, since the rest of the buffer is never filled.
std::string sha256_hex(std::string_view text, std::size_t bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), bytes));
}

// Derives 32 raw bytes with PBKDF2. The same password and salt give the same bytes, which sign-in
// relies on. password_matches compares exactly 32 bytes, so a new length has to change there too.
std::string password_hash(std::string_view password, std::string_view salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10'000,
                    EVP_sha256(), sizeof out, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Why 127.0.0.1:`port` cannot be bound, learnt from a bind of its own (the server library keeps the reason).
std::string bind_failure(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  // The same option start sets on the server's socket, so this trial bind meets the same
  // conditions and does not blame connections that are still closing.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // errno is kept before the close, which may overwrite it.
  const int error = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  if (error == EADDRINUSE) return "the port is in use (another demo control plane or program listens there)";
  // The trial can succeed when the port was freed after the server's attempt; then there is no
  // system error to quote.
  return error != 0 ? std::strerror(error) : "the port could not be bound";
}

// ---- the model ----

struct Device {
  std::string id;
  std::string platform;
  std::string ip;
  std::int64_t last_seen = 0;
};

// Lives by value in the accounts map. Map nodes do not move, so the pointers and references
// handlers hold stay valid while other accounts are added.
struct Account {
  std::uint64_t id = 0;
  std::string uuid;
  std::string email;
  std::string salt;
  std::string password_hash;
  bool verified = false;
  std::string code;  // the e-mail verification code last sent
  // Serves two clocks: a code is accepted for 600 seconds after this moment, and a new one is held
  // back for kResendAfterSecs.
  std::int64_t code_sent_at = 0;
  std::string totp_secret;   // raw bytes, while two-factor sign-in is on
  std::string pending_totp;  // raw bytes of the last set-up, until enabled
  std::string sub_token;     // the token of the personal subscription link
  std::int64_t created_at = 0;
  std::int64_t expire_at = 0;
  std::map<std::string, Device> devices;
  std::set<std::string> evicted;  // devices removed by the user: their sessions end
};

// The value type of both token maps. expires_at is compared with the clock for access tokens;
// refresh sessions store 0 there.
struct Session {
  std::uint64_t account = 0;
  std::string device;
  std::int64_t expires_at = 0;
};

// One line of the subscription and the forwarding proxy that serves it.
struct Line {
  std::string tag;
  std::string type;  // "socks" or "http": the outbound type the subscription gives it
  std::string name;
  std::string country;
  std::string pid;
  // Without a role the line is left out of the x-orla-line-roles header.
  std::optional<std::string> role;
  std::unique_ptr<LineServer> server;
};

// The default on device_limit lets handlers write an error as three values in braces.
struct ErrorReply {
  int status;
  std::string message;
  std::string code;
  std::optional<std::int64_t> device_limit = std::nullopt;
};

// Nests the fields under "error" and adds device_limit only when it is set. It returns void, as
// the route handlers do, so they can answer and leave in one `return send_error(...)`.
void send_error(httplib::Response& res, const ErrorReply& e) {
  json error = {{"message", e.message}, {"code", e.code}};
  if (e.device_limit) error["device_limit"] = *e.device_limit;
  res.status = e.status;
  res.set_content(json{{"error", error}}.dump(), "application/json");
}

void send_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Parses with exceptions off, so bad text comes back as a discarded value instead of throwing out
// of the handler. Arrays and plain values are refused too, so callers can look up keys at once.
std::optional<json> json_body(const httplib::Request& req) {
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// A missing key and a value that is not a string look the same to the caller. An empty string
// counts as present.
std::optional<std::string> text_member(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const ErrorReply kBadRequest{400, "请求格式不对", "bad_request"};
const ErrorReply kSignedOut{401, "登录已过期，请重新登录", "unauthorized"};

}  // namespace

struct ControlPlane::Impl {
  Options options;
  httplib::Server server;
  std::thread server_thread;
  std::uint16_t port = 0;
  // Set at the very end of a successful start and swapped to false by stop, so the teardown runs
  // once even when stop is called before the destructor.
  std::atomic<bool> running{false};

  // Guards the model below, since the server may run handlers on several threads. It is not
  // recursive: helpers such as find_by_email expect it to be held and must not lock it again. It
  // is mutable so that const queries such as stats can lock it.
  mutable std::mutex mutex;
  // start creates the demo account before the server thread exists, so that account gets 1000.
  std::uint64_t next_id = 1000;
  std::map<std::uint64_t, Account> accounts;
  // An index into accounts. create_account writes both, and lookups use accounts.at, which throws
  // if an id here had no account.
  std::map<std::string, std::uint64_t> by_email;
  std::map<std::string, Session> access_tokens;
  std::map<std::string, Session> refresh_tokens;
  // Keeps the keys of summaries from earlier requests too, so a repeated upload is recognized.
  std::set<std::string> summary_keys;
  json announcements;  // the active announcements' items; a test may replace them
  Stats stats;
  std::vector<std::unique_ptr<Line>> lines;

  void log(std::string_view line) const {
    // Handlers log while they hold the mutex, as send_code does. A log callback must therefore not
    // call stats, set_line_up or verification_code, which would wait for the same mutex.
    if (options.log) {
      options.log(line);
    } else {
      std::cerr << "[demo-control-plane] " << line << std::endl;
    }
  }

  // ---- lines ----

  tl::expected<void, std::string> open_lines() {
    // subscription_body builds its groups from tags[0], tags[1] and tags[2], so at least three
    // entries are needed and their order decides the group members. A nullptr in the last column
    // means no role.
    const std::vector<std::tuple<const char*, const char*, const char*, const char*, const char*, const char*>> specs =
        {
            {"🇭🇰 香港 01", "socks", "香港 01", "HK", "p-hk-01", "game"},
            {"🇯🇵 东京 02", "http", "东京 02", "JP", "p-jp-02", "stable"},
            {"🇺🇸 洛杉矶 03", "socks", "洛杉矶 03", "US", "p-us-03", nullptr},
        };
    for (const auto& [tag, type, name, country, pid, role] : specs) {
      auto line = std::make_unique<Line>();
      line->tag = tag;
      line->type = type;
      line->name = name;
      line->country = country;
      line->pid = pid;
      if (role) line->role = role;
      line->server = std::make_unique<LineServer>(tag, [this](std::string_view text) { log(text); });
      // Returns at the first failure and leaves the lines opened so far in `lines`; start then
      // calls close_lines to stop them.
      if (auto started = line->server->start(); !started) return started;
      lines.push_back(std::move(line));
    }
    return {};
  }

  void close_lines() {
    for (auto& line : lines) line->server->stop();
    lines.clear();
  }

  // Compares the tag byte for byte, emoji included. The pointer stays valid until close_lines,
  // because the vector holds pointers and not the lines themselves.
  Line* find_line(std::string_view tag) const {
    for (const auto& line : lines) {
      if (line->tag == tag) return line.get();
    }
    return nullptr;
  }

  // Stops a line (cutting the connections it carries) or starts it again on its port.
  tl::expected<void, std::string> set_line_up(std::string_view tag, bool up) {
    Line* line = find_line(tag);
    if (line == nullptr) return tl::unexpected("no line " + std::string(tag));
    if (!up) {
      line->server->stop();
      return {};
    }
    // Asks for the port it had before: subscriptions already handed out name that port, and a
    // different one would leave those clients without the line.
    auto started = line->server->start(line->server->port());
    if (started) log("line " + line->tag + " started");
    return started;
  }

  // Test control: POST /demo/line {"tag", "up"} stops or restarts one line.
  void line_routes() {
    server.Post("/demo/line", [this](const httplib::Request& req, httplib::Response& res) {
      const auto body = json_body(req);
      const auto tag = body ? text_member(*body, "tag") : std::nullopt;
      if (!tag || !body->contains("up") || !(*body)["up"].is_boolean()) return send_error(res, kBadRequest);
      // Looked up first so that an unknown tag answers 404, while a line that cannot start again
      // answers 409.
      if (find_line(*tag) == nullptr) return send_error(res, {404, "没有这条线路", "line_not_found"});
      if (auto done = set_line_up(*tag, (*body)["up"].get<bool>()); !done) {
        return send_error(res, {409, done.error(), "line_unavailable"});
      }
      res.status = 204;
    });
  }

  // Adds what the line listeners counted to `out`.
  void count_lines(Stats& out) const {
    for (const auto& line : lines) {
      out.line_dials[line->tag] = line->server->accepted();
      out.line_relays[line->tag] = line->server->relayed();
    }
  }

  // ---- accounts and sessions (the mutex is held) ----

  Account& create_account(const std::string& email, const std::string& password) {
    // Does not check for an existing e-mail: a second call with the same one would point the index
    // at the new account. The register route looks it up first.
    Account a;
    a.id = next_id++;
    a.uuid = random_uuid();
    a.email = email;
    a.salt = random_bytes(16);
    a.password_hash = password_hash(password, a.salt);
    a.sub_token = random_hex(16);
    a.created_at = now_secs();
    // 30 days, or 2592000 seconds, after creation.
    a.expire_at = a.created_at + 30 * 86400;
    by_email[email] = a.id;
    return accounts[a.id] = std::move(a);
  }

  Account* find_by_email(const std::string& email) {
    const auto it = by_email.find(email);
    return it == by_email.end() ? nullptr : &accounts.at(it->second);
  }

  // The code goes to the log instead of a mailbox, and verification_code can read it. A new code
  // replaces the last one and restarts both waits measured from code_sent_at.
  void send_code(Account& a) {
    a.code = six_digits();
    a.code_sent_at = now_secs();
    log("verification code for " + a.email + ": " + a.code);
  }

  // Requests without the header share one id and so appear as a single device.
  static std::string device_of(const httplib::Request& req) {
    const auto id = req.get_header_value("x-orla-device");
    return id.empty() ? "unknown-device" : id;
  }

  void see_device(Account& a, const httplib::Request& req) {
    // Creates the entry the first time an id is seen and refreshes it after that.
    Device& d = a.devices[device_of(req)];
    d.id = device_of(req);
    const auto client = req.get_header_value("x-orla-client");
    // Keeps what stands before the slash: "linux/1.2" gives "linux". Without a slash find returns
    // npos and the whole text is kept.
    d.platform = client.substr(0, client.find('/'));
    d.ip = req.remote_addr;
    d.last_seen = now_secs();
  }

  // Makes a fresh pair bound to one device. 24 random bytes give tokens of 48 hex characters.
  json issue_tokens(Account& a, const std::string& device) {
    const std::string access = random_hex(24);
    const std::string refresh = random_hex(24);
    // Lifts an earlier removal; otherwise authorized would turn the device away right after it
    // signed in again.
    a.evicted.erase(device);
    access_tokens[access] = Session{a.id, device, now_secs() + kTokenLifetimeSecs};
    refresh_tokens[refresh] = Session{a.id, device, 0};
    return {{"access_token", access}, {"refresh_token", refresh}, {"expires_in", kTokenLifetimeSecs}};
  }

  json client_config() const {
    const std::string probe = base() + "/generate_204";
    return {{"config_refresh_minutes", 360},
            {"egress_probe_urls", {probe}},
            {"lkgc_grace_hours", 72},
            {"support_email", "support@orlanet.test"},
            {"n3",
             {{"events", {{"desktop", true}}},
              {"upload", {{"desktop", true}}},
              {"upload_interval_minutes", 30},
              {"targets", {{"demo-204", probe}}}}}};
  }

  // Shared by login and verify-code, so confirming the e-mail also signs the user in. The link is
  // built from base(), which needs the port that start has bound.
  json login_answer(Account& a, const httplib::Request& req) {
    see_device(a, req);
    json answer = issue_tokens(a, device_of(req));
    answer["user_id"] = a.id;
    answer["email"] = a.email;
    answer["bootstrap_endpoints"] = json::array();
    answer["client_config"] = client_config();
    answer["subscription_url"] = base() + "/sub/" + a.sub_token;
    return answer;
  }

  // The account of the request's bearer token, or the error to answer.
  tl::expected<Account*, ErrorReply> authorized(const httplib::Request& req) {
    const auto header = req.get_header_value("Authorization");
    if (!header.starts_with("Bearer ")) return tl::unexpected(kSignedOut);
    // "Bearer " has 7 characters, so the rest is the token. A token still works in the second
    // equal to its expires_at.
    const auto it = access_tokens.find(header.substr(7));
    if (it == access_tokens.end() || it->second.expires_at < now_secs()) return tl::unexpected(kSignedOut);
    Account& a = accounts.at(it->second.account);
    // Goes by the device the token was issued to, not by the header of this request.
    if (a.evicted.contains(it->second.device)) {
      return tl::unexpected(ErrorReply{401, "此设备已被移除，请重新登录", "device_evicted", kDeviceLimit});
    }
    // Stands after the refusals, so a rejected request neither refreshes a device nor puts a
    // removed one back on the list.
    see_device(a, req);
    return &a;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // ---- the subscription ----

  std::string subscription_body() const {
    // Built anew from `lines` for each request, so the ports are the current ones. "select" offers
    // the automatic groups, each line and "direct"; the groups test the lines they list.
    json outbounds = json::array();
    std::vector<std::string> tags;
    json node_meta = json::object();
    for (const auto& line : lines) tags.push_back(line->tag);
    json select_members = {"auto", "⚡ 影音游戏", "🛡 稳定优先"};
    for (const auto& t : tags) select_members.push_back(t);
    select_members.push_back("direct");
    outbounds.push_back({{"type", "selector"}, {"tag", "select"}, {"outbounds", select_members}, {"default", "auto"}});
    outbounds.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", tags}});
    outbounds.push_back({{"type", "urltest"}, {"tag", "⚡ 影音游戏"}, {"outbounds", {tags[0], tags[1]}}});
    outbounds.push_back({{"type", "urltest"}, {"tag", "🛡 稳定优先"}, {"outbounds", {tags[1], tags[2]}}});
    for (const auto& line : lines) {
      json o = {
          {"type", line->type}, {"tag", line->tag}, {"server", "127.0.0.1"}, {"server_port", line->server->port()}};
      if (line->type == "socks") o["version"] = "5";
      outbounds.push_back(std::move(o));
      node_meta[line->tag] = {{"name", line->name}, {"country", line->country}};
    }
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    const json config = {{"log", {{"level", "info"}}},
                         {"outbounds", outbounds},
                         {"route", {{"final", "select"}}},
                         {"_orlanet", {{"node_meta", node_meta}}}};
    // json keeps object keys sorted, so an unchanged state gives the same text. The ETag is a hash
    // of this text and depends on that.
    return config.dump(2);
  }

  // Writes "1;" and then one entry per line, joined by commas: eight hex digits of the hashed tag,
  // then ":" and the pid, or "=" and the role. With the built-in lines the first form ends in
  // :p-hk-01, :p-jp-02 and :p-us-03 entries, the second in =game and =stable, as the third line
  // has no role.
  std::string header_of(bool roles) const {
    std::string value = "1;";
    // Tracks the first entry written rather than the first line, so a skipped line cannot leave a
    // comma at the front.
    bool first = true;
    for (const auto& line : lines) {
      if (roles && !line->role) continue;
      value += (first ? "" : ",") + sha256_hex(line->tag, 4) + (roles ? "=" + *line->role : ":" + line->pid);
      first = false;
    }
    return value;
  }

  void subscription(const httplib::Request& req, httplib::Response& res) {
    // Takes the mutex itself, because its route is registered without post or signed_in. Calling
    // it with the mutex held would deadlock.
    std::lock_guard lock(mutex);
    const std::string key = req.matches[1];
    const Account* account = nullptr;
    for (const auto& [id, a] : accounts) {
      if (a.sub_token == key || a.uuid == key) account = &a;
    }
    if (account == nullptr) return send_error(res, {404, "订阅不存在或链接已重置", "subscription_not_found"});
    // Counted before the ETag is compared, so a fetch answered with 304 adds to both counters.
    ++stats.subscription_fetches;
    const std::string body = subscription_body();
    const std::string etag = "\"" + sha256_hex(body, 16) + "\"";
    res.set_header("etag", etag);
    // The quotes are part of the value, and the whole header must equal it. A match answers
    // without a body and without the headers set further down.
    if (req.get_header_value("if-none-match") == etag) {
      ++stats.not_modified;
      res.status = 304;
      return;
    }
    const std::uint64_t total = 200 * kGiB;
    // 3 GiB up and 17 GiB down add up to the 20 GiB that /api/v1/user/me reports as used; both
    // places also use 200 GiB as the total.
    res.set_header("subscription-userinfo",
                   "upload=" + std::to_string(3 * kGiB) + "; download=" + std::to_string(17 * kGiB) +
                       "; total=" + std::to_string(total) + "; expire=" + std::to_string(account->expire_at));
    res.set_header("x-orla-path-map", header_of(false));
    res.set_header("x-orla-line-roles", header_of(true));
    res.set_content(body, "application/json");
  }

  // ---- routes ----

  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  using Texts = std::vector<std::string>;

  // The text members `keys` of the request's JSON body, in order; none when the body is no object or one is
  // missing.
  static std::optional<Texts> texts(Req req, const std::vector<const char*>& keys) {
    // Gives all values or none, so v[i] belongs to keys[i] and handlers can index without checking
    // the size.
    const auto body = json_body(req);
    if (!body) return std::nullopt;
    Texts out;
    for (const char* key : keys) {
      auto value = text_member(*body, key);
      if (!value) return std::nullopt;
      out.push_back(std::move(*value));
    }
    return out;
  }

  static bool password_matches(const Account& a, const std::string& password) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ. The hash computed here is a
    // temporary that lives until the comparison has returned.
    return CRYPTO_memcmp(password_hash(password, a.salt).data(), a.password_hash.data(), 32) == 0;
  }

  // A POST route reading `keys` from its JSON body (400 without them); it runs under the mutex.
  void post(const char* path, std::vector<const char*> keys, std::function<void(const Texts&, Req, Res)> handle) {
    // The server keeps this lambda and runs it later, so the keys and the handler are moved into
    // it. The body is read before the lock: a malformed request never waits for the mutex.
    server.Post(path, [this, keys = std::move(keys), handle = std::move(handle)](Req req, Res res) {
      const auto values = texts(req, keys);
      if (!values) return send_error(res, kBadRequest);
      std::lock_guard lock(mutex);
      handle(*values, req, res);
    });
  }

  // A route of a signed-in account (401 without a valid bearer token); it runs under the mutex. A POST route
  // reads `keys` from its JSON body first.
  void signed_in(const char* method, const char* path, std::vector<const char*> keys,
                 std::function<void(Account&, const Texts&, Req, Res)> handle) {
    auto route = [this, keys = std::move(keys), handle = std::move(handle)](Req req, Res res) {
      // Taken before authorized, which reads the token and account maps, and held until the
      // handler returns. Handlers must not lock it again.
      std::lock_guard lock(mutex);
      // Comes before the body is read, so a request without a valid token gets 401 even when its
      // body is malformed.
      auto account = authorized(req);
      if (!account) return send_error(res, account.error());
      Texts values;
      // Without keys the body is not parsed, which lets GET and DELETE requests and the two-factor
      // set-up come without one. Handlers that need arrays parse it themselves.
      if (!keys.empty()) {
        auto read = texts(req, keys);
        if (!read) return send_error(res, kBadRequest);
        values = std::move(*read);
      }
      handle(**account, values, req, res);
    };
    // Compares text, where comparing the two char pointers would compare addresses. A method that
    // is neither GET nor DELETE is registered as POST.
    if (std::string_view(method) == "GET") {
      server.Get(path, route);
    } else if (std::string_view(method) == "DELETE") {
      server.Delete(path, route);
    } else {
      server.Post(path, route);
    }
  }

  // The two-factor code of a request against `secret`: an error to answer, or none.
  static std::optional<ErrorReply> wrong_totp(const std::string& secret, const std::string& code) {
    // The result is turned round: an empty optional means the code is right.
    if (totp_matches(secret, code, now_secs())) return std::nullopt;
    return ErrorReply{400, "验证码错误", "invalid_totp"};
  }

  void routes() {
    account_routes();
    two_factor_routes();
    user_routes();
    client_routes();
    demo_routes();
    log_requests();
  }

  // Registration, e-mail verification, sign-in, token refresh and password changes.
  void account_routes() {
    post("/api/v1/auth/register", {"email", "password"}, [this](const Texts& v, Req, Res res) {
      const std::string& email = v[0];
      // The first failing check answers, so a taken address with a short password reports the
      // password.
      if (email.find('@') == std::string::npos) return send_error(res, {400, "邮箱格式不对", "invalid_email"});
      if (v[1].size() < 8) return send_error(res, {400, "密码至少 8 位", "weak_password"});
      if (find_by_email(email)) return send_error(res, {409, "该邮箱已注册", "email_taken"});
      Account& a = create_account(email, v[1]);
      send_code(a);
      // No tokens are issued yet; the account can sign in only once verify-code has accepted the
      // code.
      send_json(res, {{"user_id", a.id}, {"need_email_verified", true}});
    });

    post("/api/v1/auth/verify-code", {"email", "code"}, [this](const Texts& v, Req req, Res res) {
      Account* a = find_by_email(v[0]);
      // The test for an empty code is needed: a used code is cleared, and an empty "code" in the
      // request would otherwise match it.
      if (!a || a->code.empty() || a->code != v[1] || now_secs() - a->code_sent_at > 600) {
        return send_error(res, {400, "验证码不对或已过期", "invalid_code"});
      }
      a->verified = true;
      a->code.clear();
      send_json(res, login_answer(*a, req));
    });

    post("/api/v1/auth/resend-verification", {"email"}, [this](const Texts& v, Req, Res res) {
      Account* a = find_by_email(v[0]);
      // An unknown address and a verified one both get 204, and nothing is sent.
      if (a && !a->verified) {
        // After 59 seconds this refuses and after 60 it sends. The login route uses the same limit
        // from the other side.
        if (now_secs() - a->code_sent_at < kResendAfterSecs) {
          return send_error(res, {429, "发送太频繁，请 60 秒后再试", "rate_limited"});
        }
        send_code(*a);
      }
      res.status = 204;
    });

    post("/api/v1/auth/password-reset", {"email"}, [this](const Texts& v, Req, Res res) {
      log("password reset asked for " + v[0] + " (the demo sends no mail)");
      res.status = 204;
    });

    post("/api/v1/auth/login", {"email", "password"}, [this](const Texts& v, Req req, Res res) {
      Account* a = find_by_email(v[0]);
      // An unknown address and a wrong password get the same answer.
      if (!a || !password_matches(*a, v[1])) return send_error(res, {401, "邮箱或密码不对", "invalid_credentials"});
      if (!a->verified) {
        // A correct password on an unverified account sends a fresh code unless the last one is
        // under 60 seconds old. Either way the answer is 403, and the user goes on with
        // verify-code.
        if (now_secs() - a->code_sent_at >= kResendAfterSecs) send_code(*a);
        return send_error(res, {403, "邮箱还没验证，请输入邮件里的验证码", "email_not_verified"});
      }
      if (!a->totp_secret.empty()) {
        // Read here and not listed among the route's keys, since a missing member there answers
        // 400. Here an absent or empty code answers totp_required, which tells the client to ask
        // for one; a wrong code answers invalid_totp.
        const auto totp = texts(req, {"totp_code"});
        if (!totp || totp->front().empty()) return send_error(res, {401, "请输入两步验证码", "totp_required"});
        if (!totp_matches(a->totp_secret, totp->front(), now_secs())) {
          return send_error(res, {401, "两步验证码不对", "invalid_totp"});
        }
      }
      send_json(res, login_answer(*a, req));
    });

    post("/api/v1/auth/refresh", {"refresh_token"}, [this](const Texts& v, Req, Res res) {
      const auto it = refresh_tokens.find(v[0]);
      if (it == refresh_tokens.end()) return send_error(res, {401, "登录已过期，请重新登录", "invalid_refresh_token"});
      // Copied because the next line erases the node that `it` points to.
      const Session session = it->second;
      // A refresh token works once: it is gone even when the device turns out to be removed. On
      // success the client gets a new pair.
      refresh_tokens.erase(it);
      Account& a = accounts.at(session.account);
      if (a.evicted.contains(session.device)) {
        return send_error(res, {401, "此设备已被移除，请重新登录", "device_evicted", kDeviceLimit});
      }
      send_json(res, issue_tokens(a, session.device));
    });

    signed_in("POST", "/api/v1/auth/change-password", {"current_password", "new_password"},
              [](Account& a, const Texts& v, Req, Res res) {
                if (!password_matches(a, v[0])) return send_error(res, {400, "当前密码不对", "wrong_password"});
                if (v[1].size() < 8) return send_error(res, {400, "新密码至少 8 位", "weak_password"});
                // The new salt has to be stored first, because the hash on the next line is made
                // with it.
                a.salt = random_bytes(16);
                a.password_hash = password_hash(v[1], a.salt);
                res.status = 204;
              });
  }

  // Two-factor sign-in: set-up, enabling and disabling.
  void two_factor_routes() {
    signed_in("POST", "/api/v1/auth/2fa/setup", {}, [](Account& a, const Texts&, Req, Res res) {
      // Kept apart from totp_secret, so repeating the set-up leaves the active secret working
      // until a code for the new one is accepted. The 20 bytes are 160 bits, which makes 32 base32
      // characters.
      a.pending_totp = random_bytes(20);
      const std::string secret = base32_encode(a.pending_totp);
      std::string label = a.email;
      if (const auto at = label.find('@'); at != std::string::npos) label.replace(at, 1, "%40");
      send_json(res, {{"secret", secret},
                      {"otpauth_url", "otpauth://totp/OrlaNet:" + label + "?secret=" + secret +
                                          "&issuer=OrlaNet&algorithm=SHA1&digits=6&period=30"}});
    });

    signed_in("POST", "/api/v1/auth/2fa/enable", {"code"}, [](Account& a, const Texts& v, Req, Res res) {
      if (a.pending_totp.empty()) return send_error(res, {400, "请先初始化两步验证", "totp_not_set_up"});
      if (auto wrong = wrong_totp(a.pending_totp, v[0])) return send_error(res, *wrong);
      // Moves the secret over and empties the pending one, so another enable needs a new set-up
      // first.
      a.totp_secret = std::exchange(a.pending_totp, {});
      res.status = 204;
    });

    signed_in("POST", "/api/v1/auth/2fa/disable", {"code"}, [](Account& a, const Texts& v, Req, Res res) {
      if (a.totp_secret.empty()) return send_error(res, {400, "两步验证没有开启", "totp_not_enabled"});
      // Turning it off takes a current code, not just a signed-in session.
      if (auto wrong = wrong_totp(a.totp_secret, v[0])) return send_error(res, *wrong);
      a.totp_secret.clear();
      res.status = 204;
    });
  }

  // The signed-in user's profile and devices, the plans and the announcements.
  void user_routes() {
    signed_in("GET", "/api/v1/user/me", {}, [](Account& a, const Texts&, Req, Res res) {
      send_json(res, {{"id", a.id},
                      {"uuid", a.uuid},
                      {"email", a.email},
                      {"status", "active"},
                      {"email_verified", a.verified},
                      {"created_at", iso_time(a.created_at)},
                      {"expire_at", iso_time(a.expire_at)},
                      {"plan_id", 1},
                      {"plan_name", "演示月付"},
                      {"traffic_limit_bytes", 200 * kGiB},
                      {"used_traffic_bytes", 20 * kGiB},
                      {"traffic_daily_reset", false},
                      {"traffic_reset_at", iso_time(a.expire_at)},
                      {"traffic_state", nullptr},
                      {"fup_enforced", false},
                      {"twofa_enabled", !a.totp_secret.empty()}});
    });

    signed_in("GET", "/api/v1/user/me/devices", {}, [](Account& a, const Texts&, Req, Res res) {
      json items = json::array();
      for (const auto& [id, d] : a.devices) {
        // is_active means seen within the last 300 seconds. authorized has just stamped the device
        // that asks, so that one shows as active.
        items.push_back({{"device_id", d.id},
                         {"device_name", ""},
                         {"platform", d.platform},
                         {"is_active", now_secs() - d.last_seen < 300},
                         {"last_seen_ip", d.ip},
                         {"last_seen_at", iso_time(d.last_seen)}});
      }
      send_json(res, {{"items", items}});
    });

    signed_in("DELETE", R"(/api/v1/user/me/devices/(.+))", {}, [](Account& a, const Texts&, Req req, Res res) {
      const std::string id = req.matches[1];
      if (a.devices.erase(id) == 0) return send_error(res, {404, "没有这台设备", "device_not_found"});
      // This mark is what ends the sessions: the tokens stay in their maps, but authorized and the
      // refresh route refuse a device listed here.
      a.evicted.insert(id);
      res.status = 204;
    });

    // Registered on the server directly, so the plans can be read without signing in. The prices
    // are in cents: 2500 is 25.00.
    server.Get("/api/v1/plans", [](Req, Res res) {
      send_json(res, {{"items",
                       {{{"id", 1},
                         {"name", "演示月付"},
                         {"price_cents", 2500},
                         {"duration_days", 30},
                         {"hard_traffic_cap", false},
                         {"traffic_limit_gb", 200}},
                        {{"id", 2},
                         {"name", "演示年付"},
                         {"price_cents", 24000},
                         {"duration_days", 365},
                         {"hard_traffic_cap", false},
                         {"traffic_limit_gb", 200}}}}});
    });

    signed_in("GET", "/api/v1/announcements/active", {}, [this](Account&, const Texts&, Req, Res res) {
      send_json(res, {{"items", announcements}});
    });
  }

  // What the client fetches and reports: its configuration, the subscription, telemetry, path measurements
  // and the egress check.
  void client_routes() {
    server.Get("/api/v1/client/config", [this](Req, Res res) { send_json(res, client_config()); });

    // The group in the pattern is what subscription reads as matches[1]. Other characters, or more
    // than 128, do not match the route at all.
    server.Get(R"(/sub/([A-Za-z0-9_-]{1,128}))", [this](Req req, Res res) { subscription(req, res); });

    signed_in("POST", "/api/v1/client/events", {}, [this](Account&, const Texts&, Req req, Res res) {
      const auto body = json_body(req);
      if (!body || !body->contains("events") || !(*body)["events"].is_array()) return send_error(res, kBadRequest);
      // Counts every element, including those the loop below skips because they are not objects,
      // and this number is returned as accepted.
      const std::size_t n = (*body)["events"].size();
      stats.events += n;
      log("telemetry: " + std::to_string(n) + " event(s) received");
      // Puts "-" in the log for a member that is missing or not text, so one odd event does not
      // stop the others.
      auto label = [](const json& event, const char* key) {
        const auto it = event.find(key);
        return it != event.end() && it->is_string() ? it->get<std::string>() : std::string("-");
      };
      for (const auto& event : (*body)["events"]) {
        if (!event.is_object()) continue;
        log("telemetry event: " + label(event, "kind") + " stage=" + label(event, "stage") +
            " source=" + label(event, "connection_source"));
      }
      send_json(res, {{"accepted", n}});
    });

    signed_in("POST", "/api/v1/client/n3/summaries", {}, [this](Account&, const Texts&, Req req, Res res) {
      const auto body = json_body(req);
      if (!body || !body->contains("summaries") || !(*body)["summaries"].is_array()) {
        return send_error(res, kBadRequest);
      }
      std::size_t accepted = 0;
      std::size_t duplicates = 0;
      for (const auto& s : (*body)["summaries"]) {
        // Joins the fields that identify a measurement; absent ones count as empty or 0. If the
        // same summary comes twice in one upload, the first insert succeeds and the second does
        // not, which gives accepted 1 and duplicates 1. Other members play no part in the
        // comparison.
        const std::string key =
            s.value("probe_version", "") + "|" + s.value("config_revision", "") + "|" + s.value("pid", "") + "|" +
            s.value("protocol", "") + "|" + std::to_string(s.value("window_start", std::int64_t{0})) + "|" +
            std::to_string(s.value("window_seconds", std::int64_t{0})) + "|" + s.value("target_id", "");
        if (summary_keys.insert(key).second) {
          ++accepted;
        } else {
          ++duplicates;
        }
      }
      stats.summaries += accepted;
      stats.duplicate_summaries += duplicates;
      log("path measurements: " + std::to_string(accepted) + " summary(ies) received, " + std::to_string(duplicates) +
          " seen before");
      send_json(res, {{"accepted", accepted}, {"duplicates", duplicates}});
    });

    // The egress check the client configuration names: answered through the core's lines.
    server.Get("/generate_204", [](Req, Res res) { res.status = 204; });
  }

  void demo_routes() {
    // Test controls: an account's membership end (Unix seconds), and the active announcements' items.
    server.Post("/demo/account", [this](Req req, Res res) {
      const auto body = json_body(req);
      const auto email = body ? text_member(*body, "email") : std::nullopt;
      // Refuses fractions and quoted numbers; a negative or past time is allowed, which lets a
      // test end a membership.
      if (!email || !body->contains("expire_at") || !(*body)["expire_at"].is_number_integer()) {
        return send_error(res, kBadRequest);
      }
      std::lock_guard lock(mutex);
      Account* a = find_by_email(*email);
      if (!a) return send_error(res, {404, "没有这个账号", "account_not_found"});
      a->expire_at = (*body)["expire_at"].get<std::int64_t>();
      res.status = 204;
    });

    server.Post("/demo/announcements", [this](Req req, Res res) {
      const auto body = json_body(req);
      if (!body || !body->contains("items") || !(*body)["items"].is_array()) return send_error(res, kBadRequest);
      std::lock_guard lock(mutex);
      // Replaces the whole list and passes the items on as they came, without looking at their
      // members.
      announcements = (*body)["items"];
      res.status = 204;
    });

    server.Get("/demo/stats", [this](Req, Res res) {
      std::lock_guard lock(mutex);
      // A copy, so the figures count_lines adds stay out of the stored counters.
      Stats counted = stats;
      count_lines(counted);
      send_json(res, {{"events", counted.events},
                      {"summaries", counted.summaries},
                      {"duplicate_summaries", counted.duplicate_summaries},
                      {"subscription_fetches", counted.subscription_fetches},
                      {"not_modified", counted.not_modified},
                      {"line_dials", counted.line_dials},
                      {"line_relays", counted.line_relays}});
    });
  }

  void log_requests() {
    // One line per request, without bodies, tokens or the subscription link's token.
    server.set_logger([this](Req req, const httplib::Response& res) {
      std::string path = req.path;
      if (path.starts_with("/sub/")) path = "/sub/…";
      log(req.method + " " + path + " -> " + std::to_string(res.status));
    });
  }
};

ControlPlane::ControlPlane(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // An empty password is replaced by "demo-" and 12 hex digits. demo_password() returns this
  // value, so callers can sign in without choosing one.
  if (impl_->options.demo_password.empty()) impl_->options.demo_password = "demo-" + random_hex(6);
}

ControlPlane::~ControlPlane() { stop(); }

tl::expected<void, std::string> ControlPlane::start() {
  auto& s = *impl_;
  // The lines come first because the subscription needs their ports. Each failure exit below
  // closes them again, as stop does nothing until `running` is set.
  if (auto lines = s.open_lines(); !lines) {
    s.close_lines();
    return lines;
  }
  s.routes();
  s.line_routes();
  s.announcements = json::array({{{"id", 1},
                                  {"level", "normal"},
                                  {"title", "欢迎使用演示服务"},
                                  {"content", "这是本机上的演示控制面：账户只存在内存里，线路都在 127.0.0.1。"},
                                  {"created_at", iso_time(now_secs())}}});
  // Only SO_REUSEADDR (a restart may bind beside connections still closing); the library's default also sets
  // SO_REUSEPORT, under which a second demo "listens" on a taken port and takes half of its connections.
  s.server.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  bool bound = false;
  if (s.options.port == 0) {
    const int port = s.server.bind_to_any_port("127.0.0.1");
    bound = port > 0;
    // A failed bind gives no positive port, so 0 is stored instead of casting a negative number to
    // 16 bits.
    s.port = static_cast<std::uint16_t>(port > 0 ? port : 0);
  } else {
    bound = s.server.bind_to_port("127.0.0.1", s.options.port);
    s.port = s.options.port;
  }
  if (!bound) {
    s.close_lines();
    return tl::unexpected("cannot listen on 127.0.0.1:" + std::to_string(s.options.port) + ": " +
                          bind_failure(s.options.port));
  }
  {
    // Done after the bind and before the thread starts, so the first request already finds the
    // demo account.
    std::lock_guard lock(s.mutex);
    Account& a = s.create_account(s.options.demo_email, s.options.demo_password);
    a.verified = true;
  }
  // The socket is already bound here. The thread uses *impl_ by reference, so it has to be joined
  // before Impl is destroyed; stop does that.
  s.server_thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set once the server is accepting requests, so from here on stop has something to tear down.
  s.running = true;
  s.log("listening on " + base());
  s.log("demo account: e-mail " + s.options.demo_email + ", password " + s.options.demo_password);
  return {};
}

void ControlPlane::stop() {
  auto& s = *impl_;
  // Returns at once when start never succeeded or stop has already run, which makes the call from
  // the destructor harmless.
  if (!s.running.exchange(false)) return;
  s.server.stop();
  // Waits for the server to finish before the lines are closed, because handlers walk `lines` and
  // use its servers.
  if (s.server_thread.joinable()) s.server_thread.join();
  s.close_lines();
}

// Read without the mutex: start writes the port before the server thread exists.
std::uint16_t ControlPlane::port() const { return impl_->port; }
std::string ControlPlane::base() const { return impl_->base(); }
const std::string& ControlPlane::demo_email() const { return impl_->options.demo_email; }
const std::string& ControlPlane::demo_password() const { return impl_->options.demo_password; }

Stats ControlPlane::stats() const {
  std::lock_guard lock(impl_->mutex);
  // Copied under the mutex, so the caller gets one consistent set of numbers that later requests
  // do not change.
  Stats out = impl_->stats;
  impl_->count_lines(out);
  return out;
}

tl::expected<void, std::string> ControlPlane::set_line_up(std::string_view tag, bool up) {
  std::lock_guard lock(impl_->mutex);
  return impl_->set_line_up(tag, up);
}

std::optional<std::string> ControlPlane::verification_code(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->by_email.find(email);
  // An unknown address and an account without an open code both give nullopt. The demo account has
  // no code because start marks it verified directly.
  if (it == impl_->by_email.end() || impl_->accounts.at(it->second).code.empty()) return std::nullopt;
  return impl_->accounts.at(it->second).code;
}

}  // namespace demo
