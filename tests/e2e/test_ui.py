"""The web interface in the real window: start-up and routes, the restored session, the language, the
bundled fonts and flags, and the core API client against the stand-in core."""

import http.server
import json
import os
import subprocess
import threading
import time
import unittest

from orla_e2e import (START_TIMEOUT, STEP_TIMEOUT, ShellTestCase, WebDriverError, connecting_env, process_alive,
                      wait_for, x11_close_window, x11_window_info)

SCREENSHOT_DIR = os.environ.get("ORLA_SCREENSHOT_DIR", "")

# Any character of the Chinese script, of its punctuation, of the other East Asian blocks between them (kana,
# bopomofo, the enclosed and compatibility forms), of the compatibility ideographs or of the full-width forms.
CJK = r"[\u3000-\u9fff\uf900-\ufaff\uff00-\uffef]"

CURRENT_PAGE = "const e = document.querySelector('[data-page]'); return e && [location.pathname, e.dataset.page];"


class InterfaceTestCase(ShellTestCase):
    def page(self):
        """[path, page] once a page of the interface has rendered."""
        return wait_for(lambda: self.driver.execute(CURRENT_PAGE), timeout=START_TIMEOUT, message="a page")

    def open(self, path):
        """Loads the interface afresh at `path`, as the address bar would."""
        self.driver.navigate("orla://localhost" + path)
        page = self.page()
        self.wait_for_update_check()
        return page

    def run_async(self, body, *args, timeout=30):
        """Runs `body` (an async function's body, with `args` and the test hooks `t`) in the page:
        {"ok": value} or {"error": text}."""
        return self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const args = Array.from(arguments).slice(0, -1); const t = window.__orla_test;"
            f"(async () => {{ {body} }})().then((v) => done({{ok: v === undefined ? null : v}}),"
            "  (e) => done({error: String(e && e.message || e)}));",
            *args, timeout=timeout)

    def text(self, css, trim=True):
        """The text of the first element `css` selects (trimmed unless `trim` is false); None without one."""
        return self.driver.execute(
            "const e = document.querySelector(arguments[0]);"
            "return e && (arguments[1] ? e.textContent.trim() : e.textContent);", css, trim)

    def sign_out_and_forget(self):
        """Signed out with nothing saved, as a first start finds it: the saved tokens, then the page's storage
        (its session record, the account's e-mail, the language)."""
        for name in ("refresh_token", "access_token"):
            self.assertEqual(self.driver.invoke("cmd_secret_set", {"name": name, "value": ""}), {"ok": None})
        self.driver.execute("localStorage.clear();")

    def save_picture(self, name):
        """Saves a picture of the window into the build folder's screenshots."""
        if SCREENSHOT_DIR:
            os.makedirs(SCREENSHOT_DIR, exist_ok=True)
            self.run_async("await document.fonts.ready;")
            self.driver.screenshot(os.path.join(SCREENSHOT_DIR, name))


class StartTests(InterfaceTestCase):
    shared_window = True

    def test_the_window_opens_on_the_sign_in_card(self):
        self.assertEqual(self.page(), ["/login", "login"])
        self.assertEqual(self.driver.execute("return document.title"), "OrlaNet")
        self.assertEqual(self.driver.execute("return document.documentElement.lang"), "zh-CN")
        self.assertEqual(self.driver.execute("return document.querySelector('button[type=submit]').textContent"), "登录")

    def test_only_home_and_settings_need_a_session(self):
        for path, landed in (("/settings", ["/login", "login"]), ("/nowhere", ["/login", "login"]),
                             ("/", ["/login", "login"]), ("/register", ["/register", "register"]),
                             ("/forgot", ["/forgot", "forgot"])):
            with self.subTest(path=path):
                self.assertEqual(self.open(path), landed)

    def test_latin_fonts_and_flags_come_from_the_program_and_chinese_from_the_system(self):
        self.page()
        fonts = self.run_async(
            "await document.fonts.ready;"
            "const loaded = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family);"
            "const files = [...document.fonts].map((f) => f.family);"
            # Full-width ideographs of the system's face: 16 px each at 16 px, where a missing face would
            # leave the engine's narrower boxes.
            "const g = document.createElement('canvas').getContext('2d');"
            "g.font = '16px ' + getComputedStyle(document.body).fontFamily;"
            "return {loaded, files, width: g.measureText('登录账户').width,"
            "  family: getComputedStyle(document.body).fontFamily};")["ok"]
        self.assertIn("Inter Variable", fonts["loaded"])
        self.assertEqual(set(fonts["files"]), {"Inter Variable"}, "no Chinese font file is shipped")
        self.assertIn('"Noto Sans CJK SC"', fonts["family"])
        self.assertAlmostEqual(fonts["width"], 64, delta=0.5)

        # A flag picture, loaded on demand: 3:2 and served by the program.
        flag = self.run_async(
            "const url = await t.flagUrl('jp'); const img = new Image(); img.src = url; await img.decode();"
            "const r = await fetch(url);"
            "return {url, ratio: img.naturalWidth / img.naturalHeight, type: r.headers.get('content-type'),"
            "  none: await t.flagUrl('zz')};")
        self.assertEqual(flag["ok"]["type"], "image/svg+xml", flag)
        self.assertTrue(flag["ok"]["url"].startswith("/assets/"), flag)
        self.assertAlmostEqual(flag["ok"]["ratio"], 1.5, places=2)
        self.assertIsNone(flag["ok"]["none"])


class SessionTests(InterfaceTestCase):
    def test_with_both_tokens_saved_the_first_render_is_home(self):
        self.assertEqual(self.page(), ["/login", "login"])
        self.relaunch_signed_in(access="a-token-7f3a", refresh="r-token-7f3a")
        # A render before the tokens were read would have replaced "/" by "/login", and stayed there.
        self.assertEqual(self.page(), ["/", "home"])
        self.assertEqual(self.run_async("return t.session.get().refreshToken;"), {"ok": "r-token-7f3a"})
        self.assertEqual(self.open("/settings"), ["/settings", "settings"])
        # The tokens never reach local storage.
        stored = self.driver.execute("return localStorage.getItem('orlanet.auth')")
        self.assertNotIn("token-7f3a", stored or "")

    def test_without_an_access_token_the_user_signs_in(self):
        self.assertEqual(self.driver.invoke("cmd_secret_set", {"name": "refresh_token", "value": "r-only"}),
                         {"ok": None})
        self.relaunch()
        self.assertEqual(self.page(), ["/login", "login"])
        self.assertEqual(self.run_async("return t.session.get().refreshToken;"), {"ok": "r-only"})


def window_viewable():
    info = x11_window_info()
    return info is not None and info["viewable"]


def press_close_until(done, message):
    """Presses the window's close button until `done()` holds. The interface subscribes to close requests
    a moment after it renders: a press before that meets no answer and leaves the window as it is."""
    deadline = time.monotonic() + STEP_TIMEOUT
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {message}")
        try:
            x11_close_window()
        except subprocess.CalledProcessError:
            pass  # the window went away meanwhile
        time.sleep(0.5)


class CloseAnswerTests(InterfaceTestCase):
    """The window's close button outside the home page."""

    def test_signed_out_closing_ends_the_program(self):
        self.assertEqual(self.open("/register"), ["/register", "register"])
        programs = self.driver._children()
        wait_for(window_viewable, message="the window to show")
        press_close_until(lambda: x11_window_info() is None, "the program to end")
        wait_for(lambda: not any(process_alive(pid) for pid in programs), message="the process to end")

    def test_signed_in_closing_hides_the_window_or_ends_the_program_as_chosen(self):
        self.relaunch_signed_in()
        # The start page's move to "/" first: a navigation sent while it happens can be taken for it.
        self.assertEqual(self.page(), ["/", "home"])
        self.assertEqual(self.open("/settings"), ["/settings", "settings"])
        wait_for(window_viewable, message="the window to show")
        press_close_until(lambda: not window_viewable(), "the window to hide")
        self.assertEqual(self.driver.invoke("cmd_platform"), {"ok": "linux"})  # the program runs on

        self.assertEqual(self.driver.invoke("cmd_show_main_window"), {"ok": None})
        wait_for(window_viewable, message="the window to show again")
        self.run_async("t.session.get().setCloseAction('exit');")
        self.assertEqual(self.run_async("return JSON.parse(localStorage.getItem('orlanet.auth')).state.closeAction;"),
                         {"ok": "exit"})
        # Until the new answer stands, a press may still hide the window: show it again then.
        def ended():
            if x11_window_info() is None:
                return True
            if not window_viewable():
                try:
                    self.driver.invoke("cmd_show_main_window")
                except WebDriverError:
                    # The press was taken as the exit: the window unmaps a moment before the program is gone.
                    return wait_for(lambda: x11_window_info() is None, message="the program to end")
                wait_for(window_viewable, message="the window to show again")
            return False
        press_close_until(ended, "the program to end")


class LanguageTests(InterfaceTestCase):
    def card_texts(self):
        return self.driver.execute(
            "return [...document.querySelectorAll('[data-page] label, [data-page] p, [data-page] a,"
            " [data-page] button')].map((e) => e.textContent.trim()).filter((t) => t);")

    def test_the_choice_survives_a_restart_and_switches_the_card(self):
        self.assertEqual(self.page(), ["/login", "login"])
        self.assertIn("记住邮箱（下次自动填）", self.card_texts())
        self.save_picture("sign-in-zh.png")

        self.driver.execute("localStorage.setItem('orlanet.lang', 'en')")
        self.relaunch()
        self.assertEqual(self.page(), ["/login", "login"])
        self.assertEqual(self.driver.execute("return document.documentElement.lang"), "en")
        self.assertEqual(self.driver.execute("return document.title"), "OrlaNet")
        texts = self.card_texts()
        for english in ("Email", "Password", "2FA code (if enabled)", "Remember my email", "Sign in",
                        "No account? Sign up", "Forgot password?", "Fast global network · sign in to connect"):
            self.assertIn(english, texts)
        self.save_picture("sign-in-en.png")

        # Only the exact "en" chooses English.
        self.driver.execute("localStorage.setItem('orlanet.lang', 'EN')")
        self.relaunch()
        self.page()
        self.assertEqual(self.driver.execute("return document.documentElement.lang"), "zh-CN")
        self.assertIn("登录", self.card_texts())


class ProbeTarget(http.server.BaseHTTPRequestHandler):
    """The lines' server and the delay check's target: answers 204 to everything."""

    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


class CoreClientTests(InterfaceTestCase):
    """The page's core API client against the stand-in core that the back end starts."""

    def extra_env(self):
        return connecting_env(self.home)

    def setUp(self):
        self.target = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ProbeTarget)
        threading.Thread(target=self.target.serve_forever, daemon=True).start()
        self.addCleanup(self.target.server_close)
        self.addCleanup(self.target.shutdown)
        super().setUp()
        port = self.target.server_address[1]
        # The delay check goes to this test's server (a test build's setting, moved at run time).
        self.driver.execute("localStorage.setItem('orlanet.test.settings', arguments[0])",
                            json.dumps({"ORLA_EGRESS_PROBE_URL": f"http://127.0.0.1:{port}/generate_204"}))
        line = {"type": "vless", "server": "127.0.0.1", "server_port": port, "uuid": "00000000-0000-0000-0000-000000000000"}
        config = {
            "outbounds": [
                {"type": "selector", "tag": "select", "outbounds": ["auto", "line-a", "line-b"], "default": "auto"},
                {"type": "urltest", "tag": "auto", "outbounds": ["line-a", "line-b"]},
                dict(line, tag="line-a"),
                dict(line, tag="line-b"),
                {"type": "direct", "tag": "direct"},
            ],
            "route": {"final": "select"},
        }
        connected = self.driver.invoke("cmd_connect", {"args": {"config_json": json.dumps(config), "tun_mode": False}})
        self.assertEqual(connected, {"ok": None})
        self.addCleanup(self.driver.invoke, "cmd_disconnect")

    def raw(self, method, path, authorization=None, body=None):
        """A request of the page's own to the core, past the client: [status, parsed body or null]."""
        return self.run_async(
            "const [method, path, authorization, body] = args;"
            "const headers = {}; if (authorization) headers.Authorization = authorization;"
            "if (body) headers['Content-Type'] = 'application/json';"
            "const r = await fetch((await t.core.coreApiBase()) + path, {method, headers, body});"
            "const text = await r.text(); return [r.status, text ? JSON.parse(text) : null];",
            method, path, authorization, body)["ok"]

    def test_the_client_works_with_the_launch_secret_and_the_core_refuses_requests_without_it(self):
        secret = self.driver.execute("return window.__orla_ipc.coreSecret")
        self.assertIsInstance(secret, str, "the shell hands the page no core secret")
        self.assertNotEqual(secret, "")
        bearer = "Bearer " + secret
        base = self.run_async("return t.core.coreApiBase();")["ok"]
        self.assertRegex(base, r"^http://127\.0\.0\.1:\d+$")
        port = self.driver.invoke("cmd_clash_port")["ok"]
        self.assertEqual(base, f"http://127.0.0.1:{port}")

        self.assertEqual(self.run_async("await t.core.selectProxy('line-b');"), {"ok": None})
        self.assertEqual(self.raw("GET", "/proxies/select", bearer)[1]["now"], "line-b")
        failed = self.run_async("await t.core.selectProxy('no-such-line');")
        self.assertEqual(failed, {"error": "切换节点失败: HTTP 404"})

        self.assertEqual(self.run_async("await t.core.setProxyMode(true);"), {"ok": None})
        self.assertEqual(self.raw("GET", "/configs", bearer)[1]["mode"], "global")
        self.assertEqual(self.run_async("await t.core.setProxyMode(false);"), {"ok": None})
        self.assertEqual(self.raw("GET", "/configs", bearer)[1]["mode"], "rule")

        delays = self.run_async("return t.core.testGroupDelay('auto');")["ok"]
        self.assertLessEqual({"line-a", "line-b"}, set(delays), delays)
        self.assertTrue(all(isinstance(d, int) and d > 0 for d in delays.values()), delays)

        # The stand-in writes one {up, down} line a second; the client reports each until stopped.
        rates = self.run_async(
            "const seen = []; const stop = t.core.watchTraffic((up, down) => seen.push([up, down]));"
            "const deadline = Date.now() + 15000;"
            "while (seen.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));"
            "stop(); const count = seen.length; await new Promise((r) => setTimeout(r, 1500));"
            "return {seen, count, after: seen.length};", timeout=30)["ok"]
        self.assertGreaterEqual(rates["count"], 2, rates)
        self.assertTrue(all(len(r) == 2 and all(isinstance(n, (int, float)) and n >= 0 for n in r)
                            for r in rates["seen"]), rates)
        self.assertEqual(rates["after"], rates["count"], "reports after the reader was stopped")

        # Without the secret (or with another one) the core answers nothing and changes nothing.
        for authorization in (None, "Bearer " + "x" * len(secret)):
            with self.subTest(authorization=authorization):
                self.assertEqual(self.raw("GET", "/proxies", authorization)[0], 401)
                self.assertEqual(self.raw("PUT", "/proxies/select", authorization, '{"name":"line-a"}')[0], 401)
                self.assertEqual(self.raw("PATCH", "/configs", authorization, '{"mode":"Global"}')[0], 401)
                self.assertEqual(self.raw("GET", "/group/auto/delay?url=http%3A%2F%2F127.0.0.1%3A1%2F&timeout=10",
                                          authorization)[0], 401)
        self.assertEqual(self.raw("GET", "/proxies/select", bearer)[1]["now"], "line-b")
        self.assertEqual(self.raw("GET", "/configs", bearer)[1]["mode"], "rule")


if __name__ == "__main__":
    unittest.main()
