/*
 * Builds the tables that read tray records from JSON, and keeps the last state behind a mutex.
 * Each table is built on the first call of its reader function and shared from then on. The tables
 * nest through the Decode specialisations in the header: the labels field of a TrayState is read
 * by the table of tray_labels_reader. The store compares an incoming state with the one it holds
 * and hands out copies.
 */
#include "tray/tray_state.h"

namespace orla::tray {

using record::Presence;

namespace {
// The Decode<T>::read of a member's type.
template <class R, class T>
auto decoder(T R::*) {
  // The member pointer serves only to deduce T; its value is unused. A field whose type changes
  // therefore picks up the matching decoder without an edit to its table row.
  return &record::Decode<T>::read;
}
}  // namespace

TrayLabels default_tray_labels() { return TrayLabels{}; }
TrayState default_tray_state() { return TrayState{}; }

// Both fields are Required, unlike those of the other two tables, so a missing tag is not replaced
// by a default. The tag is what the menu compares with selected_tag and what "select-node" sends
// back.
const record::RecordTable<TrayNode>& tray_node_reader() {
  static const auto reader = record::RecordTable<TrayNode>("TrayNode")
                                 .field_with("tag", &TrayNode::tag, Presence::Required, decoder(&TrayNode::tag))
                                 .field_with("label", &TrayNode::label, Presence::Required, decoder(&TrayNode::label));
  return reader;
}

// Rows follow the declaration order of TrayLabels, which the array form relies on. A new label
// needs its row at the same position as its member.
const record::RecordTable<TrayLabels>& tray_labels_reader() {
  // The lambda fills a local table and returns it, so the static itself can be const. The language
  // runs this initialiser once, even when several threads make the first call together.
  static const auto reader = [] {
    record::RecordTable<TrayLabels> r("TrayLabels");
    const auto d = Presence::Defaulted;
    r.field_with("show", &TrayLabels::show, d, decoder(&TrayLabels::show))
        .field_with("connect", &TrayLabels::connect, d, decoder(&TrayLabels::connect))
        .field_with("disconnect", &TrayLabels::disconnect, d, decoder(&TrayLabels::disconnect))
        .field_with("busy", &TrayLabels::busy, d, decoder(&TrayLabels::busy))
        .field_with("line", &TrayLabels::line, d, decoder(&TrayLabels::line))
        .field_with("more_nodes", &TrayLabels::more_nodes, d, decoder(&TrayLabels::more_nodes))
        .field_with("refresh_nodes", &TrayLabels::refresh_nodes, d, decoder(&TrayLabels::refresh_nodes))
        .field_with("mode", &TrayLabels::mode, d, decoder(&TrayLabels::mode))
        .field_with("mode_rule", &TrayLabels::mode_rule, d, decoder(&TrayLabels::mode_rule))
        .field_with("mode_global", &TrayLabels::mode_global, d, decoder(&TrayLabels::mode_global))
        .field_with("method", &TrayLabels::method, d, decoder(&TrayLabels::method))
        .field_with("method_sysproxy", &TrayLabels::method_sysproxy, d, decoder(&TrayLabels::method_sysproxy))
        .field_with("method_tun", &TrayLabels::method_tun, d, decoder(&TrayLabels::method_tun))
        .field_with("method_locked", &TrayLabels::method_locked, d, decoder(&TrayLabels::method_locked))
        .field_with("close_behavior", &TrayLabels::close_behavior, d, decoder(&TrayLabels::close_behavior))
        .field_with("close_ask", &TrayLabels::close_ask, d, decoder(&TrayLabels::close_ask))
        .field_with("close_minimize", &TrayLabels::close_minimize, d, decoder(&TrayLabels::close_minimize))
        .field_with("close_exit", &TrayLabels::close_exit, d, decoder(&TrayLabels::close_exit))
        .field_with("quit", &TrayLabels::quit, d, decoder(&TrayLabels::quit));
    return r;
  }();
  return reader;
}

const record::RecordTable<TrayState>& tray_state_reader() {
  static const auto reader = [] {
    record::RecordTable<TrayState> r("TrayState");
    const auto d = Presence::Defaulted;
    // Same order rule as for the labels: the members of TrayState and these rows must stay in
    // step. Every field is Defaulted, so an empty object reads as default_tray_state().
    r.field_with("logged_in", &TrayState::logged_in, d, decoder(&TrayState::logged_in))
        .field_with("connected", &TrayState::connected, d, decoder(&TrayState::connected))
        .field_with("busy", &TrayState::busy, d, decoder(&TrayState::busy))
        .field_with("global_mode", &TrayState::global_mode, d, decoder(&TrayState::global_mode))
        .field_with("tun_mode", &TrayState::tun_mode, d, decoder(&TrayState::tun_mode))
        .field_with("tun_supported", &TrayState::tun_supported, d, decoder(&TrayState::tun_supported))
        .field_with("close_action", &TrayState::close_action, d, decoder(&TrayState::close_action))
        .field_with("selected_tag", &TrayState::selected_tag, d, decoder(&TrayState::selected_tag))
        .field_with("scenes", &TrayState::scenes, d, decoder(&TrayState::scenes))
        .field_with("nodes", &TrayState::nodes, d, decoder(&TrayState::nodes))
        .field_with("tooltip", &TrayState::tooltip, d, decoder(&TrayState::tooltip))
        .field_with("labels", &TrayState::labels, d, decoder(&TrayState::labels));
    return r;
  }();
  return reader;
}

// Comparison and assignment share one lock, so no other writer can slip in between and make the
// answer wrong. Pushing the same state twice in a row gives false the second time, while the same
// nodes in another order count as a change.
bool TrayStateStore::replace_if_changed(TrayState next) {
  std::lock_guard lock(mutex_);
  if (state_ == next) return false;
  state_ = std::move(next);
  return true;
}

// The copy is made before the lock is released, so the caller gets one consistent state and can
// work on it without holding the mutex. Later replacements do not show in it.
TrayState TrayStateStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace orla::tray
