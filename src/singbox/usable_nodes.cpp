/*
 * Sorts the outbounds of a core configuration into usable nodes, the automatic group and the
 * selector group. One pass collects everything, including the tag of a placeholder outbound, and
 * the verdict falls only after it. A missing node is reported ahead of a missing selector, so a
 * configuration lacking both yields NoUsableNode with its notice.
 */
#include "singbox/usable_nodes.h"

#include <array>

#include <fmt/format.h>

#include "util/json_value.h"

namespace orla::singbox {
namespace {

using json::Value;

// A text in the debug form the messages use: quoted, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

// A missing member and one that is no text both give the empty string, so callers need a single
// check.
std::string string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->kind() == Value::Kind::String ? m->as_string() : std::string();
}

bool is_placeholder(const Value& outbound) {
  const Value* server = outbound.find("server");
  const Value* port = outbound.find("server_port");
  return server && server->kind() == Value::Kind::String && server->as_string() == "127.0.0.1" && port &&
         port->kind() == Value::Kind::UInt && port->as_uint() == 1;
}

constexpr std::array<std::string_view, 5> kNotNodeTypes{"dns", "block", "direct", "urltest", "selector"};

NodeListError no_usable_node(std::optional<std::string> notice) {
  // The message is finished before the return statement moves the notice away; it holds the quoted
  // form, the error object the raw one.
  std::string message = fmt::format("no usable node, server notice: {}",
                                    notice ? "Some(" + debug_quoted(*notice) + ")" : std::string("None"));
  return {NodeListErrorKind::NoUsableNode, std::move(message), std::move(notice)};
}

}  // namespace

tl::expected<UsableNodes, NodeListError> extract_usable_nodes(std::string_view config_json) {
  using Kind = NodeListErrorKind;
  auto root = json::parse_strict(config_json);
  if (!root) return tl::unexpected(NodeListError(Kind::InvalidJson, fmt::format("not valid json: {}", root.error())));
  const Value* outbounds = root->find("outbounds");
  if (!outbounds || outbounds->kind() != Value::Kind::Array || outbounds->as_array().empty())
    return tl::unexpected(NodeListError(Kind::NoOutbounds, "no outbounds"));

  UsableNodes result;
  std::optional<std::string> notice;
  for (const Value& outbound : outbounds->as_array()) {
    const std::string tag = string_member(outbound, "tag");
    // Applies to groups as well: without a tag, not even a selector is counted.
    if (tag.empty()) continue;
    const std::string type = string_member(outbound, "type");
    if (tag == "auto" && type == "urltest") {
      result.has_auto = true;
      if (const Value* members = outbound.find("outbounds"); members && members->kind() == Value::Kind::Array) {
        // Should the group occur twice, the members of the later one replace those of the earlier
        // instead of adding to them.
        result.auto_members.clear();
        for (const Value& m : members->as_array())
          if (m.kind() == Value::Kind::String) result.auto_members.push_back(m.as_string());
      }
    } else if (tag == "select" && type == "selector") {
      result.has_select = true;
    }
    bool group_or_builtin = false;
    for (const auto t : kNotNodeTypes) group_or_builtin = group_or_builtin || type == t;
    // The groups recorded above also arrive here and are dropped by type; an outbound of another
    // type still needs a "server" member to count as a node.
    if (group_or_builtin || !outbound.find("server")) continue;
    if (is_placeholder(outbound)) {
      // The last placeholder wins. Its tag is used only if no node remains; otherwise it is
      // discarded.
      notice = tag;
      continue;
    }
    // "a-ws" is left out while "a" stays. This comes after the placeholder test, so a placeholder
    // with that ending still supplies the notice, and auto_members is not filtered this way.
    if (tag.ends_with("-ws")) continue;
    result.nodes.push_back(tag);
  }
  if (result.nodes.empty()) return tl::unexpected(no_usable_node(std::move(notice)));
  if (!result.has_select) return tl::unexpected(NodeListError(Kind::NoSelectGroup, "no select group"));
  return result;
}

}  // namespace orla::singbox
