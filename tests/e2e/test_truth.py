"""What the window shows is what is so, against the demo control plane and the stand-in core: a connect that
fails on dead lines never shows connected and leaves no core behind; a line that dies under a connected page
turns the connectivity line to its failure; the live speed follows a core restarted under the page; the
check-up blames a dead line, not the user's network. Each state is saved as a picture in both languages."""

import http.server
import json
import os
import signal
import socket
import threading
import time
import unittest
import urllib.request

from orla_e2e import (CheckupPage, HttpsSite, build_setting_seconds, child_pids, process_name, wait_for,
                      x11_window_picture, x11_window_png)
from test_road import CONNECT_TIMEOUT, PASSWORD, RoadTestCase
from test_ui import SCREENSHOT_DIR

# The demo's lines, as its subscription names them.
DEMO_LINES = ["🇭🇰 香港 01", "🇯🇵 东京 02", "🇺🇸 洛杉矶 03"]

# A watchdog tick every 6 s, a health check every period of this build (30 s in the product): bounds that leave a
# loaded machine its time.
WATCHDOG_WAIT = 15.0
HEALTH_WAIT = build_setting_seconds("ORLA_HEALTH_CHECK_MS") + 25.0
# How long this build lets a site page load in its frame (20 s in the product); the wait for its error is bounded
# well below the product's, so a frame that kept the product's limit in a test build fails the test.
SITE_FRAME_WAIT = build_setting_seconds("ORLA_SITE_FRAME_TIMEOUT_MS")


class DeadLines:
    """Lines that answer like dead servers, in one place for every test here. Hung from the start: each demo
    line stops and a listener that takes connections and never answers holds its port, so a dial through the
    line waits for its time-out, as behind a server that went silent. Dead mid-session: the demo control plane
    ends, and with it the listeners its lines are."""

    def __init__(self, demo, subscription_url):
        with urllib.request.urlopen(subscription_url, timeout=10) as answer:
            outbounds = json.load(answer)["outbounds"]
        self.ports = {o["tag"]: o["server_port"] for o in outbounds if "server_port" in o}
        self.holders = []
        try:
            for tag, port in self.ports.items():
                request = urllib.request.Request(
                    demo.base + "/demo/line", method="POST", data=json.dumps({"tag": tag, "up": False}).encode(),
                    headers={"Content-Type": "application/json"})
                with urllib.request.urlopen(request, timeout=10) as answer:
                    assert answer.status == 204, answer.status
                holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind(("127.0.0.1", port))
                holder.listen(128)  # never accepted: the handshake completes, then nothing
                self.holders.append(holder)
        except BaseException:
            self.close()
            raise

    def close(self):
        for holder in self.holders:
            holder.close()
        self.holders = []

    @staticmethod
    def kill(demo):
        demo.stop()


class TruthTestCase(RoadTestCase):
    def signed_in(self, email):
        self.sign_in_by_commands(email)
        wait_for(lambda: self.driver.execute("return document.querySelectorAll('[data-scene]').length") == 4,
                 message="the line list")

    def in_language(self, lang):
        """Loads the home page again in `lang` ("zh" or "en")."""
        self.driver.execute("localStorage.setItem('orlanet.lang', arguments[0])", lang)
        self.assertEqual(self.open("/"), ["/", "home"])
        wait_for(lambda: self.driver.execute("return document.documentElement.lang") == ("en" if lang == "en" else "zh-CN"),
                 message=f"the page in {lang}")


    def power_state(self):
        return self.driver.execute(
            "const s = document.querySelector('[data-status]'); const e = document.querySelector('[data-error=connect]');"
            "const b = document.querySelector('button[data-power]');"
            "return {status: s && s.textContent.trim(), error: e && e.textContent.trim(), power: b && b.dataset.power};")


class FailedConnectTests(TruthTestCase):
    def test_a_connect_on_dead_lines_shows_its_error_and_never_connected(self):
        self.signed_in("dead-connect@orlanet.test")
        dead = DeadLines(self.demo, self.demo.base + "/sub/" + self.store("user")["uuid"])
        self.addCleanup(dead.close)
        for lang, connected_text in (("zh", "已连接"), ("en", "Connected")):
            with self.subTest(lang=lang):
                self.in_language(lang)
                self.driver.click("button[data-power]")
                seen = []
                # Through the whole connect (it probes every line) and three watchdog ticks after its error.
                deadline = None
                while deadline is None or time.monotonic() < deadline:
                    state = self.power_state()
                    seen.append(state)
                    self.assertNotEqual(state["status"], connected_text, seen[-5:])
                    self.assertEqual(state["power"], "off", seen[-5:])
                    if state["error"] and deadline is None:
                        deadline = time.monotonic() + WATCHDOG_WAIT
                        self.save_picture(f"connect-failed-{lang}.png")
                    self.assertLess(len(seen), 2000, "the connect's error never came")
                    time.sleep(0.1)
                self.assertFalse(self.connected())
                self.assertEqual(self.core_pids(), [])
                self.assertIsNone(self.text("[data-notice=info]"))  # no recovery of a connection that never stood


class DeadLineTests(CheckupPage, TruthTestCase):
    def checkup_blames_the_line(self, lang, expected):
        """Runs the check-up on the dead line and closes it with its own button. Its probes wait out their time-outs
        through the dead line: the dialog lies over the home page, whose health check goes on beneath it meanwhile."""
        conclusion = self.open_checkup()
        self.assertEqual(conclusion, expected)
        self.assertNotIn("Wi-Fi", conclusion)
        self.assertEqual(self.steps()[0][0], "fail")
        self.save_picture(f"checkup-dead-line-{lang}.png")
        self.driver.click("[data-conclusion] button")
        wait_for(lambda: self.text("[data-dialog=checkup]") is None, message="the check-up to close")

    def test_a_line_that_dies_turns_the_test_line_and_the_check_up_blames_the_line(self):
        self.signed_in("dead-line@orlanet.test")
        self.driver.click("button[data-power]")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)
        ok = wait_for(lambda: self.text("[data-test-line=ok]"), timeout=CONNECT_TIMEOUT, message="the first test")
        self.assertRegex(ok, r"^✅ 网络已联通（延迟 \d+ ms）$")

        DeadLines.kill(self.demo)
        self.checkup_blames_the_line("zh", "发现问题线路当前不通。请在「选择节点」换一条线路，或稍后重试。知道了")
        # Only the health check tests the line by itself: until it has, the line still reads as it last did.
        fail = wait_for(lambda: self.text("[data-test-line=fail]"), timeout=HEALTH_WAIT,
                        message="the health check's failure on the connectivity line")
        self.assertTrue(fail.startswith("这条线路连通测试没通过"), fail)
        self.assertEqual(self.texts("[data-test-line=fail] button"), ["重测", "查看日志"])
        self.assertIsNone(self.text("[data-test-line=ok]"))
        self.assertTrue(self.connected())
        self.save_picture("dead-line-zh.png")

        self.in_language("en")
        self.checkup_blames_the_line("en", "Issues foundThe server isn't working right now. Pick another one under"
                                           " Choose server, or try again later.Got it")
        fail = wait_for(lambda: self.text("[data-test-line=fail]"), timeout=HEALTH_WAIT,
                        message="the health check's failure in English")
        self.assertTrue(fail.startswith("This server failed the connection test"), fail)
        self.save_picture("dead-line-en.png")


class SteadyDownload:
    """A loopback site whose one page is a download of `seconds` at about `rate` bytes a second."""

    def __init__(self, rate=4 * 1_048_576, seconds=4):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                chunk = b"x" * (rate // 20)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(chunk) * 20 * seconds))
                self.end_headers()
                try:
                    for _ in range(20 * seconds):
                        self.wfile.write(chunk)
                        time.sleep(0.05)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/file"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def fetch_through(self, proxy_port):
        """Downloads the page through the core's local port, in the background."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{proxy_port}"}))

        def run():
            try:
                with opener.open(self.url, timeout=30) as r:
                    while r.read(65536):
                        pass
            except OSError:
                pass

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RestartedCoreTests(TruthTestCase):
    def download_rate(self):
        return float(self.text("[data-reading=down] [data-value]") or "0")

    def test_the_live_speed_follows_a_core_restarted_under_the_page(self):
        site = SteadyDownload()
        self.addCleanup(site.close)
        self.signed_in("restart@orlanet.test")
        self.driver.click("button[data-power]")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)

        def moves_with_a_download(name):
            port = self.invoke_ok("cmd_current_port", {})
            download = site.fetch_through(port)
            wait_for(lambda: self.download_rate() > 0.5, timeout=20, message=f"the speed of a download ({name})")
            self.save_picture(f"speed-{name}.png")
            download.join(30)
            wait_for(lambda: self.download_rate() < 0.1, timeout=20, message=f"the speed back at rest ({name})")

        moves_with_a_download("first-core-zh")
        [first_core] = wait_for(self.core_pids, message="the core's process")

        # The core restarted underneath the page (what the watchdog's reconnect after a long gap does). The
        # command is sent past the page, so the page's own look at the core may land in the moment between the
        # old core's end and the new one's start, and show that moment until its next look.
        answer = self.run_async("return await t.connectSmart('reconnect', 'auto');", timeout=CONNECT_TIMEOUT)
        self.assertTrue(answer.get("ok", {}).get("connected"), answer)
        wait_for(lambda: self.core_pids() and first_core not in self.core_pids(), message="a new core")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)
        moves_with_a_download("new-core-zh")

        self.in_language("en")
        moves_with_a_download("new-core-en")


class DeviceTests(TruthTestCase):
    def devices(self):
        return self.driver.execute(
            "return [...document.querySelectorAll('[data-device]')].map((e) => [e.dataset.device,"
            " !!e.querySelector('[data-this-device]')]);")

    def click_remove(self, device):
        self.driver.click(f'[data-device="{device}"] button')
        return wait_for(lambda: self.text("[data-dialog=remove-device] p"), message="the removal's question")

    def test_removing_a_device_asks_marks_this_machine_and_removing_it_signs_out_with_its_reason(self):
        for lang, email in (("zh", "devices@orlanet.test"), ("en", "devices-en@orlanet.test")):
            with self.subTest(lang=lang):
                self.driver.execute("localStorage.setItem('orlanet.lang', arguments[0])", lang)
                self.sign_in_by_commands(email)
                self.demo.email = email
                self.demo.sign_in_as_device(PASSWORD, "other-device-7f3a")
                self.assertEqual(self.open("/settings"), ["/settings", "settings"])
                rows = wait_for(lambda: len(self.devices()) == 2 and self.devices(), message="two devices")
                mine = [device for device, marked in rows if marked]
                self.assertEqual(len(mine), 1, rows)
                self.assertNotEqual(mine[0], "other-device-7f3a")
                self.assertEqual(self.text(f'[data-device="{mine[0]}"] [data-this-device]'),
                                 "本机" if lang == "zh" else "This device")

                # Another device: a question first; "cancel" removes nothing.
                self.click_remove("other-device-7f3a")
                self.save_picture(f"device-remove-ask-{lang}.png")
                self.driver.click("[data-action=cancel-remove]")
                wait_for(lambda: self.text("[data-dialog=remove-device]") is None, message="the question to close")
                self.assertEqual(len(self.devices()), 2)
                self.click_remove("other-device-7f3a")
                self.driver.click("[data-action=confirm-remove]")
                wait_for(lambda: [d for d, _ in self.devices()] == [mine[0]], message="the other device to go")

                # This machine: the question says so, and the session ends with that reason.
                question = self.click_remove(mine[0])
                self.assertEqual(question, "这是本机。移除后本机会立即退出登录，需要重新登录才能继续使用。" if lang == "zh" else
                                 "This is this device. Removing it signs you out here at once; sign in again to keep"
                                 " using it.")
                self.save_picture(f"device-remove-self-ask-{lang}.png")
                self.driver.click("[data-action=confirm-remove]")
                wait_for(lambda: self.driver.execute("return location.pathname") == "/login", message="the sign-in page")
                note = wait_for(lambda: self.text("[data-note=session-expired]"), message="the reason")
                self.assertEqual(note, "本机已从账号的设备列表中移除，已退出登录。重新登录即可继续使用。" if lang == "zh" else
                                 "This device was removed from your account's devices, so you were signed out. Sign in"
                                 " again to keep using it.")
                self.save_picture(f"device-removed-self-{lang}.png")


def install_broken_browser(env):
    """Registers, in the private home of `env`, a default handler of https addresses that cannot be started."""
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "orla-broken-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Broken\nExec=/nonexistent/orla-browser %u\n"
                "MimeType=x-scheme-handler/https;\n")
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=orla-broken-browser.desktop\n")


class SwitchedSite(HttpsSite):
    """A web site over TLS whose answers the test switches: "hold" keeps each request waiting, "drop" closes
    the connection without an answer, "serve" answers a small page."""

    def __init__(self):
        self.mode = "hold"
        self.released = threading.Event()
        site = self
        super().__init__()
        base_handler = self.server.RequestHandlerClass

        class Handler(base_handler):
            def do_GET(self):
                if site.mode == "hold":
                    site.released.wait(60)
                if site.mode == "drop":
                    self.close_connection = True
                    self.connection.close()
                    return
                super().do_GET()

        self.server.RequestHandlerClass = Handler


class EmptyStateTests(TruthTestCase):
    capabilities = {"acceptInsecureCerts": True}  # the loopback site's certificate is the test build's own

    def move_settings(self, **settings):
        """Moves the page's build settings at run time, as a test build lets a test: None gives a setting back its
        built-in value. The page reads them when it uses them."""
        self.driver.execute(
            "const now = JSON.parse(localStorage.getItem('orlanet.test.settings') || '{}');"
            "localStorage.setItem('orlanet.test.settings', JSON.stringify(Object.assign(now, arguments[0])));",
            settings)

    def frame_load(self):
        """The site frame's load ("loading", "loaded" or "failed"); None while no frame shows."""
        return self.driver.execute("return document.querySelector('[data-site-frame]')?.dataset.siteFrame ?? null")

    def test_errors_are_shown_as_errors_not_as_empty_lists_or_success(self):
        site = SwitchedSite()
        self.addCleanup(site.close)
        self.addCleanup(site.released.set)
        install_broken_browser(self.env)
        self.sign_in_by_commands("empty@orlanet.test")

        for lang in ("zh", "en"):
            with self.subTest(lang=lang):
                self.driver.execute("localStorage.setItem('orlanet.lang', arguments[0])", lang)
                self.move_settings(ORLA_SITE_BASE=site.base)
                self.assertEqual(self.open("/"), ["/", "home"])

                # The purchase page: the browser cannot be started, so no "open in your browser" note.
                self.driver.click("[data-nav=buy]")
                error = wait_for(lambda: self.text("[data-error=buy]"), message="the open's error")
                self.assertIsNone(self.text("[data-notice=buy-hint]"))
                self.assertTrue(error, error)
                self.save_picture(f"buy-open-failed-{lang}.png")

                # A site page: progress while it loads, an error with a retry when it fails, the page on a retry.
                # The page held back is pictured while it loads under a time limit no picture can reach; the page
                # that fails has this build's.
                site.mode = "hold"
                site.released.clear()
                self.move_settings(ORLA_SITE_FRAME_TIMEOUT_MS=str(3_600_000))
                self.driver.click("[data-nav=redeem]")
                wait_for(lambda: self.text("[data-site-frame-progress]"), message="the loading line")
                self.save_picture(f"site-page-loading-{lang}.png")
                self.assertEqual(self.frame_load(), "loading")
                self.driver.click("[data-action=site-close]")
                wait_for(lambda: self.text("[data-site-frame]") is None, message="the frame to close")

                # The connection closes without an answer: the frame never reports a load, so its time limit ends it.
                site.mode = "drop"
                site.released.set()
                self.move_settings(ORLA_SITE_FRAME_TIMEOUT_MS=None)
                self.driver.click("[data-nav=redeem]")
                error = wait_for(lambda: self.text("[data-site-frame-error] p"), timeout=SITE_FRAME_WAIT + 10,
                                 message="the page's error")
                self.assertIsNone(self.text("[data-site-frame-progress]"))
                self.save_picture(f"site-page-failed-{lang}.png")
                site.mode = "serve"
                self.driver.click("[data-action=site-retry]")
                wait_for(lambda: self.frame_load() == "loaded", timeout=40, message="the page on a retry")
                self.driver.click("[data-action=site-close]")

                # The device list when the control plane cannot be reached: its error, no "no devices".
                if lang == "zh":
                    self.demo.stop()
                self.assertEqual(self.open("/settings"), ["/settings", "settings"])
                error = wait_for(lambda: self.text("[data-section=devices] [role=alert]"), timeout=60,
                                 message="the device list's error")
                self.assertTrue(error)
                self.assertNotIn("暂无活跃设备记录", self.text("[data-section=devices]"))
                self.assertNotIn("No active devices yet", self.text("[data-section=devices]"))
                self.assertIsNone(self.text("[data-section=devices] [data-device]"))
                self.save_picture(f"devices-failed-{lang}.png")


def green_pixels(picture, box):
    """How many pixels of the rectangle `box` of `picture` are plainly green, as the status line's text is while
    connected (in either language, whatever its anti-aliasing)."""
    rgb = picture.crop(*box).rgb
    return sum(1 for i in range(0, len(rgb), 3) if rgb[i + 1] > 120 and rgb[i + 1] - rgb[i] > 80)


def shows_message_box(picture):
    """True when the middle of `picture` is mostly the light ground of a desktop message box (the page is dark)."""
    rgb = picture.crop(picture.width // 2 - 150, picture.height // 2 - 30, 300, 60).rgb
    light = sum(1 for i in range(0, len(rgb), 3) if all(235 <= v <= 250 for v in rgb[i:i + 3]))
    return 2 * light >= len(rgb) // 3


class CrashedPageTests(TruthTestCase):
    """The page's web process killed from outside. The driver's session dies with that process, so the test
    watches the program instead: its log, a new web process for the reloaded page, the core, and what the window
    shows through X11."""

    def web_processes(self):
        return sorted(c for p in self.driver._children() for c in child_pids(p)
                      if process_name(c).startswith("WebKitWebProc"))

    def save_screen(self, name):
        """A picture of the window and what shows over it, taken through X11 (the driver's session may be gone with
        the page)."""
        if SCREENSHOT_DIR:
            os.makedirs(SCREENSHOT_DIR, exist_ok=True)
            with open(os.path.join(SCREENSHOT_DIR, name), "wb") as f:
                f.write(x11_window_png())

    def kill_page(self):
        before = wait_for(self.web_processes, message="the page's web process")
        for pid in before:
            os.kill(pid, signal.SIGKILL)
        return before

    def signed_in_and_connected(self, email):
        """Signs in and connects; answers the core's process id."""
        self.signed_in(email)
        self.driver.click("button[data-power]")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)
        [core] = wait_for(self.core_pids, message="the core's process")
        return core

    def status_line(self):
        """Where the window shows the status line while connected, and how many green pixels it shows there."""
        picture, box = self.driver.window_picture({self.driver.ELEMENT: self.driver.find("[data-status]")})
        green = green_pixels(picture, box)
        self.assertGreater(green, 30, "the connected status line shows green")
        return box, green

    def cover_status(self, status):
        """Opens a dialog over the page: its dark backdrop dims the status line, so the killed page's last frame,
        which the window may show a moment longer, never reads as the reloaded page's."""
        box, green = status
        self.driver.click("[data-nav=privacy]")
        wait_for(lambda: self.text("[data-privacy]") is not None, message="the privacy report")
        picture, _ = self.driver.window_picture()
        self.assertLess(green_pixels(picture, box), green // 3, "the dialog dims the status line")

    def wait_for_status_shown(self, status, n):
        """Waits until the window shows the reloaded page's status line as connected: the page found the core as a
        start does, and laid itself out as before."""
        box, green = status

        def shown():
            found = x11_window_picture()
            return found is not None and green_pixels(found[0], box) >= green // 3

        wait_for(shown, timeout=30, message=f"the reloaded page to show the connection after end {n}")

    def wait_for_reload(self, killed, asked, n):
        wait_for(lambda: self.web_processes() and not set(self.web_processes()) & set(killed), timeout=30,
                 message=f"a new web process after end {n}")
        wait_for(lambda: self.demo.requests("GET", "/api/v1/user/me") > asked, timeout=60,
                 message=f"the page running again after end {n}")

    def test_a_killed_web_process_brings_the_page_back_and_leaves_the_connection_alone(self):
        core = self.signed_in_and_connected("crash@orlanet.test")
        self.save_picture("page-before-crash-zh.png")
        status = self.status_line()
        self.cover_status(status)

        # Three ends within a minute: the page comes back each time, in a new web process, and runs again (its
        # start asks the control plane for the account). Each end comes once the page runs: a web process
        # killed while it starts up takes WebKit's own process down.
        for n in range(1, 4):
            asked = self.demo.requests("GET", "/api/v1/user/me")
            self.wait_for_reload(self.kill_page(), asked, n)
            self.assertEqual(self.driver.driver_log().count("the page's web process crashed; loading the page again"), n)
            self.assertEqual(self.core_pids(), [core], "the connection is left alone")
            if n == 1:
                # The driver's session ends with the page: the reloaded page is pictured through X11, once it shows
                # the connection it found.
                self.wait_for_status_shown(status, n)
                self.save_screen("page-reloaded-zh.png")

        # A fourth: the window asks the user instead of reloading forever.
        self.kill_page()
        wait_for(lambda: "crashed again; asking the user" in self.driver.driver_log(), message="the give-up")
        # The window's own message, in both languages at once: a picture of the screen (no driver can see it).
        wait_for(lambda: (found := x11_window_picture()) is not None and shows_message_box(found[0]),
                 message="the window's message on the screen")
        self.save_screen("page-crashed-both-languages.png")
        self.assertEqual(self.core_pids(), [core])

    def test_the_reloaded_page_keeps_the_english_interface(self):
        core = self.signed_in_and_connected("crash-en@orlanet.test")
        # The language is the page's own stored choice; the reloaded page reads it as a start does.
        self.driver.execute("localStorage.setItem('orlanet.lang', 'en')")
        status = self.status_line()
        self.cover_status(status)
        asked = self.demo.requests("GET", "/api/v1/user/me")
        self.wait_for_reload(self.kill_page(), asked, 1)
        self.assertEqual(self.core_pids(), [core], "the connection is left alone")
        self.wait_for_status_shown(status, 1)
        self.save_screen("page-reloaded-en.png")

if __name__ == "__main__":
    unittest.main()
