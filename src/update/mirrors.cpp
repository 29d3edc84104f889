/*
 * Works out the addresses an update may be fetched from. manifest_endpoints turns bases into
 * normalised manifest addresses, mirror_bases_from_endpoints turns those back into clean bases,
 * and download_candidates joins the bases with the file name of the offered package. URL parsing
 * goes through libcurl, and input that cannot be used is left out instead of raising an error.
 */
#include "update/mirrors.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

#include "util/text.h"

namespace orla::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the text, so it is freed with curl_free after the copy. A missing part and an
// error both give none.
std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

UrlHandle parse(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return nullptr;
  // libcurl needs a closing NUL, which a string_view does not promise.
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  const auto scheme = get_part(u.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "https" && *scheme != "http")) return nullptr;
  const auto host = get_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return nullptr;
  std::string lower = *host;
  // Folds ASCII letters only, whatever the locale. Two spellings of one host become equal text,
  // which the duplicate check in manifest_endpoints relies on.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (lower != *host && curl_url_set(u.get(), CURLUPART_HOST, lower.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view url) {
  auto u = parse(url);
  if (!u) return std::nullopt;
  return get_part(u.get(), CURLUPART_URL);
}

std::vector<std::string> manifest_endpoints(const std::vector<std::string>& bases) {
  std::vector<std::string> endpoints;
  for (const auto& raw : bases) {
    std::string_view base = text::trim(raw);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // This runs before normalisation, so the scheme must already be in lower case here.
    if (base.empty() || !base.starts_with("https://")) continue;
    auto endpoint = normalize_url(std::string(base) + std::string(kManifestSuffix));
    if (!endpoint) continue;
    if (std::find(endpoints.begin(), endpoints.end(), *endpoint) == endpoints.end())
      endpoints.push_back(std::move(*endpoint));
  }
  return endpoints;
}

std::vector<std::string> mirror_bases_from_endpoints(const std::vector<std::string>& endpoints) {
  std::vector<std::string> bases;
  for (const auto& e : endpoints) {
    // Endpoints from manifest_endpoints come back as normalised bases without a trailing slash,
    // ready for download_candidates to append to.
    if (e.size() > 20 && std::string_view(e).ends_with(kManifestSuffix))
      bases.push_back(e.substr(0, e.size() - kManifestSuffix.size()));
  }
  return bases;
}

std::string package_file_name(std::string_view url) {
  auto u = parse(url);
  if (!u) return {};
  char* raw = nullptr;
  // The path part leaves out query and fragment, so "/download/a.deb?x=1" gives "a.deb". No
  // decoding is asked for, so an escaped slash does not split the name.
  if (curl_url_get(u.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  const std::string_view path(raw);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> download_candidates(const std::string& offer_url,
                                             const std::vector<std::string>& mirror_bases) {
  // The offer's address is also the first entry of the duplicate check, so a mirror that already
  // hosts the offer is not tried twice.
  std::vector<std::string> candidates{offer_url};
  const auto file = package_file_name(offer_url);
  if (file.empty()) return candidates;
  for (const auto& base : mirror_bases) {
    auto candidate = base + "/download/" + file;
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
      candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace orla::update
