/*
 * Turns a sing-box style JSON configuration into a checked Config, or into one error text that
 * says where the problem is. load_config reads the file and passes its text to parse_config, which
 * runs the section readers in a fixed order: log, inbounds, outbounds, group checks, route,
 * control API. The first failure ends the run and the partly filled Config is dropped. Group
 * members and the route's final tag are looked up with Config::find, so the outbound list has to
 * be complete before either is checked. Keys the readers don't ask for are ignored.
 */
#include "config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

namespace standin {
namespace {

using nlohmann::json;
using Fail = tl::unexpected<std::string>;

// The error text in parse_config spells out this number, so change both together.
constexpr int kMaxDepth = 128;

// Inbound types of sing-box that a configuration may carry; only "mixed" is served.
constexpr std::array kKnownInbounds = {"mixed",     "socks",       "http",  "tun",       "redirect", "tproxy",
                                       "direct",    "shadowsocks", "vmess", "trojan",    "naive",    "hysteria",
                                       "hysteria2", "tuic",        "vless", "shadowtls", "anytls"};
// Proxy outbound types: each is a line that "works" when its server accepts a TCP connection.
constexpr std::array kProxyOutbounds = {"socks",     "http",     "shadowsocks", "vmess", "trojan",
                                        "wireguard", "hysteria", "hysteria2",   "vless", "shadowtls",
                                        "tuic",      "anytls",   "ssh",         "tor",   "naive"};

template <std::size_t N>
bool contains(const std::array<const char*, N>& list, std::string_view value) {
  // With a string_view on the left, == compares the characters; two plain const char* would
  // compare addresses.
  return std::any_of(list.begin(), list.end(), [&](const char* item) { return value == item; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking the byte as unsigned char matters: std::tolower is undefined for the negative values a
  // signed char gives to non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A member that must be a text when present.
tl::expected<std::string, std::string> text_member(const json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  // Missing, null and "" all come back as an empty string, so callers read empty as "not set" and
  // can't tell the three apart.
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(std::string(where) + ": \"" + key + "\" must be a string");
  return it->get<std::string>();
}

// Missing or null reads as false. Only a JSON boolean is taken otherwise: 1 or "true" is an error,
// not a conversion.
tl::expected<bool, std::string> bool_member(const json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(std::string(where) + ": \"" + key + "\" must be a boolean");
  return it->get<bool>();
}

// Missing or null gives 0, the same value as an explicit 0.
tl::expected<std::uint16_t, std::string> port_member(const json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::uint16_t{0};
  // The integer test comes first because get would quietly convert a float; 8080.0 is refused
  // here. An unsigned value too large for int64 turns negative in the conversion, so
  // 18446744073709551615 becomes -1 and fails the lower bound.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 65535) {
    return Fail(std::string(where) + ": \"" + key + "\" must be a port number (0-65535)");
  }
  return static_cast<std::uint16_t>(it->get<std::int64_t>());
}

// sing-box "listable" values: one text or a list of texts.
tl::expected<std::vector<std::string>, std::string> text_list(const json& object, const char* key,
                                                              std::string_view where) {
  // "a" and ["a"] both give one item. Missing, null and [] all give an empty list, so a caller
  // that needs at least one item has to check for it.
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
    return out;
  }
  if (!it->is_array()) return Fail(std::string(where) + ": \"" + key + "\" must be a string or a list");
  for (const auto& item : *it) {
    if (!item.is_string()) return Fail(std::string(where) + ": \"" + key + "\" must hold strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

tl::expected<LogOptions, std::string> read_log(const json& root) {
  LogOptions log;
  auto it = root.find("log");
  if (it == root.end() || it->is_null()) return log;
  if (!it->is_object()) return Fail("log: must be an object");
  // All four members are read before any is checked, so when several are wrong the order of the
  // checks below decides which error is reported: disabled, level, output, timestamp.
  auto disabled = bool_member(*it, "disabled", "log");
  auto level = text_member(*it, "level", "log");
  auto output = text_member(*it, "output", "log");
  auto timestamp = bool_member(*it, "timestamp", "log");
  if (!disabled) return Fail(disabled.error());
  if (!level) return Fail(level.error());
  if (!output) return Fail(output.error());
  if (!timestamp) return Fail(timestamp.error());
  // Keys are lower case because the lookup lowers the text first, so "WARN" matches. "panic"
  // shares the fatal level.
  static const std::map<std::string, LogLevel, std::less<>> levels = {
      {"trace", LogLevel::trace}, {"debug", LogLevel::debug}, {"info", LogLevel::info},  {"warn", LogLevel::warn},
      {"error", LogLevel::error}, {"fatal", LogLevel::fatal}, {"panic", LogLevel::fatal}};
  // An empty level keeps the default that LogOptions starts with.
  if (!level->empty()) {
    auto found = levels.find(lower(*level));
    if (found == levels.end()) return Fail("log: unknown level: " + *level);
    log.level = found->second;
  }
  log.disabled = *disabled;
  log.output = *output;
  log.timestamp = *timestamp;
  return log;
}

// Appends straight into config, so after an error it may hold the inbounds read before the bad
// one; parse_config returns the error and discards it.
tl::expected<void, std::string> read_inbounds(const json& root, Config& config) {
  auto it = root.find("inbounds");
  if (it == root.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail("inbounds: must be a list");
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& in = (*it)[i];
    std::string where = "inbounds[" + std::to_string(i) + "]";
    if (!in.is_object()) return Fail(where + ": must be an object");
    auto type = text_member(in, "type", where);
    auto tag = text_member(in, "tag", where);
    if (!type) return Fail(type.error());
    if (!tag) return Fail(tag.error());
    if (type->empty()) return Fail(where + ": missing type");
    if (!contains(kKnownInbounds, *type)) return Fail(where + ": unknown inbound type: " + *type);
    // Known but unserved types are noted rather than refused, for example "tun[tun-in]", or "tun"
    // without a tag. Their other members are not checked.
    if (*type != "mixed") {
      config.unsupported_inbounds.push_back(*type + (tag->empty() ? "" : "[" + *tag + "]"));
      continue;
    }
    MixedInbound mixed;
    mixed.tag = *tag;
    auto listen = text_member(in, "listen", where);
    auto port = port_member(in, "listen_port", where);
    if (!listen) return Fail(listen.error());
    if (!port) return Fail(port.error());
    // Without a listen address the inbound stays on loopback instead of opening to the network.
    mixed.listen = listen->empty() ? "127.0.0.1" : *listen;
    // The error_code overload reports a bad address without throwing. Only literal IP addresses
    // pass, so "localhost" is an error here, although external_controller accepts it.
    asio::error_code ec;
    (void)asio::ip::make_address(mixed.listen, ec);
    if (ec) return Fail(where + ": listen: not an IP address: " + mixed.listen);
    mixed.port = *port;
    config.inbounds.push_back(std::move(mixed));
  }
  return {};
}

// The protocols the stand-in speaks to a line: SOCKS5 ("socks", "version" "5" or absent) and HTTP CONNECT
// ("http" without TLS), each with an optional "username" and "password". Other forms stay uncarried.
tl::expected<std::optional<Upstream>, std::string> read_upstream(const json& out, const std::string& type,
                                                                 const std::string& where) {
  // Two kinds of "no" leave this function: an empty optional means the line is valid but not
  // carried, while an error means a member has the wrong type and the whole configuration is
  // refused.
  if (type != "socks" && type != "http") return std::nullopt;
  // Credentials are checked before the version and TLS tests, so a username of the wrong type is
  // an error even on a line that would not be carried.
  auto username = text_member(out, "username", where);
  auto password = text_member(out, "password", where);
  if (!username) return Fail(username.error());
  if (!password) return Fail(password.error());
  Upstream up;
  up.username = std::move(*username);
  up.password = std::move(*password);
  if (type == "socks") {
    auto version = text_member(out, "version", where);
    if (!version) return Fail(version.error());
    // The version is a text: "4" leaves the line uncarried, while the number 5 was already refused
    // by text_member.
    if (!version->empty() && *version != "5") return std::nullopt;
    up.protocol = UpstreamProtocol::socks5;
  } else {
    auto tls = out.find("tls");
    // contains has to come before the [] access, because operator[] on a const json object
    // requires the key to exist.
    if (tls != out.end() && tls->is_object() && tls->contains("enabled") && (*tls)["enabled"] == true) {
      return std::nullopt;
    }
    up.protocol = UpstreamProtocol::http_connect;
  }
  return up;
}

tl::expected<Outbound, std::string> read_outbound(const json& out, std::size_t index) {
  // Errors name the outbound by position until its type and tag are known; from then on they use a
  // form such as "outbound/socks[home]".
  std::string where = "outbounds[" + std::to_string(index) + "]";
  if (!out.is_object()) return Fail(where + ": must be an object");
  auto type = text_member(out, "type", where);
  auto tag = text_member(out, "tag", where);
  if (!type) return Fail(type.error());
  if (!tag) return Fail(tag.error());
  Outbound ob;
  ob.type = type->empty() ? "direct" : *type;  // sing-box's default outbound type
  // An untagged outbound takes its index as tag, so the third one is "2". That name counts as a
  // real tag: groups can refer to it, and it clashes with another outbound explicitly tagged "2".
  ob.tag = tag->empty() ? std::to_string(index) : *tag;
  where = "outbound/" + ob.type + "[" + ob.tag + "]";
  if (ob.type == "direct") {
    ob.kind = OutboundKind::direct;
  } else if (ob.type == "block") {
    ob.kind = OutboundKind::block;
  } else if (ob.type == "dns") {
    ob.kind = OutboundKind::dns;
  } else if (ob.type == "selector" || ob.type == "urltest") {
    ob.kind = ob.type == "selector" ? OutboundKind::selector : OutboundKind::urltest;
    auto members = text_list(out, "outbounds", where);
    if (!members) return Fail(members.error());
    // Keeps members non-empty for every group, which the front() call below relies on.
    if (members->empty()) return Fail(where + ": missing tags");
    ob.members = std::move(*members);
    auto def = text_member(out, "default", where);
    if (!def) return Fail(def.error());
    // Only a selector's default has to be one of its members. A urltest group's default must still
    // be a string, but its value is ignored.
    if (!def->empty() && ob.kind == OutboundKind::selector &&
        std::find(ob.members.begin(), ob.members.end(), *def) == ob.members.end()) {
      return Fail(where + ": default outbound not found: " + *def);
    }
    // A selector with members [a, b] and default "b" starts at b; without a default, or for
    // urltest, it is a.
    ob.default_member = def->empty() || ob.kind == OutboundKind::urltest ? ob.members.front() : *def;
  } else if (contains(kProxyOutbounds, ob.type)) {
    ob.kind = OutboundKind::proxy;
    auto server = text_member(out, "server", where);
    auto port = port_member(out, "server_port", where);
    if (!server) return Fail(server.error());
    if (!port) return Fail(port.error());
    ob.server = *server;
    ob.server_port = *port;
    // The test looks only at the error side. An empty optional counts as success and is stored,
    // leaving the outbound a proxy without an upstream.
    if (auto upstream = read_upstream(out, ob.type, where); !upstream) {
      return Fail(upstream.error());
    } else {
      ob.upstream = std::move(*upstream);
    }
  } else {
    return Fail(where + ": unknown outbound type: " + ob.type);
  }
  return ob;
}

// Every group member must exist, and no group may reach itself.
tl::expected<void, std::string> check_groups(const Config& config) {
  // This pass has to finish before the walk below, which dereferences the result of config.find
  // without testing it.
  for (const auto& ob : config.outbounds) {
    for (const auto& member : ob.members) {
      if (!config.find(member)) return Fail("dependency[" + member + "] not found for outbound[" + ob.tag + "]");
    }
  }
  enum class Mark { none, visiting, done };
  std::map<std::string, Mark, std::less<>> marks;
  std::vector<std::string> path;
  // Depth-first walk; the lambda receives itself as an argument because it can't name itself.
  // Meeting a tag still marked visiting means the current path has come back to it. A done tag was
  // fully walked before, so two groups sharing a member are no cycle.
  auto visit = [&](auto&& self, const Outbound& ob) -> tl::expected<void, std::string> {
    // The first access inserts Mark::none, the enum's zero value. The reference stays valid
    // through the recursion because inserting into a std::map doesn't move its elements.
    Mark& mark = marks[ob.tag];
    if (mark == Mark::done) return {};
    if (mark == Mark::visiting) {
      std::string cycle;
      // Starts at the repeated tag, leaving out the way that led there: with path [a, b, c] and c
      // pointing back to b, the text is "b -> c -> b".
      for (auto it = std::find(path.begin(), path.end(), ob.tag); it != path.end(); ++it) cycle += *it + " -> ";
      return Fail("circular outbound dependency: " + cycle + ob.tag);
    }
    mark = Mark::visiting;
    path.push_back(ob.tag);
    for (const auto& member : ob.members) {
      if (auto r = self(self, *config.find(member)); !r) return r;
    }
    path.pop_back();
    marks[ob.tag] = Mark::done;
    return {};
  };
  // Starts from each outbound in turn, since a cycle need not be reachable from the first one.
  for (const auto& ob : config.outbounds) {
    if (auto r = visit(visit, ob); !r) return r;
  }
  return {};
}

// An empty optional means the API is off; an error means the section is malformed.
tl::expected<std::optional<ClashApiOptions>, std::string> read_clash_api(const json& root) {
  auto exp = root.find("experimental");
  if (exp == root.end() || exp->is_null()) return std::nullopt;
  if (!exp->is_object()) return Fail("experimental: must be an object");
  auto it = exp->find("clash_api");
  if (it == exp->end() || it->is_null()) return std::nullopt;
  const std::string where = "experimental.clash_api";
  if (!it->is_object()) return Fail(where + ": must be an object");
  auto controller = text_member(*it, "external_controller", where);
  auto secret = text_member(*it, "secret", where);
  auto mode = text_member(*it, "default_mode", where);
  auto origins = text_list(*it, "access_control_allow_origin", where);
  auto private_network = bool_member(*it, "access_control_allow_private_network", where);
  if (!controller) return Fail(controller.error());
  if (!secret) return Fail(secret.error());
  if (!mode) return Fail(mode.error());
  if (!origins) return Fail(origins.error());
  if (!private_network) return Fail(private_network.error());
  // Comes after the type checks, so a secret that is not a string is refused even with the API
  // off. The value of default_mode is checked only when a controller is set.
  if (controller->empty()) return std::nullopt;  // no controller: the API is off

  ClashApiOptions api;
  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:9090" gives
  // "[::1]" and "9090", and the brackets are then removed. ":9090" has an empty host and falls
  // back to 127.0.0.1.
  auto colon = controller->rfind(':');
  if (colon == std::string::npos) return Fail(where + ": external_controller: missing port: " + *controller);
  std::string host = controller->substr(0, colon);
  std::string port_text = controller->substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  api.host = host.empty() ? "127.0.0.1" : host;
  asio::error_code ec;
  (void)asio::ip::make_address(api.host, ec);
  // "localhost" is no IP literal, so it fails make_address and is let through by name, then
  // replaced so that api.host always holds an address.
  if (ec && api.host != "localhost") return Fail(where + ": external_controller: bad host: " + *controller);
  if (api.host == "localhost") api.host = "127.0.0.1";
  // The order protects std::stoi: at most five characters, all digits, means it can neither throw
  // nor overflow. "70000" gets as far as the range test and fails there.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      std::stoi(port_text) > 65535) {
    return Fail(where + ": external_controller: bad port: " + *controller);
  }
  api.port = static_cast<std::uint16_t>(std::stoi(port_text));
  api.secret = *secret;
  api.allowed_origins = std::move(*origins);
  api.allow_private_network = *private_network;
  if (!mode->empty()) {
    auto parsed = parse_mode(*mode);
    if (!parsed) return Fail(where + ": unknown default_mode: " + *mode);
    api.default_mode = *parsed;
  }
  return api;
}

}  // namespace

// Linear search by exact, case-sensitive tag; null when nothing matches. The pointer leads into
// the outbounds vector, so adding an outbound can invalidate it.
const Outbound* Config::find(std::string_view tag) const {
  auto it = std::find_if(outbounds.begin(), outbounds.end(), [&](const Outbound& ob) { return ob.tag == tag; });
  return it == outbounds.end() ? nullptr : &*it;
}

// Ignores case, so "Global" is accepted. Unknown or empty text gives no value, and the caller
// decides whether that is an error.
std::optional<Mode> parse_mode(std::string_view text) {
  std::string m = lower(text);
  if (m == "rule") return Mode::rule;
  if (m == "global") return Mode::global;
  if (m == "direct") return Mode::direct;
  return std::nullopt;
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::global:
      return "global";
    case Mode::direct:
      return "direct";
    case Mode::rule:
      break;
  }
  // Placed after the switch so that each path returns a name. The names are the lower-case words
  // parse_mode accepts, so a mode survives the trip through text and back.
  return "rule";
}

tl::expected<Config, std::string> parse_config(std::string_view text) {
  json root;
  try {
    // A bounded depth keeps a hostile file from exhausting the stack of the recursive reader.
    root = json::parse(text, [](int depth, json::parse_event_t, json&) {
      // The exception passes through json::parse to the catch below, so too much nesting and
      // broken syntax reach the caller in the same way.
      if (depth > kMaxDepth) throw std::runtime_error("nesting deeper than 128 levels");
      return true;
    });
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // A file holding just null counts as an empty configuration. An empty file is a syntax error and
  // never gets here.
  if (root.is_null()) root = json::object();
  if (!root.is_object()) return Fail("configuration must be a JSON object");

  Config config;
  auto log = read_log(root);
  if (!log) return Fail(log.error());
  config.log = std::move(*log);
  if (auto r = read_inbounds(root, config); !r) return Fail(r.error());

  if (auto it = root.find("outbounds"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("outbounds: must be a list");
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto ob = read_outbound((*it)[i], i);
      if (!ob) return Fail(ob.error());
      // Checked before the push, so find sees only the earlier outbounds. With index tags, a first
      // outbound tagged "1" followed by an untagged one is a duplicate.
      if (config.find(ob->tag)) return Fail("duplicate outbound tag: " + ob->tag);
      config.outbounds.push_back(std::move(*ob));
    }
  }
  // Waits for the full list because a group may name an outbound that is defined after it.
  if (auto r = check_groups(config); !r) return Fail(r.error());

  if (auto it = root.find("route"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("route: must be an object");
    auto final_tag = text_member(*it, "final", "route");
    if (!final_tag) return Fail(final_tag.error());
    if (!final_tag->empty() && !config.find(*final_tag))
      return Fail("route: default outbound not found: " + *final_tag);
    config.final_tag = *final_tag;
  }
  // Without a route final, the first outbound takes that role. The tag stays empty only when there
  // are no outbounds.
  if (config.final_tag.empty() && !config.outbounds.empty()) config.final_tag = config.outbounds.front().tag;

  auto api = read_clash_api(root);
  if (!api) return Fail(api.error());
  config.clash_api = std::move(*api);
  return config;
}

tl::expected<Config, std::string> load_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read straight after the failed open, before another call can overwrite it.
    std::string reason = std::strerror(errno);
    // Lowers the first letter to fit mid-sentence: "read config at c.json: open c.json: no such
    // file or directory".
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail("read config at " + path.string() + ": open " + path.string() + ": " + reason);
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto config = parse_config(text.str());
  // The "decode" prefix separates a bad content error from the "read" error of a file that could
  // not be opened.
  if (!config) return Fail("decode config at " + path.string() + ": " + config.error());
  return config;
}

}  // namespace standin
