#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/port_owner.h"

namespace orla::platform {
namespace {

constexpr std::string_view kListenState = "0A";

struct Listener {
  std::string inode;
  std::string uid;
};

// The listeners on `port` in one /proc/net table ("/proc/net/tcp" or "tcp6"). Each data line reads
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode …", the local address as
// hexadecimal "ADDRESS:PORT".
template <class Found>
void for_each_listener(const char* table, std::uint16_t port, Found found) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != kListenState) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned value = 0;
    const char* begin = local.data() + colon + 1;
    const char* end = local.data() + local.size();
    if (auto [ptr, ec] = std::from_chars(begin, end, value, 16); ec != std::errc() || ptr != end) continue;
    if (value == port) found(Listener{inode, uid});
  }
}

void collect_listeners(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  for_each_listener(table, port, [&](const Listener& l) {
    if (l.inode != "0") inodes.insert(l.inode);
  });
}

std::string read_comm(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// The first entry of `folder` for which `found` holds. Entries of /proc come and go while they are read: a
// folder that vanishes or cannot be read ends its walk instead of throwing from the iterator's increment.
template <class Found>
std::optional<std::filesystem::directory_entry> find_entry(const std::filesystem::path& folder, Found found) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (found(*it)) return *it;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PortOwner> listening_process(std::uint16_t port) {
  std::set<std::string> inodes;
  collect_listeners("/proc/net/tcp", port, inodes);
  collect_listeners("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  std::set<std::string> targets;
  for (const auto& inode : inodes) targets.insert("socket:[" + inode + "]");

  int owner = 0;
  const auto holds_listener = [&](const std::filesystem::directory_entry& fd) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    return !ec && targets.contains(target.string());
  };
  const auto owns_listener = [&](const std::filesystem::directory_entry& proc) {
    const std::string name = proc.path().filename().string();
    if (auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), owner);
        err != std::errc() || ptr != name.data() + name.size())
      return false;
    return find_entry(proc.path() / "fd", holds_listener).has_value();
  };
  if (find_entry("/proc", owns_listener)) return PortOwner{owner, read_comm(owner)};
  return std::nullopt;
}

std::vector<uid_t> listener_uids(std::uint16_t port) {
  std::vector<uid_t> uids;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for_each_listener(table, port, [&](const Listener& l) {
      uid_t uid = 0;
      // A column that does not read as a user id counts as some other user's (never as a match).
      if (auto [ptr, ec] = std::from_chars(l.uid.data(), l.uid.data() + l.uid.size(), uid);
          ec != std::errc() || ptr != l.uid.data() + l.uid.size())
        uid = static_cast<uid_t>(-1);
      uids.push_back(uid);
    });
  }
  return uids;
}

bool port_held_only_by(std::uint16_t port, uid_t uid) {
  const auto uids = listener_uids(port);
  return !uids.empty() && std::all_of(uids.begin(), uids.end(), [uid](uid_t u) { return u == uid; });
}

}  // namespace orla::platform
