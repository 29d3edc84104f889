#pragma once
// Which program listens on a local TCP port (on this platform: from /proc, in place of netstat and
// tasklist). Used to name the program that holds a port the core needs.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orla::platform {

struct PortOwner {
  int pid = 0;
  std::string program;  // the process's command name; empty when it cannot be read
};

// The process that owns a listening TCP socket (IPv4 or IPv6, any local address) on `port`; none when nothing
// listens there or the owner is not visible to this user.
[[nodiscard]] std::optional<PortOwner> listening_process(std::uint16_t port);

// The users owning the sockets that listen on TCP `port` (IPv4 or IPv6, any local address), one entry per
// socket; empty when nothing listens there. Reads only the socket tables, so it is cheap enough for every call
// that sends the core's secret.
[[nodiscard]] std::vector<uid_t> listener_uids(std::uint16_t port);

// Something listens on `port` and every such listener belongs to the user `uid`: a connection to that port on
// 127.0.0.1 reaches a program of that user and no other.
[[nodiscard]] bool port_held_only_by(std::uint16_t port, uid_t uid);

}  // namespace orla::platform
