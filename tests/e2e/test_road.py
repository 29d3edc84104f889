"""The main road in the real window, against the demo control plane and the stand-in core: registration with
the code from the demo's log, sign-in with the e-mail code step and with two-factor codes, the line list, the
power button, a line switch, the proxy mode, a core killed from outside, the tray menu, and sign-out."""

import json
import os
import re
import signal
import unittest
import urllib.request

from orla_e2e import (START_TIMEOUT, DemoControlPlane, TrayHost, child_pids, connecting_env, process_args, process_name,
                      totp, wait_for)
from test_ui import CJK, InterfaceTestCase

PASSWORD = "road-pass-7f3a"

# Smart connect fetches, starts the core and probes it: allow a loaded CI machine its time.
CONNECT_TIMEOUT = 45.0




# Records every text the page's one-line notice shows, with the page's clock.
WATCH_NOTICES = """
window.__notices = [];
const note = () => {
  const e = document.querySelector('[data-notice=info] span.flex-1');
  const text = e && e.textContent.trim();
  const last = window.__notices[window.__notices.length - 1];
  if (text && (!last || last[0] !== text)) window.__notices.push([text, Date.now()]);
};
new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
return Date.now();
"""


class RoadTestCase(InterfaceTestCase):
    """The program with the demo control plane as its API base, on a private home."""

    def extra_env(self):
        return connecting_env(self.home)

    def setUp(self):
        self.demo = DemoControlPlane()
        self.addCleanup(self.demo.stop)
        super().setUp()
        self.assertEqual(self.page(), ["/login", "login"])
        self.run_async("t.session.get().setApiBase(args[0]);", self.demo.base)
        # The core's delay tests check the demo's 204 answer (a test build's setting, moved at run time).
        self.driver.execute("localStorage.setItem('orlanet.test.settings', arguments[0])",
                            json.dumps({"ORLA_EGRESS_PROBE_URL": self.demo.base + "/generate_204"}))

    def texts(self, css):
        return self.driver.execute(
            "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());", css)

    def wait_text(self, css, expected, timeout=20.0):
        return wait_for(lambda: self.text(css) == expected, timeout=timeout,
                        message=f"{css} to read {expected!r} (it reads {self.text(css)!r})")

    def store(self, field):
        return self.run_async("return t.session.get()[args[0]];", field)["ok"]

    def invoke_ok(self, name, args):
        answer = self.driver.invoke(name, args)
        if "ok" not in answer:
            raise AssertionError(f"{name} failed: {answer}")
        return answer["ok"]

    def register_by_commands(self, email):
        """An account registered and verified through the back end's commands: its sign-in answer."""
        self.invoke_ok("cmd_register", {"apiBase": self.demo.base, "email": email, "password": PASSWORD})
        return self.invoke_ok("cmd_verify_code", {"apiBase": self.demo.base, "email": email,
                                                  "code": self.demo.code_for(email)})

    def sign_in_by_commands(self, email):
        """Registers `email` and signs the window in as it, on the home page."""
        answer = self.register_by_commands(email)
        self.reload_signed_in(access=answer["access_token"], refresh=answer["refresh_token"])
        self.assertEqual(self.page(), ["/", "home"])
        wait_for(lambda: self.text("header [data-email]") == email, message="the user record")

    def core_pids(self):
        # The running cores only: the refresh after a connect checks a newer configuration with a short-lived
        # "sing-box check" of its own.
        return [c for p in self.driver._children() for c in child_pids(p)
                if process_name(c) == "sing-box" and process_args(c)[1:2] == ["run"]]

    def connected(self):
        return self.driver.invoke("cmd_is_connected") == {"ok": True}

    def core_log(self):
        return self.invoke_ok("cmd_get_singbox_logs", {})

    def core_mode(self):
        return self.run_async(
            "const r = await fetch((await t.core.coreApiBase()) + '/configs',"
            "  {headers: {Authorization: 'Bearer ' + window.__orla_ipc.coreSecret}});"
            "return (await r.json()).mode;")["ok"]


class RoadTests(RoadTestCase):
    def test_register_connect_switch_recover_and_sign_out(self):
        email = "road@orlanet.test"
        # Registration, then the code from the demo's log.
        self.assertEqual(self.open("/register"), ["/register", "register"])
        self.driver.type("input[name=email]", email)
        self.driver.type("input[name=password]", PASSWORD)
        self.driver.click("button[type=submit]")
        wait_for(lambda: self.text("[data-step=code] h1") == "注册成功", message="the code step")
        self.driver.type("input[name=code]", self.demo.code_for(email))
        self.driver.click("[data-step=code] button[type=submit]")
        wait_for(lambda: self.driver.execute("return location.pathname") == "/", message="the home page")
        wait_for(lambda: self.text("header [data-email]") == email, message="the e-mail in the header")
        self.assertEqual(self.text("[data-panel=side] [data-email]"), email)

        # The line list: the automatic line, the scene tiles, the manual lines with flags and latencies.
        self.assertEqual(self.text("[data-line-label]"), "自动选最快")
        wait_for(lambda: self.driver.execute(
            "return [...document.querySelectorAll('[data-scene]')].map((e) => e.dataset.scene)") ==
            ["auto", "⚡ 影音游戏", "🛡 稳定优先", "ai"], message="the scene tiles")
        self.driver.click("[data-action=manual-list]")
        rows = [["🇭🇰 香港 01", "HK"], ["🇯🇵 东京 02", "JP"], ["🇺🇸 洛杉矶 03", "US"]]
        wait_for(lambda: self.driver.execute(
            "return [...document.querySelectorAll('[data-line]')].map((e) => [e.dataset.line,"
            "  e.querySelector('img') && e.querySelector('img').title])") == rows, message="the manual lines with flags")
        ratio = wait_for(lambda: self.driver.execute(
            "const i = document.querySelector('[data-line] img');"
            "return i.complete && i.naturalHeight ? i.naturalWidth / i.naturalHeight : 0"), message="a flag picture")
        self.assertAlmostEqual(ratio, 1.5, places=2)
        tiers = {"⚡ 极速", "流畅", "一般", "较慢"}
        wait_for(lambda: set(self.texts("[data-line] [data-latency]")) <= tiers and
                 len(self.texts("[data-line] [data-latency]")) == 3, message="the handshake latencies")

        # The power button: connected, the local port and the connectivity test.
        self.driver.click("button[data-power]")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)
        self.assertTrue(self.connected())
        port = self.invoke_ok("cmd_current_port", {})
        self.assertGreater(port, 0)
        wait_for(lambda: f"127.0.0.1:{port}" in (self.text("[data-local-port]") or ""), message="the local port")
        ok = wait_for(lambda: self.text("[data-test-line=ok]"), timeout=CONNECT_TIMEOUT, message="the connectivity test")
        self.assertRegex(ok, r"^✅ 网络已联通（延迟 \d+ ms）$")
        self.assertIsNone(self.text("[data-error=connect]"))
        # Connected, the latencies come from the core's delay test of the automatic group.
        wait_for(lambda: self.driver.execute(
            "return [...document.querySelectorAll('[data-line] [data-latency]')].map((e) => e.title)"
            "  .every((t) => /^测速响应 \\d+ ms$/.test(t))") and len(self.texts("[data-line] [data-latency]")) == 3,
            timeout=CONNECT_TIMEOUT, message="the core's delays")

        # A line switch reaches the running core.
        self.driver.click('[data-line="🇯🇵 东京 02"]')
        wait_for(lambda: any("selected 🇯🇵 东京 02" in line for line in self.core_log()),
                 message="the core's select log")
        self.assertEqual(self.store("selectedTag"), "🇯🇵 东京 02")
        self.assertEqual(self.text("[data-line-label]").split(" · ")[0], "东京 02")

        # Smart routing and global mode, while connected.
        self.driver.click("input[name=global]")
        wait_for(lambda: self.core_mode() == "global", message="global mode in the core")
        self.driver.click("input[name=global]")
        wait_for(lambda: self.core_mode() == "rule", message="rule mode in the core")

        # The core killed from outside comes back by itself.
        [core] = wait_for(self.core_pids, message="the core's process")
        killed_at = self.driver.execute(WATCH_NOTICES)
        os.kill(core, signal.SIGKILL)
        wait_for(lambda: any(n[0] == "连接中断，已自动重连" for n in self.driver.execute("return window.__notices")),
                 timeout=12 + CONNECT_TIMEOUT, message="the reconnected notice")
        notices = self.driver.execute("return window.__notices")
        first = [n for n in notices if n[0] == "连接中断，正在自动重连…"]
        self.assertTrue(first, notices)
        self.assertLess(first[0][1] - killed_at, 12_000, notices)
        self.assertEqual([n[0] for n in notices][-2:], ["连接中断，正在自动重连…", "连接中断，已自动重连"])
        self.wait_text("[data-status]", "已连接")
        self.assertTrue(self.connected())
        self.assertNotIn(core, self.core_pids())

        # Sign-out: back at the sign-in card, the core stopped, both secrets gone.
        self.driver.click("[data-nav=sign-out]")
        wait_for(lambda: self.driver.execute("return location.pathname") == "/login", message="the sign-in page")
        wait_for(lambda: not self.connected(), message="the core to stop")
        wait_for(lambda: not self.core_pids(), message="the core's process to end")
        for name in ("refresh_token", "access_token"):
            wait_for(lambda: self.driver.invoke("cmd_secret_get", {"name": name}) == {"ok": None},
                     message=f"{name} to be removed")


class NoProxyStoreTests(RoadTestCase):
    """A desktop whose proxy store does not take the setting (no kioslaverc, GSettings refusing the write): the
    connection stands on its local port, and the page says so once, in the chosen language. (A session with no
    store at all is driven through the runner: WebKit itself will not start without GNOME's proxy schema.)"""

    NOTICE = {
        "zh": "这个桌面没有可用的系统代理设置，浏览器等程序不会自动走代理。请打开下方「连接方式」里的增强模式，"
              "或在程序里把代理设为 127.0.0.1:{}。",
        "en": "This desktop has no system proxy setting that works here, so browsers and other programs won't "
              "use the proxy on their own. Turn on enhanced mode under Connection mode below, or set the proxy "
              "to 127.0.0.1:{} in the program.",
    }

    def extra_env(self):
        env = super().extra_env()
        # A window manager of its own, and GSettings refusing every write, as where dconf cannot be reached.
        env.update({"XDG_CURRENT_DESKTOP": "i3", "GSETTINGS_BACKEND": "null"})
        return env

    def connect_and_read_notice(self, lang):
        self.driver.click("button[data-power]")
        self.wait_text("[data-status]", "已连接" if lang == "zh" else "Connected", timeout=CONNECT_TIMEOUT)
        port = self.invoke_ok("cmd_current_port", {})
        expected = self.NOTICE[lang].format(port)
        wait_for(lambda: self.text("[data-notice=info] span.flex-1") == expected,
                 message=f"the notice {expected!r} (the page shows {self.text('[data-notice=info]')!r})")
        return port

    def test_the_connection_stands_and_the_page_says_once_what_serves_instead(self):
        self.sign_in_by_commands("bare-wm@orlanet.test")
        status = self.invoke_ok("cmd_system_proxy_status", {})
        self.assertFalse(status["switched_on"], status)
        port = self.connect_and_read_notice("zh")
        self.save_picture("no-proxy-store-zh.png")
        status = self.invoke_ok("cmd_system_proxy_status", {})
        self.assertEqual((status["switched_on"], status["applied"], status["stores"]), (True, False, ["gsettings"]),
                         status)
        self.assertTrue(self.connected())

        # The local port the notice names carries traffic.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{port}"}))
        with opener.open(self.demo.base + "/generate_204", timeout=15) as answer:
            self.assertEqual(answer.status, 204)

        # Once per run: a disconnect and a new connection say nothing more.
        self.driver.click("button[data-power]")
        self.wait_text("[data-status]", "未连接", timeout=CONNECT_TIMEOUT)
        self.driver.click("button[data-power]")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)
        self.assertIsNone(self.text("[data-notice=info]"))

        # A new run in English says it again, in English.
        self.driver.click("button[data-power]")
        self.wait_text("[data-status]", "未连接", timeout=CONNECT_TIMEOUT)
        self.driver.execute("localStorage.setItem('orlanet.lang', 'en')")
        self.relaunch()
        self.assertEqual(self.page(), ["/", "home"])
        self.connect_and_read_notice("en")
        self.save_picture("no-proxy-store-en.png")


class SignInTests(RoadTestCase):
    shared_window = True

    def forget_between_tests(self):
        self.sign_out_and_forget()

    def sign_in(self, email, totp_code=""):
        self.driver.type("input[name=email]", email)
        self.driver.type("input[name=password]", PASSWORD)
        if totp_code:
            self.driver.type("input[name=totp]", totp_code)
        self.driver.click("button[type=submit]")

    def test_an_unverified_account_gets_the_code_step(self):
        email = "later@orlanet.test"
        self.invoke_ok("cmd_register", {"apiBase": self.demo.base, "email": email, "password": PASSWORD})
        self.open("/login")
        self.sign_in(email)
        wait_for(lambda: self.text("[data-step=code] h1") == "还差一步", message="the code step")
        self.assertIsNone(self.text("[role=alert]"))
        self.assertIn(email, self.text("[data-step=code] p"))
        self.assertEqual(self.text("[data-action=resend]"), "重发验证邮件（60 秒后）")
        self.driver.type("input[name=code]", self.demo.code_for(email))
        self.driver.click("[data-step=code] button[type=submit]")
        wait_for(lambda: self.driver.execute("return location.pathname") == "/", message="the home page")
        wait_for(lambda: self.text("header [data-email]") == email, message="the user record")
        self.assertEqual(self.store("savedEmail"), email)

    def test_two_factor_sign_in_takes_the_right_code_and_not_a_wrong_one(self):
        email = "twofa@orlanet.test"
        answer = self.register_by_commands(email)
        tokens = {"apiBase": self.demo.base, "accessToken": answer["access_token"]}
        secret = self.invoke_ok("cmd_setup_2fa", tokens)["secret"]
        self.assertIsNone(self.invoke_ok("cmd_enable_2fa", dict(tokens, code=totp(secret))))

        self.open("/login")
        # Five digits do not pass the page's own check: it says so, on the code field, and nothing is sent.
        self.sign_in(email, "12345")
        wait_for(lambda: self.text("[role=alert]") == "两步验证码是 6 位数字", message="the code check")
        self.assertEqual(self.driver.execute("return document.activeElement.name"), "totp")
        self.assertIsNone(self.demo._find(r"POST /api/v1/auth/login "))
        current = {totp(secret, step=s) for s in (-1, 0, 1)}
        wrong = next(c for c in ("000000", "111111", "222222") if c not in current)
        self.driver.type("input[name=totp]", "\ue003" * 5 + wrong)  # backspaces, then the wrong code
        self.driver.click("button[type=submit]")
        wait_for(lambda: self.text("[role=alert]") == "两步验证码不对", message="the refusal")
        self.assertEqual(self.driver.execute("return location.pathname"), "/login")
        self.assertIsNone(self.store("accessToken"))

        # Without a code the service asks for one; the typed fields keep their values.
        self.driver.type("input[name=totp]", "\ue003" * 6)  # backspace
        self.driver.execute("document.activeElement.blur()")
        self.driver.click("button[type=submit]")
        wait_for(lambda: self.text("[role=alert]") == "请输入两步验证码", message="the demand for a code")
        # The caret goes to the field the demand is about.
        wait_for(lambda: self.driver.execute("return document.activeElement.name") == "totp",
                 message="the focus on the code field")
        # Letters never enter the field.
        self.driver.type("input[name=totp]", "ab" + totp(secret))
        self.assertRegex(self.driver.execute("return document.querySelector('input[name=totp]').value"), r"^\d{6}$")
        self.driver.click("button[type=submit]")
        wait_for(lambda: self.driver.execute("return location.pathname") == "/", message="the home page")
        access = self.store("accessToken")
        self.assertIsInstance(access, str)
        # Neither the password nor a token is kept anywhere the page writes to.
        stored = self.driver.execute("return JSON.stringify(Object.entries(localStorage))")
        for kept in (PASSWORD, access, self.store("refreshToken")):
            self.assertNotIn(kept, stored)


class TrayRoadTests(RoadTestCase):
    def setUp(self):
        # The tray host runs before the program, so that its indicator registers with it.
        self.tray_host = TrayHost(dict(os.environ, NO_AT_BRIDGE="1"))
        self.addCleanup(self.tray_host.close)
        super().setUp()

    def last_tray_state(self):
        return self.run_async("return t.tray.lastAccepted();")["ok"]

    def click_tray(self, label):
        wait_for(lambda: self.tray_host.click(label), message=f"the tray item {label}")

    def test_the_tray_mirrors_the_connection_and_drives_it(self):
        wait_for(self.tray_host.item, timeout=START_TIMEOUT, message="the indicator to register")
        self.sign_in_by_commands("tray@orlanet.test")
        wait_for(lambda: self.tray_host.menu_item("智能优选"), message="the lines in the tray menu")

        self.click_tray("立即连接")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)
        state = wait_for(lambda: (lambda s: s if s and s["connected"] and not s["busy"] else None)(self.last_tray_state()),
                         message="a connected tray state")
        self.assertTrue(state["logged_in"])
        self.assertEqual(state["tooltip"], "OrlaNet · 已连接 · 智能优选")
        self.assertEqual([n["tag"] for n in state["scenes"]], ["auto", "⚡ 影音游戏", "🛡 稳定优先"])
        self.assertEqual([n["label"] for n in state["nodes"]], ["香港 01", "东京 02", "洛杉矶 03"])
        wait_for(lambda: self.tray_host.menu_item("断开连接"), message="the disconnect item")

        # A toggle from the tray disconnects.
        self.click_tray("断开连接")
        self.wait_text("[data-status]", "未连接", timeout=CONNECT_TIMEOUT)
        self.assertFalse(self.connected())
        wait_for(lambda: self.last_tray_state()["tooltip"] == "OrlaNet · 未连接", message="the disconnected tooltip")

        # Chosen on the settings page, the toggle waits for the home page and runs there.
        self.driver.click("[data-nav=settings]")
        wait_for(lambda: self.driver.execute(CURRENT_PAGE) == ["/settings", "settings"], message="the settings page")
        wait_for(lambda: self.tray_host.menu_item("立即连接"), message="the connect item")
        self.click_tray("立即连接")
        wait_for(lambda: self.driver.execute(CURRENT_PAGE) == ["/", "home"], message="the home page")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)
        self.assertTrue(self.connected())


    def test_the_tray_menu_follows_the_language_chosen_on_the_settings_page(self):
        wait_for(self.tray_host.item, timeout=START_TIMEOUT, message="the indicator to register")
        self.sign_in_by_commands("english@orlanet.test")
        wait_for(lambda: self.tray_host.menu_item("显示 OrlaNet"), message="the Chinese menu")

        self.driver.click("[data-nav=settings]")
        wait_for(lambda: self.driver.execute(CURRENT_PAGE) == ["/settings", "settings"], message="the settings page")
        self.driver.click("[data-section=language] button[lang=en]")
        wait_for(lambda: self.tray_host.menu_item("Show OrlaNet"), message="the English menu")
        for label in ("Connect", "Smart routing", "Global mode", "System proxy", "Ask every time", "Quit"):
            self.assertNotEqual(self.tray_host.menu_item(label), 0, label)
        for label in ("显示 OrlaNet", "立即连接", "智能分流", "退出"):
            self.assertEqual(self.tray_host.menu_item(label), 0, label)
        # The page learns that the record was taken once the back end answers, which may be after the menu.
        state = wait_for(lambda: (lambda s: s if s["tooltip"] == "OrlaNet · Not connected" else None)(
            self.last_tray_state()), message="the English record accepted")
        self.assertEqual([text for text in state["labels"].values() if re.search(CJK, text)],
                         [])


CURRENT_PAGE = "const e = document.querySelector('[data-page]'); return e && [location.pathname, e.dataset.page];"

LAYOUT = """
const grid = document.querySelector('[data-grid=home]');
const side = document.querySelector('[data-panel=side]');
const column = grid.parentElement;
const root = document.getElementById('root');
return {
  width: window.innerWidth,
  columns: getComputedStyle(grid).gridTemplateColumns.split(' ').length,
  side: side.getBoundingClientRect().width,
  pageHeight: document.querySelector('[data-page=home]').getBoundingClientRect().height,
  height: window.innerHeight,
  columnScrolls: column.scrollHeight > column.clientHeight && getComputedStyle(column).overflowY === 'auto',
  rootScrolls: root.scrollHeight > root.clientHeight,
};
"""


# Collects the page's DOM mutations, one entry per observer call (a tick's changes come in one call), each
# mutation sorted by what it touched: "clock power" and "clock speed" (the connected time's two texts, in the
# power panel and in the speed panel), "speed" (the live-speed
# readings and gauge), "test" (the connectivity line, which the 30-second line check rewrites), "mode panels"
# (the connection-method and global-mode panels) or, with a description, anything else.
WATCH_MUTATIONS = """
const kinds = [
  ['clock power', '[data-line-label] .font-mono'],
  ['clock speed', '[data-reading=connected] [data-value]'],
  ['speed', '[data-reading=down], [data-reading=peak], [data-panel=speed] svg'],
  ['test', '[data-test-line]'],
  ['mode panels', '[data-panel=method], [data-panel=global-mode]'],
];
const describe = (node) => {
  const e = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
  if (!e) return String(node.nodeName);
  const attrs = [...e.attributes].map((a) => a.name).join(',');
  return e.tagName.toLowerCase() + '[' + attrs + '] ' + JSON.stringify(e.textContent.slice(0, 40));
};
const kind = (record) => {
  const e = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
  for (const [name, css] of kinds) if (e && e.closest(css)) return name;
  return 'other ' + record.type + (record.attributeName ? ' ' + record.attributeName : '') + ': ' +
    describe(record.target);
};
window.__batches = [];
window.__watch && window.__watch.disconnect();
window.__watch = new MutationObserver((records) => window.__batches.push(records.map(kind)));
window.__watch.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
"""

# The connected time as the speed panel shows it, and what it should read by the session's connection time.
CONNECTED_TIME = """
const at = window.__orla_test.session.get().connectedAt;
const shown = document.querySelector('[data-reading=connected] [data-value]').textContent;
return {shown, seconds: Math.floor((Date.now() - at) / 1000)};
"""


class ClockTickTests(RoadTestCase):
    """Connected, the page changes once a second: the connected time's text, and nothing else of the page."""

    def batches(self):
        return self.driver.execute("return window.__batches")

    def test_a_tick_changes_only_the_connected_time_and_it_stands_still_while_hidden(self):
        self.sign_in_by_commands("clock@orlanet.test")
        wait_for(lambda: self.driver.execute("return document.querySelectorAll('[data-scene]').length") == 4,
                 message="the line list")
        self.driver.click("button[data-power]")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)
        wait_for(lambda: self.text("[data-test-line=ok]"), timeout=CONNECT_TIMEOUT, message="the connectivity test")
        wait_for(lambda: self.text("[data-local-port]"), message="the local port")
        wait_for(lambda: self.driver.execute(
            "return [...document.querySelectorAll('[data-line] [data-latency]')].map((e) => e.title)"
            "  .every((t) => /^测速响应 \\d+ ms$/.test(t)) &&"
            "  ![...document.querySelectorAll('button')].some((b) => b.textContent === '测速中…')"),
            timeout=CONNECT_TIMEOUT, message="the core's delays, the test over")

        # What follows a connect (the port, the test, the line latencies) settles; then every change of the
        # page is one of the clock's ticks.
        self.driver.execute(WATCH_MUTATIONS)
        wait_for(lambda: len(self.batches()) >= 8, timeout=30, interval=0.5, message="eight ticks")
        batches = self.batches()
        kinds = [k for batch in batches for k in batch]
        others = [k for k in kinds if not k.startswith("clock") and k not in ("speed", "test")]
        self.assertEqual(others, [], batches)
        clock_batches = [b for b in batches if any(k.startswith("clock") for k in b)]
        self.assertGreaterEqual(len(clock_batches), 6, batches)
        for batch in clock_batches:
            # One text per change: the window draws two distant changes of one frame by painting the whole
            # page again, so the speed panel shows each tick a frame after the power panel.
            self.assertEqual(len([k for k in batch if k.startswith("clock")]), 1, batch)
        for panel in ("clock power", "clock speed"):
            self.assertGreaterEqual(kinds.count(panel), 3, batches)
        # The demo's lines carry no traffic here: the live speed stays at 0 and its readings do not change.
        self.assertEqual(kinds.count("speed"), 0, batches)

        # Hidden, the clock stands still and nothing of the page changes (the watchdog and the line check go
        # on, but what they change is shown only when the window is); shown again, it shows the connected
        # time at once.
        self.assertEqual(self.driver.invoke("cmd_hide_to_tray"), {"ok": None})
        wait_for(lambda: self.driver.execute("return document.visibilityState") == "hidden",
                 message="the page to be hidden")
        self.driver.execute(WATCH_MUTATIONS)
        self.driver.execute("window.__hiddenAt = Date.now();")
        # The watchdog's 6-second check runs while hidden: wait for two, then count.
        wait_for(lambda: self.driver.execute("return Date.now() - window.__hiddenAt") > 13_000, timeout=30,
                 interval=0.5, message="13 s hidden")
        hidden = [k for batch in self.batches() for k in batch]
        self.assertEqual(hidden, [])
        self.assertEqual(self.driver.invoke("cmd_show_main_window"), {"ok": None})
        wait_for(lambda: self.driver.execute("return document.visibilityState") == "visible",
                 message="the page to be visible")
        time = self.driver.execute(CONNECTED_TIME)
        h, m, s = (int(part) for part in time["shown"].split(":"))
        self.assertLessEqual(abs(h * 3600 + m * 60 + s - time["seconds"]), 1, time)

        # A change of the power panel alone (the browser tip closed) leaves the rest of the page as it was: React
        # sets a checkbox's name and type again whenever it renders one, and the window then repaints
        # everything between the two changes.
        self.driver.execute(WATCH_MUTATIONS)
        self.driver.click("[data-tip=browser] button[aria-label]")
        wait_for(lambda: not self.driver.execute("return !!document.querySelector('[data-tip=browser]')"),
                 message="the browser tip to close")
        batches = self.batches()
        kinds = [k for batch in batches for k in batch if not k.startswith("clock")]
        self.assertTrue(any(k.startswith("other childList") for k in kinds), batches)
        self.assertEqual([k for k in kinds if not k.startswith("other childList")], [], batches)


class HomeLayoutTests(RoadTestCase):
    def layout_at(self, width, height):
        self.driver.set_window_rect(width=width, height=height)
        wait_for(lambda: self.driver.execute("return window.innerWidth") == width, message=f"a width of {width}")
        return self.driver.execute(LAYOUT)

    def test_side_bar_and_one_or_two_columns_by_width(self):
        self.sign_in_by_commands("layout@orlanet.test")
        wait_for(lambda: self.driver.execute("return document.querySelectorAll('[data-scene]').length") == 4,
                 message="the line list")
        self.save_picture("home-zh.png")
        for width, columns in ((800, 2), (740, 1), (720, 1), (1200, 2)):
            with self.subTest(width=width):
                layout = self.layout_at(width, 560)
                self.assertEqual(layout["columns"], columns, layout)
                self.assertEqual(layout["side"], 224, layout)
                # The page fills the window's height; its main column scrolls, the page itself does not.
                self.assertEqual(layout["pageHeight"], layout["height"], layout)
                self.assertTrue(layout["columnScrolls"], layout)
                self.assertFalse(layout["rootScrolls"], layout)


if __name__ == "__main__":
    unittest.main()
