#pragma once
// Which program listens on a local TCP port (on this platform: from /proc, in place of netstat and
// tasklist). Used to name the program that holds a port the core needs.
#include <cstdint>
#include <optional>
#include <string>

namespace orla::platform {

struct PortOwner {
  int pid = 0;
  std::string program;  // the process's command name; empty when it cannot be read
};

// The process that owns a listening TCP socket (IPv4 or IPv6, any local address) on `port`; none when nothing
// listens there or the owner is not visible to this user.
[[nodiscard]] std::optional<PortOwner> listening_process(std::uint16_t port);

}  // namespace orla::platform
