#pragma once
// Which outbounds of a core configuration are real lines, which the automatic group tests, and whether the
// selector group that line selection switches is there.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "util/error.h"

namespace orla::singbox {

struct UsableNodes {
  std::vector<std::string> nodes;         // in the order of "outbounds", repeats kept
  std::vector<std::string> auto_members;  // string members of the "auto" urltest group
  bool has_select = false;
  bool has_auto = false;
};

// Why a configuration carries no traffic. The message reads "not valid json: <the parser's text>", "no
// outbounds", "no usable node, server notice: <the notice in debug form: None, or Some("<tag>")>" or "no select
// group".
enum class NodeListErrorKind { InvalidJson, NoOutbounds, NoUsableNode, NoSelectGroup };

// For NoUsableNode the error also keeps the tag of the service's placeholder outbound, raw: smart connect shows
// that tag itself as the user's text.
class NodeListError : public KindedError<NodeListErrorKind> {
 public:
  NodeListError(NodeListErrorKind kind, std::string message, std::optional<std::string> server_notice = std::nullopt)
      : KindedError(kind, std::move(message)), server_notice_(std::move(server_notice)) {}

  [[nodiscard]] const std::optional<std::string>& server_notice() const { return server_notice_; }

 private:
  std::optional<std::string> server_notice_;
};

[[nodiscard]] tl::expected<UsableNodes, NodeListError> extract_usable_nodes(std::string_view config_json);

}  // namespace orla::singbox
