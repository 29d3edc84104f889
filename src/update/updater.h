#pragma once
// The updater: reads a release manifest from the update endpoints, downloads the package it names, checks
// the package's minisign signature against the build's public key before anything is written, and hands the
// package to the installer. "cmd_update_via" drives it over the mirror bases the interface passes; the page's
// own update (the updater plug-in commands) drives it over the configured endpoints.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/http.h"

namespace orla::update {

// Every request of the updater, the manifest check and each package download with its body, ends within this.
inline constexpr std::chrono::seconds kUpdateTimeout{10};

// A newer version offered by a manifest, with the request settings of the check that found it.
struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  std::string download_url;         // changed between attempts by cmd_update_via
  std::string signature;
  http::Headers headers;
  std::chrono::milliseconds timeout{kUpdateTimeout};
};

// The progress of one download, as the page's channel carries it.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
  // {"event":"Started","data":{"contentLength":N}}, {"event":"Progress","data":{"chunkLength":N}},
  // {"event":"Finished"}.
  [[nodiscard]] nlohmann::json to_json() const;
};
using ProgressSink = std::function<void(const DownloadEvent&)>;

// What handing over to the installer does around it. The core is stopped first, so that no proxy setting
// points at a core that is about to go away; then the installer runs; then the program exits.
struct InstallHooks {
  std::function<void()> stop_core;
  std::function<void(int)> exit_process;
};

// The updater as built: endpoints (https only), public key, installer command, timeout and headers.
class Updater {
 public:
  struct Settings {
    std::vector<std::string> endpoints;
    std::string public_key;  // base64 of a minisign public-key file
    std::string installer;   // command split at blanks; the package path and the signature are appended
    std::chrono::milliseconds timeout{kUpdateTimeout};
    http::Headers headers;
  };

  // Fails when there is no endpoint or one is not an https URL.
  [[nodiscard]] static Result<Updater> build(Settings settings);

  // The first endpoint that answers with a manifest decides: an offer when it names a version newer than
  // the running one, else none. Fails with the last endpoint's failure when none answered.
  [[nodiscard]] Result<std::optional<UpdateOffer>> check() const;

  // Downloads the offer's package and verifies it; the verified bytes.
  [[nodiscard]] Result<std::string> download(const UpdateOffer& offer, const ProgressSink& progress = {}) const;

  // Writes the verified package to a private temporary file, stops the core and runs the installer command
  // with that file and the signature (the package's own check: the privileged helper copies the file into a
  // place of its own and verifies it again before installing) to its end; when it succeeded, exits the program
  // with code 0. Fails (leaving the program running) when the package is not a Debian package, when the
  // version in its own control file is not newer than the running program's (whatever the manifest said), or
  // when the installer failed.
  [[nodiscard]] Result<void> install(const std::string& package, const std::string& signature,
                                     const InstallHooks& hooks) const;

  [[nodiscard]] const Settings& settings() const { return settings_; }

 private:
  explicit Updater(Settings s) : settings_(std::move(s)) {}
  Settings settings_;
};

// The product header "x-orla-client": the platform word, "/", the program version.
[[nodiscard]] std::pair<std::string, std::string> client_header();

// The build's updater settings: the endpoints start-up settled on (the configured mirrors' manifests, with
// the cached download base first), the public key and the installer command.
[[nodiscard]] Updater::Settings configured_updater_settings();

// "cmd_update_via": null when the mirrors offer nothing newer, the version after a successful install, or
// the error text.
[[nodiscard]] Result<nlohmann::json> cmd_update_via(const std::vector<std::string>& bases, const InstallHooks& hooks);

// The page's plug-in commands. "check" takes {"timeout": ms, "headers": [[name, value], ...]} and answers
// null or {"rid","currentVersion","version","date","body"}; "download_and_install" takes {"rid"} and reports
// progress to `progress` before it installs. The page restarts the program itself after a successful
// install, so the shell passes hooks without an exit here (the core is still stopped before the installer).
[[nodiscard]] Result<nlohmann::json> plugin_check(const nlohmann::json& args);
[[nodiscard]] Result<nlohmann::json> plugin_download_and_install(const nlohmann::json& args,
                                                                 const ProgressSink& progress,
                                                                 const InstallHooks& hooks);

// "Download request failed with status: 404 Not Found".
[[nodiscard]] std::string status_failure_text(std::uint16_t status);

#ifdef ORLA_TEST_HOOKS
// The updater trusts only the system's roots; a test mirror's root cannot be added there without root.
// The root store the updater's requests trust in place of the system's (tests' HTTPS mirrors). Without one,
// the test setting "ORLA_TEST_UPDATE_ROOTS" (a PEM file; see util/settings.h) serves a program under test.
void set_system_roots_for_test(std::optional<std::filesystem::path> bundle);
#endif

}  // namespace orla::update
