#include "app/startup.h"

#include "api/client.h"
#include "api/client_config.h"
#include "api/state.h"
#include "api/subscription.h"
#include "n3/core_meta.h"
#include "n3/revision.h"
#include "platform/data_dirs.h"
#include "singbox/core.h"
#include "singbox/rulesets.h"
#include "update/endpoints.h"
#include "util/files.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::app {

bool init_process(log::Sink sink) {
  const bool installed = log::init(log::filter_from_env(), sink);
  platform::ensure_legacy_migration();
  // The user's data is the user's alone: what an older version left readable by others is narrowed.
  if (const auto dir = platform::user_data_dir()) {
    if (const auto ec = files::tighten_private_tree(*dir))
      log::get("orlanet_lib")->warn("数据目录 {} 权限收紧失败: {}", dir->string(), ec.message());
  }
  // The process's one core is made here, before anything may reach it.
  singbox::Core& core = singbox::process_core();
  // A crash or kill skipped the core stop: a desktop proxy left pointing at that core's dead port is switched
  // off before anything else runs.
  singbox::switch_off_stale_system_proxy();
  // The control plane's route through the running core, and the rule sets it announces.
  // The process's control-plane client is made here too.
  api::ApiState& api_state = api::process_api_state();
  api::set_core_proxy_port_source(api_state,
                                  [&core] { return core.is_connected() ? core.mixed_port() : std::uint16_t{0}; });
  api::set_rulesets_dir_source(api_state, [] { return singbox::rulesets_dir(); });
  // The configurations the fetches accept, for the path measurements' revision store.
  api_state.config_revision_recorder = n3::record_config_revision;
  // The client configuration's switches and download base, for the core's observation and the updater.
  core.set_observation_switch([&api_state] { return n3::n3_upload_enabled(api_state); });
  update::set_client_config_source([&api_state] { return api::cached_client_config(api_state); });
  return installed;
}

}  // namespace orla::app
