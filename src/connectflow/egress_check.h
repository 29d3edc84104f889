#pragma once
// Finding the line through which traffic really leaves: the candidate tags in the product's order of
// preference, each selected in turn and probed until one passes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectflow/drivers.h"
#include "singbox/usable_nodes.h"
#include "telemetry/connect_outcome.h"

namespace orla::connectflow {

// The same node in its other role: " · 游戏" and " · 加速" (10 bytes each) swapped at the end of the tag.
[[nodiscard]] std::optional<std::string> sibling_line_tag(std::string_view tag);

// Appends `tag` unless the list holds it already (the first position of a tag wins).
void push_candidate_tag(std::vector<std::string>& candidates, std::string_view tag);

// The picked line and its sibling, "auto", the line that worked last time and its sibling, the automatic
// group's members, every usable node; without a picked line the line that worked last time comes first.
[[nodiscard]] std::vector<std::string> candidate_tags(const std::optional<std::string>& preferred_tag,
                                                      const singbox::UsableNodes& nodes,
                                                      const std::optional<std::string>& last_working_tag);

struct EgressPass {
  std::string tag;
  bool rescued = false;  // a line was picked, and another one (not its sibling) passed
  friend bool operator==(const EgressPass&, const EgressPass&) = default;
};

// Selects and probes the candidates in order; none when no line passed.
[[nodiscard]] std::optional<EgressPass> run_egress_check(SingboxDriver& singbox,
                                                         const telemetry::SmartConnectRequest& request,
                                                         const singbox::UsableNodes& nodes,
                                                         const std::optional<std::string>& last_working_tag);

}  // namespace orla::connectflow
