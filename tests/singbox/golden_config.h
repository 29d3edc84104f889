#pragma once
// The sections the configuration builder writes into every system-proxy configuration ("dns", "experimental",
// "inbounds", "log"), exactly as it prints them (keys in order, two spaces a level), with the files, ports and
// secret of one core: the members of the printed object without its braces. The server's own sections
// ("outbounds", "route") sort after them.
#include <cstdint>
#include <string>

namespace orla::singbox {

struct GoldenSections {
  std::string cache_file;
  std::uint16_t clash_port = 0;
  std::string secret;
  std::uint16_t mixed_port = 0;
  std::string log_file;
};

inline std::string golden_builder_sections(const GoldenSections& values) {
  std::string text = R"(  "dns": {
    "servers": [
      {
        "tag": "local",
        "type": "local"
      }
    ],
    "strategy": "ipv4_only"
  },
  "experimental": {
    "cache_file": {
      "enabled": true,
      "path": "@CACHE@"
    },
    "clash_api": {
      "default_mode": "Rule",
      "external_controller": "127.0.0.1:@CLASH@",
      "secret": "@SECRET@"
    }
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": @MIXED@,
      "tag": "mixed-in",
      "type": "mixed"
    }
  ],
  "log": {
    "level": "info",
    "output": "@LOG@",
    "timestamp": true
  })";
  const auto replace = [&text](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace("@CACHE@", values.cache_file);
  replace("@CLASH@", std::to_string(values.clash_port));
  replace("@SECRET@", values.secret);
  replace("@MIXED@", std::to_string(values.mixed_port));
  replace("@LOG@", values.log_file);
  return text;
}

}  // namespace orla::singbox
