// The configuration builders: a server's sing-box configuration (or a last-known-good fragment) turned into
// the one the local core runs, in both modes. Whatever the server sends, the core listens on loopback only,
// on the client's ports, with the client's control API (and its secret) and log, and loads rule sets from the
// installed folder only.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "singbox/config_builder.h"
#include "singbox/runtime_config.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint16_t kMixedPort = 2080;
constexpr std::uint16_t kControlPort = 9090;
// Spells out kControlPort as text, so the two have to change together.
constexpr std::string_view kController = "127.0.0.1:9090";
constexpr std::string_view kSecret = "launch-secret";

// An installed rule-set folder holding two of the tags the seeds name.
const fs::path& rulesets_folder() {
  static const fs::path folder = [] {
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a mutable string, and
    // the path is made from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "orla-fuzz-rulesets-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    const fs::path dir(pattern);
    for (const char* tag : {"geoip-cn", "geosite-cn"}) std::ofstream(dir / (std::string(tag) + ".srs")) << "srs";
    std::atexit([] { fs::remove_all(rulesets_folder()); });
    return dir;
  }();
  return folder;
}

void check_mixed_inbound(const json& inbound) {
  // The defaults can never match, so a missing key fails the check just as a wrong value does.
  FUZZ_CHECK(inbound.value("listen", "") == "127.0.0.1");
  FUZZ_CHECK(inbound.value("listen_port", 0) == kMixedPort);
}

void check_built(const std::string& text, bool tun, const orla::singbox::CoreFiles& files) {
  const json doc = json::parse(text);
  FUZZ_CHECK(doc.is_object());
  const json& inbounds = doc.at("inbounds");
  // TUN mode has the tun inbound first and the mixed one last; the other mode has the mixed one
  // alone, so back() finds it in both.
  FUZZ_CHECK(inbounds.is_array() && inbounds.size() == (tun ? 2u : 1u));
  if (tun) FUZZ_CHECK(inbounds[0].value("type", "") == "tun");
  FUZZ_CHECK(inbounds.back().value("type", "") == "mixed");
  check_mixed_inbound(inbounds.back());
  // at() throws when a section is missing, and an exception that escapes ends the run as a
  // finding.
  const json& clash_api = doc.at("experimental").at("clash_api");
  FUZZ_CHECK(clash_api.value("external_controller", "") == kController);
  FUZZ_CHECK(clash_api.value("secret", "") == kSecret);
  FUZZ_CHECK(doc.at("log").value("output", "") == files.log_output.string());
  // A configuration without rule sets is accepted; only those present are checked.
  if (const auto route = doc.find("route"); route != doc.end() && route->contains("rule_set")) {
    for (const json& set : route->at("rule_set")) {
      const fs::path path(set.value("path", ""));
      // The comparison is on the text of the path, so a set must lie directly in the folder: a
      // path with ".." or a subfolder after it has another parent and fails, as does an empty
      // path.
      FUZZ_CHECK(path.parent_path() == rulesets_folder() && path.extension() == ".srs");
    }
  }
}

// Looser than check_built: other inbounds may be present, and neither the secret nor the log is
// compared.
void check_runtime(const std::string& text) {
  const json doc = json::parse(text);
  for (const json& inbound : doc.at("inbounds")) {
    if (inbound.value("type", "") == "mixed") check_mixed_inbound(inbound);
  }
  FUZZ_CHECK(doc.at("experimental").at("clash_api").value("external_controller", "") == kController);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Runs once before the first input, so logging is quiet and the folder exists by the time a
  // builder is given its path.
  orla::fuzz::quiet_logs();
  (void)rulesets_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = orla::fuzz::as_text(data, size);
  const orla::singbox::CoreFiles files{"/run/user/1000/orlaWarden", "/run/user/1000/orlaWarden/sing-box.log",
                                       "/run/user/1000/orlaWarden/cache.db"};
  const orla::singbox::BuildInput input{text, kMixedPort, kControlPort, rulesets_folder(), files, kSecret};
  // A builder may refuse the input; only a configuration it does return has to pass.
  if (auto built = orla::singbox::build_sysproxy_config(input)) check_built(*built, false, files);
  if (auto built = orla::singbox::build_tun_config(input)) check_built(*built, true, files);

  for (const bool tun : {false, true}) {
    orla::singbox::RuntimeOptions options(kMixedPort, kControlPort);
    options.tun = tun;
    if (auto built = orla::singbox::build_runtime_config(text, options)) check_runtime(*built);
  }
  return 0;
}
