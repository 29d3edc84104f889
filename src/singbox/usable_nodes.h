#pragma once
// Which outbounds of a core configuration are real lines, which the automatic group tests, and whether the
// selector group that line selection switches is there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orla::singbox {

struct UsableNodes {
  std::vector<std::string> nodes;         // in the order of "outbounds", repeats kept
  std::vector<std::string> auto_members;  // string members of the "auto" urltest group
  bool has_select = false;
  bool has_auto = false;
};

// Not an orla::Error: a list without usable lines carries the tag of the service's placeholder outbound,
// which smart connect shows as the user's text, so the error keeps its fields beside its display text.
struct NodeListError {
  enum class Kind { InvalidJson, NoOutbounds, NoUsableNode, NoSelectGroup };
  Kind kind;
  std::string json_error{};                    // InvalidJson
  std::optional<std::string> server_notice{};  // NoUsableNode: the tag of the service's placeholder outbound

  [[nodiscard]] std::string display() const;
};

[[nodiscard]] tl::expected<UsableNodes, NodeListError> extract_usable_nodes(std::string_view config_json);

}  // namespace orla::singbox
