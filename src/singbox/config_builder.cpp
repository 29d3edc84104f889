/*
 * Rewrites the server's JSON in place and prints it as the text the core is started with. Both
 * public builders run the same routine: parse, set the control API, collect the local rule sets,
 * then fill in inbounds, DNS, cache, log and route. The order counts, because later steps rely on
 * objects that earlier ones create, and the server's DNS and route rules must be read before their
 * sections are overwritten. Bad input comes back as a failed Result.
 */
#include "singbox/config_builder.h"

#include <fmt/format.h>

#include "platform/data_dirs.h"
#include "singbox/rulesets.h"
#include "singbox/runtime_config.h"
#include "util/json_value.h"
#include "util/settings.h"

namespace orla::singbox {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxNesting = 127;

json mixed_inbound(const RuntimeOptions& options) {
  return {
      {"type", "mixed"}, {"tag", "mixed-in"}, {"listen", options.listen_address}, {"listen_port", options.mixed_port}};
}

json tun_inbound() {
  return {{"type", "tun"},
          {"tag", "tun-in"},
          {"interface_name", "orlawarden"},
          {"address", json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
          {"mtu", 1500},
          {"auto_route", true},
          {"strict_route", false},
          {"stack", "system"}};
}

json sysproxy_dns() {
  return {{"servers", json::array({json{{"type", "local"}, {"tag", "local"}}})}, {"strategy", "ipv4_only"}};
}

// Of the server's own "dns" section only the filtered rules survive. Its server list is dropped,
// so a kept rule can name just the tags defined here: local, remote and fakeip. The "select"
// detour must exist among the server's outbounds, as nothing here adds it.
json tun_dns(const json& server_document, const TagSet& available) {
  json rules = json::array();
  json suffixes = json::array();
  for (auto& d : ORLA_SETTING_LIST(ORLA_CONNECTIVITY_CHECK_DOMAINS)) suffixes.push_back(d);
  // Goes first because sing-box tries DNS rules in order: the connectivity-check names get real
  // answers from the local resolver before a server rule can send them to fakeip.
  rules.push_back({{"domain_suffix", std::move(suffixes)}, {"server", "local"}});
  const json* server_dns = nullptr;
  if (auto it = server_document.find("dns"); it != server_document.end()) server_dns = &*it;
  for (auto& rule : filter_rules(server_dns, available)) rules.push_back(std::move(rule));
  return {{"servers", json::array({json{{"type", "local"}, {"tag", "local"}},
                                   json{{"type", "https"},
                                        {"tag", "remote"},
                                        {"server", ORLA_SETTING(ORLA_TUN_REMOTE_DNS)},
                                        {"detour", "select"}},
                                   json{{"type", "fakeip"}, {"tag", "fakeip"}, {"inet4_range", "198.18.0.0/15"}}})},
          {"rules", std::move(rules)},
          {"final", "remote"},
          {"strategy", "ipv4_only"}};
}

// The order matters: sniffing finds the protocol that the DNS rule matches on, and that rule
// precedes the private-address one so that queries to a resolver on a private address are
// hijacked, not sent direct.
const std::array<json, 3>& default_route_rules() {
  static const std::array<json, 3> rules = {
      json{{"action", "sniff"}},
      json{{"protocol", "dns"}, {"action", "hijack-dns"}},
      json{{"ip_is_private", true}, {"outbound", "direct"}},
  };
  return rules;
}

Result<std::string> build(const BuildInput& input, bool tun) {
  auto parsed = parse_config(input.text);
  if (!parsed) return tl::unexpected(parsed.error());
  json doc = std::move(*parsed);
  // The text "null" is built like an empty object, while an array, string or number fails below.
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return fail("sing-box 配置的顶层必须是 JSON 对象");

  set_clash_api(doc, input.control_api_port, input.control_api_secret);
  const LocalRuleSets local = collect_local_rule_sets(doc, input.rulesets_dir);

  const RuntimeOptions options(input.mixed_port, input.control_api_port);
  if (tun) {
    doc["inbounds"] = json::array({tun_inbound(), mixed_inbound(options)});
  } else {
    doc["inbounds"] = build_inbounds(options);
  }

  if (tun) {
    // Built completely before the assignment, since tun_dns still reads the server's rules from
    // doc["dns"].
    json dns = tun_dns(doc, local.available);
    doc["dns"] = std::move(dns);
  } else {
    doc["dns"] = sysproxy_dns();
  }

  // The path is explicit in both modes: without one the core would keep the file in its working folder.
  json cache = tun ? json{{"enabled", true}, {"path", input.files.cache.string()}, {"store_fakeip", true}}
                   : json{{"enabled", true}, {"path", input.files.cache.string()}};
  doc["experimental"]["cache_file"] = std::move(cache);  // "experimental" is an object after set_clash_api

  doc["log"] = {{"level", "info"}, {"output", input.files.log_output.string()}, {"timestamp", true}};

  // Takes the rules from the route before it is changed. Without a "route" object the result is
  // dropped and no route section is added.
  json rules = build_route_rules(doc, local.available);
  if (auto route = doc.find("route"); route != doc.end() && route->is_object()) {
    // The "local" resolver set below is a tag that both DNS variants define.
    apply_local_rule_sets(*route, local.entries);
    (*route)["rules"] = std::move(rules);
    (*route)["default_domain_resolver"] = {{"server", "local"}};
  }
  return print_config(doc);
}

}  // namespace

// Only composes paths; the start in core.cpp makes the folder and the log file.
std::optional<CoreFiles> core_files() {
  auto dir = platform::core_data_dir();
  if (!dir) return std::nullopt;
  return CoreFiles{*dir, *dir / "sing-box.log", *dir / "cache.db"};
}

Result<std::string> build_sysproxy_config(const BuildInput& input) { return build(input, false); }
Result<std::string> build_tun_config(const BuildInput& input) { return build(input, true); }

// Needs an object or null: indexing any other JSON type by key throws.
void set_clash_api(json& doc, std::uint16_t control_api_port, std::string_view secret) {
  const std::string controller = fmt::format("127.0.0.1:{}", control_api_port);
  // Every program on the machine can reach the loopback port: only callers that know this launch's secret
  // may select lines, read connections or have the core fetch addresses.
  const json fresh = {{"external_controller", controller}, {"default_mode", "Rule"}, {"secret", secret}};
  if (doc.is_null()) doc = json::object();
  auto experimental = doc.find("experimental");
  if (experimental == doc.end() || !experimental->is_object()) {
    doc["experimental"] = {{"clash_api", fresh}};
    return;
  }
  // An existing clash_api object keeps its other keys, so a server's "default_mode" of "Global"
  // stays; "Rule" applies only when the object is made afresh.
  auto clash = experimental->find("clash_api");
  if (clash != experimental->end() && clash->is_object()) {
    (*clash)["external_controller"] = controller;
    (*clash)["secret"] = secret;
  } else {
    (*experimental)["clash_api"] = fresh;
  }
}

json build_route_rules(const json& doc, const TagSet& available) {
  const json* route = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("route"); it != doc.end()) route = &*it;
  }
  std::vector<json> rules = filter_rules(route, available);
  // The position counts the defaults, not the insertions: a default already present keeps the next one at
  // its own index.
  const auto& defaults = default_route_rules();
  // With server rules [A, hijack-dns], sniff goes in at 0, hijack-dns is found, and the
  // private-address rule goes in at 2, giving [sniff, A, private, hijack-dns]. An empty list
  // yields the three defaults in order.
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    bool present = false;
    for (const json& r : rules) present = present || json_equal(r, defaults[i]);
    if (!present) rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(std::min(i, rules.size())), defaults[i]);
  }
  // Parentheses, not braces: a braced list could wrap the array in another array.
  return json(std::move(rules));
}

// The library's own == converts mixed number types before comparing, so it would take 1 and 1.0 as
// equal.
bool json_equal(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One side is signed, the other unsigned, as with a number set from a C++ int against a parsed
    // one. Signed 5 equals unsigned 5, but -1 must not equal 18446744073709551615, which a plain
    // cast would allow.
    const json& u = a.is_number_unsigned() ? a : b;
    const json& s = a.is_number_unsigned() ? b : a;
    const std::int64_t sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.is_number_integer() || b.is_number_integer()) return false;  // an integer never equals a double
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of a in b proves that the key sets match.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Invalid UTF-8, possible in a path, is printed as the replacement character; the default handler
// would throw.
std::string print_config(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::replace); }

Result<json> parse_config(std::string_view text) {
  auto parsed = orla::json::parse_bounded(text, kMaxNesting);
  if (!parsed) return fail(std::move(parsed.error()));
  return std::move(*parsed);
}

}  // namespace orla::singbox
