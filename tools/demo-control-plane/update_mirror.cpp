/*
 * Serves an update manifest and the package it names over HTTPS on the loopback address. start()
 * binds the port first, since the manifest holds a URL with the port in it, then builds and signs
 * the package if one is offered, registers the two routes and starts the listening thread. The
 * manifest and package are written before that thread exists and only read afterwards, so the
 * handlers need no lock. stop() ends the thread and also runs from the destructor.
 */
#include "update_mirror.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

namespace demo {
namespace {

// The development key's id, as the development build's public key names it.
constexpr std::string_view kKeyId = "OrlaDev1";

// A file that cannot be opened gives an empty string, not an error; for the signing key,
// minisign_signature then reports that it is no private key.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "0.5.26" -> "0.5.27": the last number raised by one.
std::string next_patch(const std::string& version) {
  // Without a dot, ".1" is appended: "7" becomes "7.1". The number is raised as a number, not as a
  // digit, so "0.5.9" becomes "0.5.10".
  const auto dot = version.rfind('.');
  if (dot == std::string::npos) return version + ".1";
  return version.substr(0, dot + 1) + std::to_string(std::strtoull(version.c_str() + dot + 1, nullptr, 10) + 1);
}

// Ed25519 takes no separate digest, hence the null digest type, and signs the whole message in one
// call. Its signatures are 64 bytes long, which is the size of the buffer.
tl::expected<std::string, std::string> sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return tl::unexpected(std::string("Ed25519 signing failed"));
  return std::string(reinterpret_cast<const char*>(sig), len);
}

// Builds the offered package with dpkg-deb in a fresh folder; its bytes.
tl::expected<std::string, std::string> build_package(const std::string& version) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/orla-demo-update-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return tl::unexpected(std::string("cannot make a temporary folder"));
  const std::filesystem::path dir(pattern);
  const auto root = dir / "root";
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "usr/share/doc/orlanet-demo-update");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before dpkg-deb reads it.
  std::ofstream(root / "DEBIAN/control") << "Package: orlanet-demo-update\nVersion: " << version
                                         << "\nArchitecture: all\nMaintainer: orlaWarden <support@orlawarden.com>\n"
                                            "Description: demo update of the OrlaNet development build\n"
                                            " Served by the demo control plane; it installs one text file.\n";
  std::ofstream(root / "usr/share/doc/orlanet-demo-update/README") << "OrlaNet demo update " << version << "\n";
  const auto deb = dir / "update.deb";
  // The child becomes dpkg-deb. If exec fails it leaves through _exit, which skips the parent's
  // exit handlers and buffered output, and its status 127 is reported below as a failed build.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps dpkg-deb's progress text out of this program's output; stderr stays connected, so its
    // errors are still seen.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execlp("dpkg-deb", "dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root.c_str(), deb.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // A failed fork is tested first because waitpid with -1 would wait for any child. The folder is
  // removed on this path as well as on success.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::filesystem::remove_all(dir);
    return tl::unexpected(std::string("dpkg-deb could not build the demo update package"));
  }
  // The bytes must be in memory before the folder that holds the package is deleted.
  std::string bytes = read_file(deb.string());
  std::filesystem::remove_all(dir);
  return bytes;
}

}  // namespace

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One byte left gives two characters and two "=": "f" becomes "Zg==". Two bytes left give three
  // characters and one "="; a multiple of three needs neither branch.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

tl::expected<std::string, std::string> minisign_signature(std::string_view key_pem, std::string_view key_id,
                                                          std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // The key is null when the PEM text cannot be parsed, so this check covers both unreadable keys
  // and keys of another type.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return tl::unexpected(std::string("the signing key is not an Ed25519 private key"));
  unsigned char digest[64];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
  // The signature covers the 64-byte digest, not the data itself; the "ED" tag written below tells
  // a verifier so.
  auto sig = sign(key.get(), std::string_view(reinterpret_cast<const char*>(digest), n));
  if (!sig) return tl::unexpected(sig.error());
  const std::string trusted = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:orlanet-demo-update.deb";
  // The second signature covers the first one followed by the trusted comment, so the comment
  // cannot be changed or moved to another signature. The text signed here must match the file's
  // byte for byte, without the "trusted comment: " label.
  auto global = sign(key.get(), *sig + trusted);
  if (!global) return tl::unexpected(global.error());
  // The first base64 line holds 74 bytes: the two-letter tag, the 8-byte key id and the 64-byte
  // signature. The finished file is then encoded once more as a whole.
  const std::string file = "untrusted comment: signature from the OrlaNet development key\n" +
                           base64("ED" + std::string(key_id) + *sig) + "\ntrusted comment: " + trusted + "\n" +
                           base64(*global) + "\n";
  return base64(file);
}

struct UpdateMirror::Impl {
  explicit Impl(UpdateMirrorOptions o)
      : options(std::move(o)), server(options.cert_file.c_str(), options.key_file.c_str()) {}
  // Runs on the thread that calls start() and on the server's request threads, so a supplied log
  // function must cope with both.
  void log(std::string_view line) const {
    if (options.log)
      options.log(line);
    else
      std::cerr << "demo-control-plane: " << line << std::endl;
  }

  // Must stay declared before the server: members are built in declaration order, and the server
  // reads its certificate and key paths from here.
  UpdateMirrorOptions options;
  httplib::SSLServer server;
  std::thread thread;
  std::uint16_t port = 0;
  std::string manifest;  // empty: nothing newer
  std::string package;
  std::string package_name;
};

UpdateMirror::UpdateMirror(UpdateMirrorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
UpdateMirror::~UpdateMirror() { stop(); }

std::string UpdateMirror::base() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

tl::expected<void, std::string> UpdateMirror::start() {
  auto& s = *impl_;
  // The server's constructor does not report a bad certificate or key; it shows only here.
  if (!s.server.is_valid()) return tl::unexpected("cannot read the update mirror's certificate " + s.options.cert_file);
  if (s.options.port == 0) {
    // The system picks the port, and the real number is kept because base() and the manifest's URL
    // depend on it.
    const int port = s.server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return tl::unexpected(std::string("cannot listen for the update mirror"));
    s.port = static_cast<std::uint16_t>(port);
  } else {
    if (!s.server.bind_to_port("127.0.0.1", s.options.port))
      return tl::unexpected("cannot listen on 127.0.0.1:" + std::to_string(s.options.port) + " (is it in use?)");
    s.port = s.options.port;
  }

  if (s.options.offer) {
    const std::string version = next_patch(s.options.running_version);
    auto package = build_package(version);
    if (!package) return tl::unexpected(package.error());
    auto signature = minisign_signature(read_file(s.options.signing_key_file), kKeyId, *package);
    if (!signature) return tl::unexpected(signature.error());
    s.package = std::move(*package);
    s.package_name = "orlanet-demo-update_" + version + "_all.deb";
    const nlohmann::json entry{{"url", base() + "/download/" + s.package_name}, {"signature", *signature}};
    s.manifest = nlohmann::json{{"version", version},
                                {"notes", "演示更新：由演示控制面提供，用开发密钥签名。"},
                                {"pub_date", "2026-12-17T00:00:00Z"},
                                {"url", entry["url"]},
                                {"signature", entry["signature"]}}
                     .dump();
  }

  // Must be registered before the pattern route below, which also matches this path and would
  // answer 404; the first matching route wins.
  s.server.Get("/download/latest.json", [&s](const httplib::Request&, httplib::Response& res) {
    if (s.manifest.empty()) {
      res.status = 204;  // nothing newer
      s.log("update check: no newer version offered");
      return;
    }
    res.set_content(s.manifest, "application/json");
    s.log("update check: offering " + s.package_name);
  });
  s.server.Get(R"(/download/([^/]+))", [&s](const httplib::Request& req, httplib::Response& res) {
    // Only the exact name of the offered package is served, and without an offer the package is
    // empty, so each request here gets 404.
    if (s.package.empty() || req.matches[1] != s.package_name) {
      res.status = 404;
      return;
    }
    res.set_content(s.package, "application/octet-stream");
    s.log("update download: " + s.package_name);
  });
  // listen_after_bind blocks until the server is stopped, hence the thread. The wait that follows
  // lets start() return only once the server runs, so a stop() right after it takes effect.
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.log("update mirror on " + base() +
        (s.options.offer ? " offering version " + next_patch(s.options.running_version)
                         : " (no newer version; ORLA_DEMO_OFFER_UPDATE=1 offers one)"));
  return {};
}

void UpdateMirror::stop() {
  auto& s = *impl_;
  // The check makes stop() harmless before a successful start and when repeated, as when the
  // destructor follows an explicit call. The server must be stopped before the join, which would
  // otherwise wait for a listener that never ends.
  if (s.thread.joinable()) {
    s.server.stop();
    s.thread.join();
  }
}

}  // namespace demo
