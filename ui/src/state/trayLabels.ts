// The tray menu's 19 texts in the current language; the tray synchronisation sends them with every state,
// so a language change changes the menu.
import type { TrayLabels } from "../bridge/records";
import { translate } from "../i18n/translate";

export function buildTrayLabels(): TrayLabels {
  return {
    show: translate("显示 OrlaNet"),
    connect: translate("立即连接"),
    disconnect: translate("断开连接"),
    busy: translate("处理中…"),
    line: translate("当前线路"),
    more_nodes: translate("更多线路请在主窗口选择…"),
    refresh_nodes: translate("刷新线路列表"),
    mode: translate("代理模式"),
    mode_rule: translate("智能分流"),
    mode_global: translate("全局模式"),
    method: translate("连接方式"),
    method_sysproxy: translate("系统代理"),
    method_tun: translate("增强模式 (TUN)"),
    method_locked: translate("已连接 — 请先断开才能切换"),
    close_behavior: translate("点关闭按钮时"),
    close_ask: translate("每次询问"),
    close_minimize: translate("最小化到托盘"),
    close_exit: translate("直接退出"),
    quit: translate("退出"),
  };
}
