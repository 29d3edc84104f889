import { afterEach, describe, expect, it } from "vitest";
import { setCurrentLanguage } from "../i18n/translate";
import { buildTrayLabels } from "./trayLabels";

afterEach(() => setCurrentLanguage("zh"));

describe("the tray menu's texts", () => {
  it("are the back end's Chinese defaults in Chinese", () => {
    const labels = buildTrayLabels();
    expect(Object.keys(labels)).toHaveLength(19);
    expect([labels.show, labels.busy, labels.quit, labels.method_locked]).toEqual(["显示 OrlaNet", "处理中…", "退出", "已连接 — 请先断开才能切换"]);
  });

  it("are all English in English", () => {
    setCurrentLanguage("en");
    expect(buildTrayLabels()).toEqual({
      show: "Show OrlaNet",
      connect: "Connect",
      disconnect: "Disconnect",
      busy: "Processing…",
      line: "Server",
      more_nodes: "More servers in the main window…",
      refresh_nodes: "Refresh server list",
      mode: "Routing",
      mode_rule: "Smart routing",
      mode_global: "Global mode",
      method: "Connection mode",
      method_sysproxy: "System proxy",
      method_tun: "Enhanced mode (TUN)",
      method_locked: "Connected — disconnect first to change this",
      close_behavior: "When closing the window",
      close_ask: "Ask every time",
      close_minimize: "Minimize to tray",
      close_exit: "Quit",
      quit: "Quit",
    });
  });
});
