/*
 * Maps each failure kind to its fixed name; the returned views point at string literals, so they
 * never dangle.
 */
#include "telemetry/connect_outcome.h"

namespace orla::telemetry {

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::ControlPlaneRejected:
      return "ControlPlaneRejected";
    case FailureKind::NoLkgc:
      return "NoLkgc";
    case FailureKind::LkgcUnusable:
      return "LkgcUnusable";
    case FailureKind::EntitlementDenied:
      return "EntitlementDenied";
    case FailureKind::CoreStart:
      return "CoreStart";
    // Leaves the switch for the final return, which a value outside the enumeration reaches too.
    case FailureKind::NoNodeReachable:
      break;
  }
  return "NoNodeReachable";
}

}  // namespace orla::telemetry
