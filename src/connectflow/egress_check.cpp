/*
 * Builds one ordered list of tags without duplicates, then selects and probes them one after
 * another until traffic gets through. The same reading of the user's pick, where "auto" and an
 * empty tag count as none, shapes the order of the list, the number of probes per tag and the
 * `rescued` flag.
 */
#include "connectflow/egress_check.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orla::connectflow {
namespace {

constexpr std::string_view kGames = " \u00b7 \u6e38\u620f";         // " · 游戏"
constexpr std::string_view kAcceleration = " \u00b7 \u52a0\u901f";  // " · 加速"
constexpr std::string_view kAuto = "auto";

// A picked line counts only when it names one: "auto" is the automatic choice, not a pick.
std::optional<std::string_view> picked_line(const std::optional<std::string>& preferred_tag) {
  if (!preferred_tag || preferred_tag->empty() || *preferred_tag == kAuto) return std::nullopt;
  return std::string_view(*preferred_tag);
}

// Works in both directions: with either role of a node picked, the other one counts as the user's
// choice too.
bool is_line_or_sibling(std::string_view tag, std::string_view line) {
  if (tag == line) return true;
  const auto sibling = sibling_line_tag(line);
  return sibling && tag == *sibling;
}

}  // namespace

// With "HK 01 · 游戏" (15 bytes) the first 5 bytes stay and the other suffix is added, giving "HK 01
// · 加速". A tag with neither ending has no sibling. The result is made from the text alone, so such
// a line need not exist.
std::optional<std::string> sibling_line_tag(std::string_view tag) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kSwaps{
      std::pair{kGames, kAcceleration}, std::pair{kAcceleration, kGames}};
  for (const auto& [from, to] : kSwaps) {
    if (tag.ends_with(from)) return std::string(tag.substr(0, tag.size() - from.size())) + std::string(to);
  }
  return std::nullopt;
}

void push_candidate_tag(std::vector<std::string>& candidates, std::string_view tag) {
  if (std::find(candidates.begin(), candidates.end(), tag) == candidates.end()) candidates.emplace_back(tag);
}

// Picked "A · 游戏", last working "B", an automatic group of B and C: the list is "A · 游戏", "A ·
// 加速", "auto", "B", "C". The later pushes of "auto" and "B" change nothing.
std::vector<std::string> candidate_tags(const std::optional<std::string>& preferred_tag,
                                        const singbox::UsableNodes& nodes,
                                        const std::optional<std::string>& last_working_tag) {
  std::vector<std::string> out;
  const auto push_with_sibling = [&out](std::string_view tag) {
    push_candidate_tag(out, tag);
    if (auto sibling = sibling_line_tag(tag)) push_candidate_tag(out, *sibling);
  };
  if (const auto picked = picked_line(preferred_tag)) {
    push_with_sibling(*picked);
    if (nodes.has_auto) push_candidate_tag(out, kAuto);
  }
  if (last_working_tag && *last_working_tag != kAuto) push_with_sibling(*last_working_tag);
  if (nodes.has_auto) push_candidate_tag(out, kAuto);
  for (const auto& member : nodes.auto_members) push_candidate_tag(out, member);
  for (const auto& node : nodes.nodes) push_candidate_tag(out, node);
  return out;
}

std::optional<EgressPass> run_egress_check(SingboxDriver& singbox, const telemetry::SmartConnectRequest& request,
                                           const singbox::UsableNodes& nodes,
                                           const std::optional<std::string>& last_working_tag) {
  const auto picked = picked_line(request.preferred_tag);
  for (const auto& tag : candidate_tags(request.preferred_tag, nodes, last_working_tag)) {
    // A tag the core cannot select, such as a sibling missing from the configuration, is passed
    // over without a probe.
    if (!singbox.driver_select_node(tag)) continue;
    const bool picked_or_sibling = picked && is_line_or_sibling(tag, *picked);
    // With 3 attempts asked for, the picked line and its sibling get up to 3 probes each and the
    // others one; 0 is raised to 1.
    const std::uint32_t budget = picked_or_sibling ? std::max<std::uint32_t>(1, request.preferred_probe_attempts) : 1;
    for (std::uint32_t attempt = 0; attempt < budget; ++attempt) {
      if (singbox.driver_connectivity_test()) return EgressPass{tag, picked.has_value() && !picked_or_sibling};
    }
  }
  return std::nullopt;
}

}  // namespace orla::connectflow
