/*
 * Turns an outbound tag into a connected socket or a described failure. dial() has pick_line()
 * follow groups down to a leaf, then lets via_line() reach the leaf's server, and connects to the
 * destination itself when the line cannot carry the connection. current_ holds the member chosen
 * per group: select() and pick_line() write it, now() reads it, and leaf_of() follows the same
 * choices without connecting. Coroutines interleave at each co_await, so a group's member may
 * change while a dial is under way.
 */
#include "router.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "log.h"

// GCC 12 takes the frames of asio's coroutines in dial() for a mismatched new and delete (both are asio's
// own operators): a false report of its inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace standin {
namespace {

// Meant for failed connections only: a refusal and a failed name lookup both count as dial_error.
ProbeOutcome outcome_of(DialFailure failure) {
  return failure == DialFailure::timeout ? ProbeOutcome::timeout : ProbeOutcome::dial_error;
}

int elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - since).count());
}

std::string name_of(const Outbound& ob) { return "outbound/" + ob.type + "[" + ob.tag + "]"; }

}  // namespace

std::string Router::now(const Outbound& group) const {
  auto it = current_.find(group.tag);
  return it != current_.end() ? it->second : group.default_member;
}

// When the tag, or a member on the way down, is not in the configuration, the walk ends with null
// and the tag asked for is returned unchanged.
std::string Router::leaf_of(std::string_view tag) const {
  const Outbound* ob = config_.find(tag);
  // Group graphs are checked for cycles when the configuration is read.
  while (ob && (ob->kind == OutboundKind::selector || ob->kind == OutboundKind::urltest)) ob = config_.find(now(*ob));
  return ob ? ob->tag : std::string(tag);
}

Router::SelectResult Router::select(std::string_view group, std::string_view member) {
  const Outbound* ob = config_.find(group);
  if (!ob) return SelectResult::unknown_group;
  if (ob->kind != OutboundKind::selector) return SelectResult::not_selector;
  if (std::find(ob->members.begin(), ob->members.end(), member) == ob->members.end()) {
    return SelectResult::unknown_member;
  }
  // Takes effect from the next now() on; connections already dialed are not touched.
  current_[ob->tag] = std::string(member);
  log::info(name_of(*ob) + ": selected " + std::string(member));
  return SelectResult::ok;
}

asio::awaitable<bool> Router::line_works(const Outbound& leaf) {
  switch (leaf.kind) {
    case OutboundKind::direct:
      co_return true;
    case OutboundKind::proxy: {
      if (leaf.server.empty() || leaf.server_port == 0 || dead_.contains(leaf.tag)) co_return false;
      // Tests just that the server accepts TCP, with no proxy handshake, so a line that would
      // reject the login still passes. The probe socket closes when this coroutine ends.
      auto probe = co_await connect_tcp(leaf.server, leaf.server_port, kConnectTimeout);
      co_return probe.socket.has_value();
    }
    // "block" and "dns" land here, so a urltest group passes over them. Groups do not arrive,
    // because pick_line() has already resolved them to a leaf.
    default:
      co_return false;
  }
}

// Lookups are dereferenced directly, so each group member and default must name a configured
// outbound.
asio::awaitable<const Outbound*> Router::pick_line(const Outbound& outbound) {
  if (outbound.kind == OutboundKind::selector) co_return co_await pick_line(*config_.find(now(outbound)));
  if (outbound.kind != OutboundKind::urltest) co_return &outbound;
  // Members are tried one after another in configured order, each for up to kConnectTimeout: three
  // servers that do not answer cost about 15 seconds before the fallback below.
  for (const auto& member : outbound.members) {
    const Outbound* leaf = co_await pick_line(*config_.find(member));
    if (co_await line_works(*leaf)) {
      // Stores the direct member, not the leaf, so that now() and leaf_of() can walk on through a
      // nested group.
      current_[outbound.tag] = member;
      co_return leaf;
    }
  }
  // No member worked. The current one is returned anyway, so that dial() has a line to try and its
  // failure to report.
  co_return co_await pick_line(*config_.find(now(outbound)));
}

asio::awaitable<Dialed> Router::dial(std::string tag, std::string host, std::uint16_t port) {
  // Taken before the line is picked, so delay_ms includes the time spent probing urltest members.
  const auto start = std::chrono::steady_clock::now();
  Dialed out;
  const Outbound* leaf = nullptr;
  if (!tag.empty()) {
    const Outbound* entry = config_.find(tag);
    if (!entry) {
      out.error = "outbound not found: " + tag;
      out.outcome = ProbeOutcome::dial_error;
      co_return out;
    }
    leaf = co_await pick_line(*entry);
    // Set before the checks below, so refusals and failures name their line too.
    out.line = leaf->tag;
  }
  if (leaf && (leaf->kind == OutboundKind::block || leaf->kind == OutboundKind::dns)) {
    out.blocked = true;
    out.outcome = ProbeOutcome::dial_error;
    out.error = name_of(*leaf) + ": blocked";
    co_return out;
  }
  if (leaf && leaf->kind == OutboundKind::proxy) {
    // Checked here as well as in line_works(), because a leaf reached through a selector, or
    // directly, has not been tested.
    if (leaf->server.empty() || leaf->server_port == 0) {
      out.outcome = ProbeOutcome::dial_error;
      out.error = name_of(*leaf) + ": missing server address";
      co_return out;
    }
    if (dead_.contains(leaf->tag)) {
      out.outcome = ProbeOutcome::dial_error;
      out.error = name_of(*leaf) + ": dial tcp " + host_port(leaf->server, leaf->server_port) + ": connection refused";
      co_return out;
    }
    // A line that carries the connection answers with it (or with its failure); one that only has to be up
    // answers nothing and the destination is dialed below.
    Dialed via = co_await via_line(*leaf, host, port, start);
    // Socket and error both empty means the server accepted but the line has no upstream protocol
    // to speak; the code then goes on to dial the destination directly.
    if (via.socket || !via.error.empty()) {
      via.line = std::move(out.line);
      co_return via;
    }
  }
  auto destination = co_await connect_tcp(host, port, kConnectTimeout);
  out.delay_ms = elapsed_ms(start);
  if (!destination.socket) {
    out.outcome = outcome_of(destination.failure);
    out.error = (leaf ? name_of(*leaf) + ": " : std::string()) + destination.error;
    co_return out;
  }
  out.socket = std::move(destination.socket);
  out.outcome = ProbeOutcome::success;
  co_return out;
}

asio::awaitable<Dialed> Router::via_line(const Outbound& leaf, std::string host, std::uint16_t port,
                                         std::chrono::steady_clock::time_point start) {
  Dialed out;
  auto server = co_await connect_tcp(leaf.server, leaf.server_port, kConnectTimeout);
  if (!server.socket) {
    out.outcome = outcome_of(server.failure);
    out.error = name_of(leaf) + ": " + server.error;
    co_return out;
  }
  // The connection to the server has served as a test and closes on return. The empty answer tells
  // dial() to connect by itself.
  if (!leaf.upstream) co_return out;
  // The line itself connects to the destination.
  Opened opened = co_await open_through(*server.socket, *leaf.upstream, std::move(host), port, kConnectTimeout);
  out.delay_ms = elapsed_ms(start);
  if (!opened.error.empty()) {
    // Everything but running out of time is a dial_error here, a rejected login included.
    out.outcome = opened.timed_out ? ProbeOutcome::timeout : ProbeOutcome::dial_error;
    out.error = name_of(leaf) + ": " + host_port(leaf.server, leaf.server_port) + ": " + opened.error;
  } else {
    out.outcome = ProbeOutcome::success;
    out.socket = std::move(server.socket);
    // These bytes have already left the socket, so they must reach the client before anything read
    // from it later.
    out.early = std::move(opened.early);
  }
  co_return out;
}

tl::expected<std::set<std::string, std::less<>>, std::string> parse_dead_lines(std::string_view text) {
  // With exceptions off, invalid text yields a discarded value, which is not an array and so gets
  // the same error. An empty array is valid and marks nothing; a single element that is not a
  // string rejects the whole list.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_array()) return tl::unexpected(std::string(kDeadOutboundsVariable) + ": not a JSON array");
  std::set<std::string, std::less<>> tags;
  for (const auto& tag : value) {
    if (!tag.is_string()) return tl::unexpected(std::string(kDeadOutboundsVariable) + ": not a list of tags");
    tags.insert(tag.get<std::string>());
  }
  return tags;
}

}  // namespace standin
