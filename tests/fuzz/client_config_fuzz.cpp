// The client configuration as the control plane hands it over (and as "clientcfg.json" keeps it), read by
// every back-end key reader. Each reader answers within its documented range whatever the document holds.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "api/account.h"
#include "api/client_config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace std::chrono_literals;
  static const bool quiet = (orla::fuzz::quiet_logs(), true);
  (void)quiet;
  const auto config = orla::api::read_json_value(orla::fuzz::as_text(data, size));
  if (!config) return 0;

  const auto sticky = orla::api::sticky_lifetime(*config);
  FUZZ_CHECK(sticky > 0s && sticky <= 168h);
  const auto reprobe = orla::api::reprobe_interval(*config);
  FUZZ_CHECK(reprobe > 0s && reprobe <= 120min);
  const auto connect = orla::api::api_connect_timeout(*config);
  FUZZ_CHECK(connect >= 1000ms && connect <= 6000ms);
  for (const char* key : {"entry_sticky_hours", "upload_interval_minutes", "accepted", ""})
    (void)orla::api::config_non_negative_int(*config, key);

  const auto seeds = orla::api::disabled_seeds(*config);
  for (const auto& seed : seeds) FUZZ_CHECK(seed.empty() || seed.back() != '/');
  for (const auto& base : orla::api::collect_valid_bases(seeds)) FUZZ_CHECK(orla::api::is_valid_base(base));
  if (const auto download = orla::api::download_base(*config)) (void)orla::api::collect_valid_bases({*download});
  for (const auto& url : orla::api::egress_probe_urls(*config))
    FUZZ_CHECK(url.starts_with("http://") || url.starts_with("https://"));
  (void)orla::api::config_flag(*config, {"n3", "upload", "desktop"});
  (void)orla::api::config_flag(*config, {});
  return 0;
}
