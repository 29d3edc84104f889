/*
 * Names a connection's source for the wire and for the log, and owns the process-wide cell of the
 * active configuration.
 */
#include "lkgc/active_config.h"

namespace orla::lkgc {

std::string_view connection_source_text(ConnectionSource source) {
  return source == ConnectionSource::LiveConfig ? "LIVE_CONFIG" : "LKGC";
}

std::string_view connection_source_debug_name(ConnectionSource source) {
  return source == ConnectionSource::LiveConfig ? "LiveConfig" : "Lkgc";
}

nlohmann::json connection_source_json(const std::optional<ConnectionSource>& source) {
  // A missing source becomes JSON null, not an empty string.
  return source ? nlohmann::json(connection_source_text(*source)) : nlohmann::json(nullptr);
}

ActiveConfigCell& active_config() {
  // Built on the first call; every caller shares this one cell.
  static ActiveConfigCell cell;
  return cell;
}

}  // namespace orla::lkgc
