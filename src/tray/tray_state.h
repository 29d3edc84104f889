#pragma once
// The tray state the interface composes and pushes with "cmd_update_tray", and the process-wide store of the
// last state received. The back end adds no knowledge of its own: the menu and the tooltip are drawn from
// this record alone (see tray_menu.h).
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "util/json_value.h"
#include "util/record.h"

namespace orla::tray {

// One line offered in the menu.
struct TrayNode {
  std::string tag;
  std::string label;
  friend bool operator==(const TrayNode&, const TrayNode&) = default;
};

// The 19 menu texts. The defaults are the simplified Chinese source texts; the interface normally sends the
// texts of the user's language.
struct TrayLabels {
  std::string show = "显示 OrlaNet";
  std::string connect = "立即连接";
  std::string disconnect = "断开连接";
  std::string busy = "处理中…";
  std::string line = "当前线路";
  std::string more_nodes = "更多线路请在主窗口选择…";
  std::string refresh_nodes = "刷新线路列表";
  std::string mode = "代理模式";
  std::string mode_rule = "智能分流";
  std::string mode_global = "全局模式";
  std::string method = "连接方式";
  std::string method_sysproxy = "系统代理";
  std::string method_tun = "增强模式 (TUN)";
  std::string method_locked = "已连接 — 请先断开才能切换";
  std::string close_behavior = "点关闭按钮时";
  std::string close_ask = "每次询问";
  std::string close_minimize = "最小化到托盘";
  std::string close_exit = "直接退出";
  std::string quit = "退出";
  friend bool operator==(const TrayLabels&, const TrayLabels&) = default;
};

// Fields in declaration order: the order of the array form.
struct TrayState {
  bool logged_in = false;
  bool connected = false;
  bool busy = false;
  bool global_mode = false;
  bool tun_mode = false;
  bool tun_supported = false;
  std::string close_action;  // "exit", "minimize", anything else: ask
  std::string selected_tag = "auto";
  std::vector<TrayNode> scenes;
  std::vector<TrayNode> nodes;
  std::string tooltip;  // blank: the display name
  TrayLabels labels;
  // Field by field, byte for byte, lines in order: no normalisation.
  friend bool operator==(const TrayState&, const TrayState&) = default;
};

[[nodiscard]] TrayLabels default_tray_labels();
[[nodiscard]] TrayState default_tray_state();

// The strict readers: an object (unknown keys skipped, absent keys defaulted) or an array in declaration order.
[[nodiscard]] const record::RecordTable<TrayNode>& tray_node_reader();
[[nodiscard]] const record::RecordTable<TrayLabels>& tray_labels_reader();
[[nodiscard]] const record::RecordTable<TrayState>& tray_state_reader();

// The last state received, behind a non-reentrant mutex. Hold it only for a short computation: never while
// calling into the shell, emitting, spawning or waiting.
class TrayStateStore {
 public:
  // Replaces the stored state unless it equals `next`; true when it changed.
  bool replace_if_changed(TrayState next);
  [[nodiscard]] TrayState snapshot() const;
  // Runs `fn` on the stored state under the lock and answers its result.
  template <class F>
  auto read(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(state_);
  }

 private:
  mutable std::mutex mutex_;
  TrayState state_ = default_tray_state();
};

}  // namespace orla::tray

namespace orla::record {
template <>
struct Decode<tray::TrayNode> {
  static auto read(const json::Value& v) { return tray::tray_node_reader().read(v); }
};
template <>
struct Decode<tray::TrayLabels> {
  static auto read(const json::Value& v) { return tray::tray_labels_reader().read(v); }
};
template <>
struct Decode<tray::TrayState> {
  static auto read(const json::Value& v) { return tray::tray_state_reader().read(v); }
};
}  // namespace orla::record
