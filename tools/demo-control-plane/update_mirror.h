#pragma once
// The demo's update mirror: what a development build's updater reads, on 127.0.0.1 over HTTPS (the updater
// takes nothing else) with a certificate that only development builds trust. By default it answers that no
// newer version exists (204). With `offer` set it offers the next patch version: a small Debian package
// "orlanet-demo-update" that it builds itself (dpkg-deb) and signs with the development update key, so that
// the whole update flow (banner, download with progress, signature check, install hand-over) can be tried.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace demo {

struct UpdateMirrorOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string cert_file;   // PEM certificate for 127.0.0.1 and its key
  std::string key_file;
  std::string signing_key_file;  // PEM Ed25519 private key: the development update key
  std::string running_version;   // the development build's version; the offer is its next patch version
  bool offer = false;            // offer a newer version
  std::function<void(std::string_view)> log;
};

class UpdateMirror {
 public:
  explicit UpdateMirror(UpdateMirrorOptions options);
  ~UpdateMirror();
  UpdateMirror(const UpdateMirror&) = delete;
  UpdateMirror& operator=(const UpdateMirror&) = delete;

  [[nodiscard]] tl::expected<void, std::string> start();
  void stop();
  [[nodiscard]] std::string base() const;  // "https://127.0.0.1:<port>"

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Base64 (standard alphabet, with padding).
[[nodiscard]] std::string base64(std::string_view bytes);

// The minisign signature file of `data` (prehashed with BLAKE2b-512) under the Ed25519 key `key_pem`, as the
// base64 text a release manifest carries; `key_id` is the key's 8-byte id.
[[nodiscard]] tl::expected<std::string, std::string> minisign_signature(std::string_view key_pem,
                                                                        std::string_view key_id, std::string_view data);

}  // namespace demo
