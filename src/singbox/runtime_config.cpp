/*
 * Turns the server's fragment into the configuration text for the core: parse, insist on
 * outbounds, rebuild the inbounds, set the control address, serialise. The inbounds come from
 * build_inbounds, and of the server's own list at most its first TUN inbound survives. Members
 * other than "inbounds" and "experimental" are not edited here.
 */
#include "singbox/runtime_config.h"

#include <optional>

#include <fmt/format.h>

#include "util/json_value.h"

namespace orla::singbox {
namespace {

using json = nlohmann::json;

// Accepts any JSON value: a non-object, a missing "type" and a "type" that is no text all count as
// no match, so callers can pass array elements unchecked.
bool has_type(const json& v, std::string_view type) {
  if (!v.is_object()) return false;
  const auto it = v.find("type");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

std::vector<json> build_inbounds(const RuntimeOptions& options) {
  std::vector<json> inbounds;
  if (options.tun) {
    inbounds.push_back({{"type", "tun"},
                        {"tag", "tun-in"},
                        {"interface_name", options.interface_name},
                        {"address", json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                        {"auto_route", true},
                        {"strict_route", true}});
  }
  inbounds.push_back({{"type", "mixed"},
                      {"tag", "mixed-in"},
                      {"listen", options.listen_address},
                      {"listen_port", options.mixed_port}});
  return inbounds;
}

Result<std::string> build_runtime_config(std::string_view fragment, const RuntimeOptions& options) {
  constexpr std::string_view kWithoutOutbounds = "服务端片段里没有 outbounds —— 这不是一份能用的配置";
  // The depth-bounded reader guards against a fragment nested deep enough to exhaust the stack.
  auto parsed = orla::json::parse_strict(fragment);
  if (!parsed) return fail(fmt::format("服务端片段不是合法 JSON: {}", parsed.error()));
  json config = orla::json::to_nlohmann(*parsed);
  if (!config.is_object()) return fail(std::string(kWithoutOutbounds));
  const auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array() || outbounds->empty())
    return fail(std::string(kWithoutOutbounds));

  // A copy rather than a pointer, because assigning config["inbounds"] further down destroys the
  // list it comes from.
  std::optional<json> server_tun;
  if (const auto it = config.find("inbounds"); it != config.end() && it->is_array()) {
    for (const auto& inbound : *it) {
      if (has_type(inbound, "tun")) {
        server_tun = inbound;
        break;
      }
    }
  }
  const auto ours = build_inbounds(options);
  json inbounds = json::array();
  // The server's TUN inbound takes precedence over the local one, in which case
  // options.interface_name has no effect. With the flag off, both are left out.
  if (options.tun) {
    if (server_tun)
      inbounds.push_back(*server_tun);
    else
      for (const auto& inbound : ours)
        if (has_type(inbound, "tun")) inbounds.push_back(inbound);
  }
  // The mixed inbound is always the local one, so the listening address and port are those of the
  // options whatever the server sent.
  for (const auto& inbound : ours)
    if (has_type(inbound, "mixed")) inbounds.push_back(inbound);
  config["inbounds"] = std::move(inbounds);

  if (options.control_api_port != 0) {
    const std::string controller = fmt::format("127.0.0.1:{}", options.control_api_port);
    // operator[] creates a null member when there is none. Null or another non-object is then
    // replaced by an object, while an existing object keeps its other members.
    json& experimental = config["experimental"];
    if (!experimental.is_object()) experimental = json::object();
    json& clash_api = experimental["clash_api"];
    // An existing block keeps its remaining settings and only has its address overwritten; the
    // default mode is set just for a newly made block.
    if (clash_api.is_object())
      clash_api["external_controller"] = controller;
    else
      clash_api = {{"default_mode", "Rule"}, {"external_controller", controller}};
  }
  // Invalid UTF-8 is written as the replacement character; the default handler would throw here.
  return config.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace orla::singbox
