/*
 * Finds, downloads and installs a newer release, for a command that brings its own mirror bases
 * and for the page's two plug-in commands. An Updater is built from settings; check asks the
 * endpoints in turn and may yield an UpdateOffer, download fetches and verifies its bytes, and
 * install stages them and runs the installer command. The order matters, because install itself
 * checks only format and version before it starts the installer. cmd_update_via runs all three in
 * one call, while the plug-in commands keep the offer in a process-wide registry between calls.
 */
#include "update/updater.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <orla/update_roots.h>

#include "update/endpoints.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/mirrors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"
#include "util/settings.h"
#include "util/text.h"

namespace orla::update {
namespace {

// Body limit for a manifest request; package downloads use the much larger kMaxPackageBytes.
constexpr std::size_t kMaxManifestBytes = 1u * 1024 * 1024;
// The installer asks for an administrator's password and then installs.
constexpr std::chrono::minutes kInstallWait{20};

#ifdef ORLA_TEST_HOOKS
// Guards test_roots, which a test sets while requests may be built on other threads.
std::mutex test_roots_mutex;
std::optional<std::filesystem::path> test_roots;
#endif

// Roots the build trusts beside the system's for update requests: none in a product build; a development
// build's, for the demo control plane's update mirror.
const std::vector<std::shared_ptr<const http::TrustedRoots>>& update_roots() {
  // Built once, on first use, and shared by later requests. A certificate that cannot be parsed is
  // logged and left out, so the others still work.
  static const auto roots = [] {
    std::vector<std::shared_ptr<const http::TrustedRoots>> out;
    for (const auto pem : build::kUpdateRootPems) {
      if (auto parsed = http::TrustedRoots::from_pem(pem))
        out.push_back(std::move(*parsed));
      else
        log::get("orlanet_lib")->warn("更新根证书无法读取: {}", parsed.error().message());
    }
    return out;
  }();
  return roots;
}

// Common ground of manifest and package requests; the caller adds its Accept header and body limit
// afterwards.
http::Request base_request(std::string url, http::Headers headers, std::chrono::milliseconds timeout) {
  http::Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.headers.emplace_back("User-Agent", fmt::format("{}-updater/{}", ORLA_PRODUCT_NAME, ORLA_SETTING(ORLA_VERSION)));
  // Connecting gets at most five seconds of the whole time: a timeout of 2 s allows 2 s, one of 60
  // s allows 5 s. A dead mirror is thus given up early and the next one gets its turn.
  r.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(5000));
  r.total_timeout = timeout;
  r.follow_redirects = true;
  // The updater sets no proxy of its own: the environment's settings apply, as they do for any HTTP client
  // that is not told otherwise.
  r.proxy_from_environment = true;
  r.extra_roots = update_roots();
#ifdef ORLA_TEST_HOOKS
  // Held until the function returns, so the copy of test_roots below is consistent.
  std::lock_guard lock(test_roots_mutex);
  r.system_roots_for_test = test_roots;
  // A whole program under test (the window) takes its mirrors' root from the test settings instead.
  if (!r.system_roots_for_test) {
    if (std::string roots = setting("ORLA_TEST_UPDATE_ROOTS", ""); !roots.empty()) r.system_roots_for_test = roots;
  }
#endif
  return r;
}

// Header names are compared without regard to case, so a caller's "accept" stops a second Accept
// from being added.
bool has_header(const http::Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const auto& h) {
    // The sizes must match first: std::equal reads as many characters of `name` as the header has
    // and would run past a shorter one.
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             // tolower is undefined for negative values, which a plain char can hold; hence the
             // casts.
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

// The phrase comes from this table and not from the server's reply. The views point to string
// literals, so they stay valid.
std::string_view reason_phrase(std::uint16_t status) {
  static const std::map<std::uint16_t, std::string_view> phrases{{100, "Continue"},
                                                                 {101, "Switching Protocols"},
                                                                 {102, "Processing"},
                                                                 {200, "OK"},
                                                                 {201, "Created"},
                                                                 {202, "Accepted"},
                                                                 {203, "Non Authoritative Information"},
                                                                 {204, "No Content"},
                                                                 {205, "Reset Content"},
                                                                 {206, "Partial Content"},
                                                                 {207, "Multi-Status"},
                                                                 {208, "Already Reported"},
                                                                 {226, "IM Used"},
                                                                 {300, "Multiple Choices"},
                                                                 {301, "Moved Permanently"},
                                                                 {302, "Found"},
                                                                 {303, "See Other"},
                                                                 {304, "Not Modified"},
                                                                 {305, "Use Proxy"},
                                                                 {307, "Temporary Redirect"},
                                                                 {308, "Permanent Redirect"},
                                                                 {400, "Bad Request"},
                                                                 {401, "Unauthorized"},
                                                                 {402, "Payment Required"},
                                                                 {403, "Forbidden"},
                                                                 {404, "Not Found"},
                                                                 {405, "Method Not Allowed"},
                                                                 {406, "Not Acceptable"},
                                                                 {407, "Proxy Authentication Required"},
                                                                 {408, "Request Timeout"},
                                                                 {409, "Conflict"},
                                                                 {410, "Gone"},
                                                                 {411, "Length Required"},
                                                                 {412, "Precondition Failed"},
                                                                 {413, "Payload Too Large"},
                                                                 {414, "URI Too Long"},
                                                                 {415, "Unsupported Media Type"},
                                                                 {416, "Range Not Satisfiable"},
                                                                 {417, "Expectation Failed"},
                                                                 {418, "I'm a teapot"},
                                                                 {421, "Misdirected Request"},
                                                                 {422, "Unprocessable Entity"},
                                                                 {423, "Locked"},
                                                                 {424, "Failed Dependency"},
                                                                 {426, "Upgrade Required"},
                                                                 {428, "Precondition Required"},
                                                                 {429, "Too Many Requests"},
                                                                 {431, "Request Header Fields Too Large"},
                                                                 {451, "Unavailable For Legal Reasons"},
                                                                 {500, "Internal Server Error"},
                                                                 {501, "Not Implemented"},
                                                                 {502, "Bad Gateway"},
                                                                 {503, "Service Unavailable"},
                                                                 {504, "Gateway Timeout"},
                                                                 {505, "HTTP Version Not Supported"},
                                                                 {506, "Variant Also Negotiates"},
                                                                 {507, "Insufficient Storage"},
                                                                 {508, "Loop Detected"},
                                                                 {510, "Not Extended"},
                                                                 {511, "Network Authentication Required"}};
  const auto it = phrases.find(status);
  return it == phrases.end() ? "<unknown status code>" : it->second;
}

// A private folder of our own for the package (mkdtemp makes it 0700).
Result<std::filesystem::path> make_private_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so the
  // pattern must be a writable string, and it holds the real path afterwards.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orlanet-update-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(fmt::format("cannot create a temporary folder: {}", std::strerror(errno)));
  return std::filesystem::path(pattern);
}

}  // namespace

// The event's shape for the page. "Started" has an empty data object when the length is unknown,
// "Progress" carries the bytes since the previous event and not a running total, and "Finished"
// has no data.
nlohmann::json DownloadEvent::to_json() const {
  switch (kind) {
    case Kind::Started: {
      auto data = nlohmann::json::object();
      if (content_length) data["contentLength"] = *content_length;
      return {{"event", "Started"}, {"data", data}};
    }
    case Kind::Progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
    case Kind::Finished:
      return {{"event", "Finished"}};
  }
  // Reached only by a kind without a case above; the result is JSON null.
  return nullptr;
}

std::string status_failure_text(std::uint16_t status) {
  return fmt::format("Download request failed with status: {} {}", status, reason_phrase(status));
}

std::pair<std::string, std::string> client_header() {
  return {"x-orla-client", fmt::format("{}/{}", ORLA_SETTING(ORLA_PLATFORM), ORLA_SETTING(ORLA_VERSION))};
}

// Refuses settings that check could not work with: no endpoint at all, or one that does not parse
// or is not https. One bad endpoint rejects the whole list.
Result<Updater> Updater::build(Settings settings) {
  if (settings.endpoints.empty()) return fail("the updater has no endpoint");
  for (const auto& e : settings.endpoints) {
    const auto normal = normalize_url(e);
    if (!normal) return fail(fmt::format("the updater endpoint `{}` is not a URL", e));
    // Tested on the normalised form, so an upper-case scheme passes. The settings keep the
    // endpoint as it was written.
    if (!normal->starts_with("https://")) return fail(fmt::format("the updater endpoint `{}` does not use https", e));
  }
  return Updater(std::move(settings));
}

// Has three outcomes: an offer, an empty optional when nothing newer exists, or an error when no
// endpoint gave a usable answer. The first usable answer decides, and later endpoints are then not
// asked.
Result<std::optional<UpdateOffer>> Updater::check() const {
  const auto current = parse_version(ORLA_SETTING(ORLA_VERSION));
  if (!current) return fail("the program's version is not a semantic version");
  std::optional<Error> last_error;
  for (const auto& endpoint : settings_.endpoints) {
    auto request = base_request(endpoint, settings_.headers, settings_.timeout);
    // Added only when the caller's headers have none, so a caller can choose its own.
    if (!has_header(request.headers, "Accept")) request.headers.emplace_back("Accept", "application/json");
    request.max_body_bytes = kMaxManifestBytes;
    auto response = http::perform(request);
    if (!response) {
      // A failed endpoint only leaves its error behind and the next one is tried.
      last_error = Error(response.error().message());
      continue;
    }
    // Must come before the range test: 204 lies within 200 to 299, and its empty body would then
    // fail as a manifest.
    if (response->status == 204) return std::optional<UpdateOffer>();  // the server says: nothing newer
    if (response->status < 200 || response->status > 299) {
      last_error = Error(fmt::format("the update endpoint `{}` answered {} {}", endpoint, response->status,
                                     reason_phrase(response->status)));
      continue;
    }
    auto manifest = read_manifest(response->body);
    if (!manifest) {
      last_error = std::move(manifest.error());
      continue;
    }
    // The dereference is valid because read_manifest succeeds only with a version that parses. An
    // equal version is no update either.
    if (compare_versions(*parse_version(manifest->version), *current) <= 0) return std::optional<UpdateOffer>();
    UpdateOffer offer;
    offer.version = manifest->version;
    offer.current_version = ORLA_SETTING(ORLA_VERSION);
    offer.date = manifest->pub_date;
    offer.body = manifest->notes;
    offer.download_url = manifest->url;
    offer.signature = manifest->signature;
    // Headers and timeout travel with the offer, so a later download sends the same ones even from
    // a newly built Updater.
    offer.headers = settings_.headers;
    offer.timeout = settings_.timeout;
    return std::optional<UpdateOffer>(std::move(offer));
  }
  // With several failures the last one is reported.
  return tl::unexpected(last_error.value_or(Error("Could not fetch a valid release JSON from the remote")));
}

namespace {

// The download's progress as the page sees it: "Started" once the head is there, then the body's bytes in
// pieces of at least kProgressStep (the rest at the end), then "Finished". The body arrives on the transfer's
// thread while the head is handled on the caller's: bytes that come before "Started" wait for it.
class ProgressReport {
 public:
  static constexpr std::uint64_t kProgressStep = 64 * 1024;

  // Keeps a reference to the sink, so the sink must outlive this object.
  explicit ProgressReport(const ProgressSink& sink) : sink_(sink) {}

  // Sends the event before flushing, so bytes counted earlier follow it. The sink runs with the
  // mutex held here and in flush, so events reach it one at a time and in order.
  void started(std::optional<std::uint64_t> content_length) {
    std::lock_guard lock(mutex_);
    started_ = true;
    sink_({DownloadEvent::Kind::Started, content_length, 0});
    flush(kProgressStep);
  }
  // Small pieces add up until the step is reached: 40000 bytes send nothing, and 30000 more send
  // one event of 70000, as the step is 65536.
  void body_bytes(std::size_t n) {
    std::lock_guard lock(mutex_);
    pending_ += n;
    flush(kProgressStep);
  }
  // Does nothing when "Started" was never sent, so the page sees no end without a beginning.
  void finished() {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    // A threshold of 1 sends whatever is left and leaves out an event of zero bytes.
    flush(1);
    sink_({DownloadEvent::Kind::Finished, std::nullopt, 0});
  }

 private:
  // Caller holds the mutex.
  void flush(std::uint64_t at_least) {
    // Bytes held back here stay in pending_ and go out with a later flush.
    if (!started_ || pending_ < at_least) return;
    sink_({DownloadEvent::Kind::Progress, std::nullopt, pending_});
    pending_ = 0;
  }

  const ProgressSink& sink_;
  std::mutex mutex_;
  bool started_ = false;
  std::uint64_t pending_ = 0;
};

// The whole header value must be one number that fits 64 bits. Anything else, such as "12, 12",
// gives none, and the progress then starts without a total.
std::optional<std::uint64_t> content_length(const http::Response& head) {
  const auto length = head.header("Content-Length");
  if (!length) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
  return n;
}

}  // namespace

// Gives the package bytes only after their signature verifies against the configured key; until
// then they exist only in memory. Connection, status and signature failures all come back as
// errors.
Result<std::string> Updater::download(const UpdateOffer& offer, const ProgressSink& progress) const {
  auto request = base_request(offer.download_url, offer.headers, offer.timeout);
  if (!has_header(request.headers, "Accept")) request.headers.emplace_back("Accept", "application/octet-stream");
  request.max_body_bytes = kMaxPackageBytes;
  // Outlives the transfer, whose thread reports the body's pieces to it.
  std::optional<ProgressReport> report;
  if (progress) {
    report.emplace(progress);
    // Runs on the transfer's thread and refers to the local `report`, which is declared before
    // `transfer` and therefore destroyed after it.
    request.on_body_bytes = [&report](std::size_t n) { report->body_bytes(n); };
  }
  auto transfer = http::Transfer::start(std::move(request));
  // Waits one second longer than the request's own limit, so the transfer's timeout normally comes
  // first and finish() can report it. In another state the code goes straight to finish().
  if (const auto state = transfer->wait_head(offer.timeout + std::chrono::seconds(1));
      state == http::Transfer::State::Head || state == http::Transfer::State::Done) {
    const auto head = transfer->head();
    // Refuses an error status as soon as the head is there, without waiting for the body and
    // before "Started" is sent.
    if (head.status < 200 || head.status > 299) return fail(status_failure_text(head.status));
    if (report) report->started(content_length(head));
  }
  auto response = transfer->finish();
  if (!response) return fail(response.error().message());
  // Needed again because the wait above may have ended without a head to look at.
  if (response->status < 200 || response->status > 299) return fail(status_failure_text(response->status));
  // "Finished" means that the bytes have arrived, not that they are genuine: the signature is
  // checked after it, so an error can still follow.
  if (report) report->finished();
  // Nothing is written anywhere before the bytes verify under the build's key.
  if (auto ok = verify_minisign(settings_.public_key, offer.signature, response->body); !ok)
    return tl::unexpected(ok.error());
  return std::move(response->body);
}

// `package` must be bytes that download has verified, since the signature is only passed on here.
// The cheap checks come first, then the private copy, then the version check, and only then is the
// core stopped and the installer run.
Result<void> Updater::install(const std::string& package, const std::string& signature,
                              const InstallHooks& hooks) const {
  if (!is_debian_package(package)) return fail("the update package is not a Debian package");
  auto installer = split_command(settings_.installer);
  if (installer.empty()) return fail("no installer command is configured");

  auto dir = make_private_dir();
  if (!dir) return tl::unexpected(dir.error());
  const auto path = *dir / "orlanet-update.deb";
  // Removes the folder on every return from here on. It refers to `dir`, which is declared earlier
  // and so still exists when this runs; the error_code form keeps the destructor from throwing.
  struct Cleanup {
    const std::filesystem::path& dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{*dir};
  // refuse_rollback and the installer both take a path, so the bytes have to be on disk before
  // either runs.
  if (auto written = files::write_atomic(path, package, files::kPrivateFile); !written) return written;
  // An older package is refused here already, before anyone is asked for a password. This copy belongs to the
  // user, though: the privileged helper checks its own copy again, signature and version, before installing.
  if (auto current = refuse_rollback(path, ORLA_SETTING(ORLA_VERSION)); !current) return current;

  // Comes after the local checks, so a package refused by them does not interrupt the running
  // core.
  if (hooks.stop_core) hooks.stop_core();

  process::Spec spec;
  // The setting's first word is the program and the rest are its leading arguments; then come path
  // and signature, in the order the helper expects. A setting of "a b" runs a with b, the path and
  // the signature.
  spec.program = installer.front();
  spec.args.assign(installer.begin() + 1, installer.end());
  spec.args.push_back(path.string());
  spec.args.push_back(signature);
  // The password prompt waits for the user.
  auto out = process::run(spec, kInstallWait);
  // Here the run itself failed, for instance at the time limit; a program that ran and reported
  // failure is handled next.
  if (!out) return tl::unexpected(out.error());
  if (!out->status.success()) {
    // The installer's standard error becomes part of the message, so the user sees its reason. The
    // lossy conversion copes with output that is not valid UTF-8.
    const std::string reason(text::trim(text::utf8_lossy(out->err)));
    return fail(fmt::format("the installer failed ({}){}{}", process::describe(out->status), reason.empty() ? "" : ": ",
                            reason));
  }

  // The hook below may end the process, so log lines still in memory are written out first.
  log::get("orlanet_lib")->flush();
  // Without a hook, or when the hook returns, the caller simply gets success.
  if (hooks.exit_process) hooks.exit_process(0);
  return {};
}

// The key and the installer come from here for both ways of updating; callers replace only
// endpoints, headers or timeout.
Updater::Settings configured_updater_settings() {
  Updater::Settings s;
  s.endpoints = updater_endpoints();
  s.public_key = ORLA_SETTING(ORLA_UPDATE_PUBKEY);
  s.installer = ORLA_SETTING(ORLA_UPDATE_INSTALLER);
  return s;
}

// ---- cmd_update_via ----

Result<nlohmann::json> cmd_update_via(const std::vector<std::string>& bases, const InstallHooks& hooks) {
  const auto endpoints = manifest_endpoints(bases);
  if (endpoints.empty()) return fail("没有可用的更新镜像");
  // Taken from the endpoints and not from `bases`, so the bases are already trimmed, normalised
  // and free of unusable entries.
  const auto mirror_bases = mirror_bases_from_endpoints(endpoints);

  auto settings = configured_updater_settings();
  // The caller's mirrors replace the configured endpoints and are not added to them.
  settings.endpoints = endpoints;
  settings.timeout = kUpdateTimeout;
  settings.headers = {client_header()};
  auto updater = Updater::build(std::move(settings));
  if (!updater) return tl::unexpected(updater.error());

  auto checked = updater->check();
  if (!checked) return tl::unexpected(checked.error());
  // JSON null tells the caller that nothing newer exists; a finished update answers with the
  // version text.
  if (!*checked) return nlohmann::json(nullptr);
  UpdateOffer offer = std::move(**checked);

  // Candidates are compared as plain text, so the offer's address is brought to the same
  // normalised form as the mirror bases. An address that does not parse is kept as it is and
  // skipped in the loop.
  const auto canonical_offer_url = normalize_url(offer.download_url).value_or(offer.download_url);
  // Reported when every candidate is skipped before a download is tried.
  std::string last_error = "没有可用的下载地址";
  for (const auto& candidate : download_candidates(canonical_offer_url, mirror_bases)) {
    const auto url = normalize_url(candidate);
    if (!url) continue;
    // Only the address changes from mirror to mirror. The signature stays the manifest's, so each
    // mirror must deliver bytes that match it.
    offer.download_url = *url;
    auto package = updater->download(offer);
    // A failed download and a failed install are treated alike: both are logged and the next
    // candidate is tried.
    Result<void> installed =
        package ? updater->install(*package, offer.signature, hooks) : tl::unexpected(package.error());
    if (installed) return nlohmann::json(offer.version);
    log::get("orlanet_lib")->warn("更新镜像 {} 失败: {}", candidate, installed.error().message());
    last_error = installed.error().message();
  }
  return fail(last_error);
}

// ---- The page's plug-in commands ----

namespace {
// Offers handed to the page, which knows them only by number. The mutex guards both the counter
// and the map.
struct OfferRegistry {
  std::mutex mutex;
  std::uint32_t next_rid = 1;
  std::map<std::uint32_t, UpdateOffer> offers;
};
// One registry for the whole process, made on first use, so plugin_download_and_install finds what
// plugin_check stored.
OfferRegistry& offer_registry() {
  static OfferRegistry r;
  return r;
}
}  // namespace

// Answers null when nothing is newer. Otherwise it stores the offer and gives the page its number
// and the texts to show; address and signature stay on this side.
Result<nlohmann::json> plugin_check(const nlohmann::json& args) {
  auto settings = configured_updater_settings();
  if (args.is_object()) {
    // A timeout that is missing, negative or not a number is ignored and the default stays.
    if (auto t = args.find("timeout"); t != args.end() && t->is_number_unsigned())
      settings.timeout = std::chrono::milliseconds(t->get<std::uint64_t>());
    if (auto h = args.find("headers"); h != args.end() && h->is_array()) {
      for (const auto& pair : *h) {
        // Headers are stricter than the timeout: one malformed pair fails the command. A `headers`
        // value that is not a list is ignored.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return fail("invalid args `headers` for command `check`: expected a list of [name, value] pairs");
        settings.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
  }
  // The page's whole-request limit never exceeds the updater's own.
  settings.timeout = std::min<std::chrono::milliseconds>(settings.timeout, kUpdateTimeout);
  auto updater = Updater::build(std::move(settings));
  if (!updater) return tl::unexpected(updater.error());
  auto checked = updater->check();
  if (!checked) return tl::unexpected(checked.error());
  if (!*checked) return nlohmann::json(nullptr);

  auto& registry = offer_registry();
  std::lock_guard lock(registry.mutex);
  // Numbers start at 1 and are taken under the lock, so two checks at once get different ones.
  const auto rid = registry.next_rid++;
  // The reference stays valid while the lock is held, because inserting into a std::map does not
  // move its entries.
  const auto& offer = registry.offers.emplace(rid, std::move(**checked)).first->second;
  nlohmann::json out{{"rid", rid}, {"currentVersion", offer.current_version}, {"version", offer.version}};
  // Both keys are always present, with null for a missing value, so the page need not test for
  // them.
  out["date"] = offer.date ? nlohmann::json(*offer.date) : nlohmann::json(nullptr);
  out["body"] = offer.body ? nlohmann::json(*offer.body) : nlohmann::json(nullptr);
  return out;
}

Result<nlohmann::json> plugin_download_and_install(const nlohmann::json& args, const ProgressSink& progress,
                                                   const InstallHooks& hooks) {
  // The tests run in this order because reading a missing key of a const JSON object is not
  // allowed.
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned())
    return fail("invalid args `rid` for command `download_and_install`: expected an unsigned number");
  const auto rid = args["rid"].get<std::uint64_t>();
  // The offer is copied out so that the lock is released before the long download. The entry stays
  // in the registry, so the page can try again with the same number.
  std::optional<UpdateOffer> offer;
  {
    auto& registry = offer_registry();
    std::lock_guard lock(registry.mutex);
    // The key is cut to 32 bits, so 4294967297 would find offer 1; the range test on the full
    // number refuses that match.
    if (auto it = registry.offers.find(static_cast<std::uint32_t>(rid));
        it != registry.offers.end() && rid <= UINT32_MAX)
      offer = it->second;
  }
  if (!offer) return fail("resource id " + std::to_string(rid) + " is invalid");
  // Only headers and timeout come from the stored offer; the public key and the installer command
  // are read from the configuration again.
  auto settings = configured_updater_settings();
  settings.headers = offer->headers;
  settings.timeout = offer->timeout;
  auto updater = Updater::build(std::move(settings));
  if (!updater) return tl::unexpected(updater.error());
  auto package = updater->download(*offer, progress);
  if (!package) return tl::unexpected(package.error());
  if (auto installed = updater->install(*package, offer->signature, hooks); !installed)
    return tl::unexpected(installed.error());
  // The page gets null on success, unless the exit hook in install has already ended the process.
  return nlohmann::json(nullptr);
}

#ifdef ORLA_TEST_HOOKS
// Affects requests built after this call; an empty value removes the override.
void set_system_roots_for_test(std::optional<std::filesystem::path> bundle) {
  std::lock_guard lock(test_roots_mutex);
  test_roots = std::move(bundle);
}
#endif

}  // namespace orla::update
