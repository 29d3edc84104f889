"""The account's state on the home page in the real window, against the demo control plane and the stand-in core:
the status chip, the banners and the paywall of an expired account (once a day, buying in the browser with the
sign-in hand-over), the stale-data note of a control plane that is down, the session ending on a refused renewal
and on an evicted device, the announcement bell, the live-speed gauge moved by real traffic through the core,
the subscription bars, the site pages in their frame and the privacy report."""

import base64
import http.server
import json
import threading
import time
import unittest
import urllib.parse
import urllib.request

from orla_e2e import HttpsSite, install_recording_browser, wait_for
from test_road import CONNECT_TIMEOUT, RoadTestCase

DAY = 86400


class AccountTestCase(RoadTestCase):
    """A signed-in account on the home page; the page's command log (a test build's) shows what it called."""

    def set_test_settings(self, **settings):
        settings.setdefault("ORLA_EGRESS_PROBE_URL", self.demo.base + "/generate_204")
        self.driver.execute("localStorage.setItem('orlanet.test.settings', arguments[0])", json.dumps(settings))

    def demo_control(self, path, body):
        request = urllib.request.Request(self.demo.base + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as r:
            self.assertEqual(r.status, 204)

    def commands(self, name):
        """The arguments of each call of command `name` the page made since it loaded (tokens left out)."""
        return self.driver.execute(
            "return window.__orla_test.commands().filter((c) => c.cmd === arguments[0]).map((c) => c.args);", name)

    def events(self):
        return [(e["kind"], e["stage"], e["connectionSource"]) for e in self.commands("cmd_client_event")]

    def focus_window(self):
        self.driver.execute("window.dispatchEvent(new Event('focus'))")

    def wait_refreshed(self, after=0):
        """Waits for a user refresh that succeeded (each is followed by a telemetry flush) beyond `after`."""
        return wait_for(lambda: len(self.commands("cmd_telemetry_flush")) > after, message="a user refresh")


def hand_over(url):
    """The sign-in hand-over in an address's fragment, decoded."""
    fragment = url.split("#sso=", 1)[1]
    return json.loads(base64.b64decode(urllib.parse.unquote(fragment)).decode("utf-8"))


class PaywallTests(AccountTestCase):
    def test_an_expired_account_sees_the_paywall_once_a_day_and_buys_in_the_browser(self):
        site = HttpsSite()
        self.addCleanup(site.close)
        self.set_test_settings(ORLA_SITE_BASE=site.base)
        recorded = install_recording_browser(self.env, self.home)
        email = "expired@orlanet.test"
        answer = self.register_by_commands(email)
        self.demo_control("/demo/account", {"email": email, "expire_at": int(time.time()) - 3 * DAY})
        self.relaunch_signed_in(access=answer["access_token"], refresh=answer["refresh_token"])

        # The chip, the expired banner and the automatic paywall, which says where it came from.
        self.wait_text("[data-chip]", "订阅已过期")
        wait_for(lambda: self.text("[data-paywall=expired] h2") == "会员已到期", message="the paywall")
        self.assertEqual(self.text("[data-banner=expired] p"), "会员已到期，连接已暂停")
        self.assertIn("续费后立即恢复，节点和配置都不用重装。", self.text("[data-banner=expired]"))
        self.assertEqual(self.text("[data-paywall-subtitle]"), "开通会员立即恢复 · 全部线路不限流量")
        self.assertIsNone(self.text("[data-action=paywall-connect-anyway]"))
        wait_for(lambda: len(self.texts("[data-plan]")) == 2, message="the paid plans")
        self.assertEqual(self.texts("[data-plan]"), ["演示月付 · ¥25约 ¥0.8/天", "演示年付 · ¥240约 ¥0.7/天"])
        self.assertEqual(self.events(), [("paywall_shown", "expired", "app_open")])
        self.assert_the_control_plane_hears("paywall_shown stage=expired source=app_open")
        self.save_picture("paywall-zh.png")

        # Buying opens the purchase page in the browser, signed in with the access token only.
        self.driver.click("[data-action=paywall-buy]")
        [opened] = wait_for(recorded, message="the purchase page in the browser")
        self.assertTrue(opened.startswith(site.base + "/dashboard/buy?src=paywall#sso="), opened)
        self.assertEqual(hand_over(opened)["a"], answer["access_token"])
        self.assertEqual(hand_over(opened)["r"], "")
        self.assertEqual(hand_over(opened)["e"], email)
        self.assertNotIn(answer["refresh_token"], opened)
        self.assertIsNone(self.text("[data-paywall]"))
        self.assertEqual(self.events()[-1], ("paywall_buy", "expired", "app_open"))
        self.assertTrue(self.text("[data-notice=buy-hint]").startswith("已在浏览器打开购买页"))

        # Within 24 hours neither a restart nor a return to the window opens it again.
        self.relaunch()
        self.wait_text("[data-chip]", "订阅已过期")
        self.wait_refreshed()
        self.focus_window()
        self.wait_refreshed(after=1)  # the automatic paywall would be decided in the same turn as this flush
        self.assertIsNone(self.text("[data-paywall]"))
        self.assertEqual(self.events(), [])
        stored = self.driver.execute(
            "return Object.keys(localStorage).filter((k) => k.startsWith('orlanet.paywall.auto.'));")
        self.assertEqual(len(stored), 1)
        self.assertTrue(stored[0].endswith(".expired"), stored)

    def test_connecting_an_expired_account_asks_first_and_connects_anyway_on_request(self):
        email = "tap@orlanet.test"
        answer = self.register_by_commands(email)
        self.demo_control("/demo/account", {"email": email, "expire_at": int(time.time()) - DAY})
        self.relaunch_signed_in(access=answer["access_token"], refresh=answer["refresh_token"])
        wait_for(lambda: self.text("[data-paywall=expired]"), message="the automatic paywall")
        # Escape dismisses it.
        self.driver.execute(
            "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
        wait_for(lambda: self.text("[data-paywall]") is None, message="the paywall to close")
        self.assertEqual(self.events()[-1], ("paywall_dismiss", "expired", "app_open"))

        # The power button asks the paywall first; a click beside the sheet dismisses it.
        self.driver.click("button[data-power]")
        wait_for(lambda: self.text("[data-action=paywall-connect-anyway]") == "仍然连接", message="the paywall from the tap")
        self.assertEqual(self.events()[-1], ("paywall_shown", "expired", "connect_tap"))
        self.assertEqual(self.commands("cmd_connect_smart"), [])
        self.driver.execute(
            "const o = document.querySelector('[data-paywall]');"
            "o.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));")
        wait_for(lambda: self.text("[data-paywall]") is None, message="the paywall to close")
        self.assertEqual(self.events()[-1], ("paywall_dismiss", "expired", "connect_tap"))
        self.assertEqual(self.text("[data-status]"), "未连接")

        # Connecting anyway goes past the check.
        self.driver.click("button[data-power]")
        wait_for(lambda: self.text("[data-action=paywall-connect-anyway]"), message="the paywall again")
        self.driver.click("[data-action=paywall-connect-anyway]")
        self.assertEqual(self.events()[-1], ("paywall_connect_anyway", "expired", "connect_tap"))
        wait_for(lambda: len(self.commands("cmd_connect_smart")) == 1, message="the connect")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)

    def assert_the_control_plane_hears(self, event):
        wait_for(lambda: self.demo._find(r"telemetry event: " + event + "$"), message=f"the event {event}")


class SessionStateTests(AccountTestCase):
    def test_a_control_plane_that_is_down_leaves_the_last_record_with_a_note(self):
        self.sign_in_by_commands("down@orlanet.test")
        self.wait_text("[data-chip]", "账户正常")
        self.wait_refreshed()
        self.demo.stop()
        before = len(self.commands("cmd_fetch_user"))
        self.focus_window()
        self.wait_text("[data-notice=stale]", "账号状态暂时无法刷新（服务器不可达），显示的是上次的数据")
        self.assertGreater(len(self.commands("cmd_fetch_user")), before)
        self.assertEqual(self.commands("cmd_refresh"), [])
        self.assertEqual(self.text("[data-chip]"), "账户正常")
        self.assertEqual(self.text("header [data-email]"), "down@orlanet.test")
        self.assertIsNone(self.text("[data-banner]"))

    def test_a_refused_renewal_ends_the_session(self):
        answer = self.register_by_commands("refused@orlanet.test")
        self.assertTrue(answer["access_token"])
        self.relaunch_signed_in(access="no-such-access-token", refresh="no-such-refresh-token")
        wait_for(lambda: self.driver.execute("return location.pathname") == "/login", message="the sign-in page")
        self.wait_text("[data-note=session-expired]", "登录已过期，请重新登录")
        self.assertEqual(len(self.commands("cmd_refresh")), 1)

    def test_an_evicted_device_learns_the_plans_device_limit(self):
        email = "evicted@orlanet.test"
        answer = self.register_by_commands(email)
        self.relaunch_signed_in(access=answer["access_token"], refresh=answer["refresh_token"])
        wait_for(lambda: self.text("header [data-email]") == email, message="the user record")
        tokens = {"apiBase": self.demo.base, "accessToken": answer["access_token"]}
        [device] = self.invoke_ok("cmd_list_devices", tokens)["items"]
        self.assertIsNone(self.invoke_ok("cmd_kick_device", dict(tokens, deviceId=device["device_id"])))
        self.focus_window()
        wait_for(lambda: self.driver.execute("return location.pathname") == "/login", message="the sign-in page")
        notice = wait_for(lambda: self.text("[data-note=session-expired]"), message="the eviction notice")
        self.assertIn("最多 3 台", notice)


ANNOUNCEMENTS = [
    {"id": 100 + i, "level": "important", "title": f"维护通知 {i}", "content": f"第 {i} 条\n第二行",
     "created_at": "2026-03-05T09:07:00Z"} for i in range(10)
] + [
    {"id": 7, "level": "normal", "title": "新线路", "content": "<b>粗体</b><img src=x onerror=\"document.title='x'\">",
     "created_at": "2026-03-04T10:00:00Z"},
    {"id": 8, "level": "normal", "title": "活动", "content": "送天数", "created_at": "2026-03-03T10:00:00Z"},
    {"id": 9, "level": "urgent", "title": "不显示", "content": "", "created_at": "2026-03-03T10:00:00Z"},
]


class AnnouncementTests(AccountTestCase):
    def badge(self):
        return self.driver.execute(
            "const b = document.querySelector('[data-action=announcements] [data-badge]');"
            "return b && [b.textContent, b.dataset.badge, getComputedStyle(b).backgroundColor];")

    def test_the_bell_counts_lists_and_remembers_what_was_read(self):
        self.demo_control("/demo/announcements", {"items": ANNOUNCEMENTS})
        self.sign_in_by_commands("news@orlanet.test")
        badge = wait_for(self.badge, message="the badge")
        self.assertEqual(badge[:2], ["9+", "rose"])
        self.assertEqual(badge[2], "rgb(244, 63, 94)")
        self.assertEqual(self.driver.execute("return document.querySelector('[data-action=announcements]').title"),
                         "12 条未读公告")

        self.driver.click("[data-action=announcements]")
        wait_for(lambda: self.text("[aria-label=公告列表]"), message="the announcement panel")
        levels = self.driver.execute(
            "return [...document.querySelectorAll('[data-announcement]')].map((e) => e.dataset.level);")
        self.assertEqual(levels, ["important"] * 10 + ["normal"] * 2)
        # Markup in the content is shown as text, never run or drawn.
        content = self.driver.execute(
            "const e = document.querySelector('[data-announcement=\"7\"] [data-announcement-content]');"
            "return [e.textContent, e.children.length, document.title];")
        self.assertEqual(content, [ANNOUNCEMENTS[10]["content"], 0, "OrlaNet"])
        self.assertEqual(self.driver.execute(
            "return document.querySelector('[data-announcement=\"100\"] [data-announcement-content]').innerText;"),
            "第 0 条\n第二行")
        self.save_picture("announcements-zh.png")

        self.driver.click("[data-action=mark-all-read]")
        wait_for(lambda: self.text("[data-action=mark-all-read]") is None, message="all marked read")
        self.assertEqual(json.loads(self.driver.execute("return localStorage.getItem('orlanet.announce.read')")),
                         [7, 8])
        self.assertEqual(self.badge()[0], "9+")  # ten important ones still count

        # A new start remembers what was read.
        self.relaunch()
        wait_for(self.badge, message="the badge after a restart")
        self.driver.click("[data-action=announcements]")
        wait_for(lambda: self.driver.execute(
            "return [...document.querySelectorAll('[data-level=normal]')].map((e) => e.dataset.read);") ==
            ["true", "true"], message="the read announcements")
        self.assertIsNone(self.text("[data-action=mark-all-read]"))
        self.assertEqual(self.driver.execute("return document.querySelector('[data-action=announcements]').title"),
                         "10 条未读公告")


class Download:
    """A local web server that sends `size` bytes slowly enough to span several of the core's readings, and a
    client that fetches them through the core's proxy port."""

    def __init__(self, size=48 * 1024 * 1024, seconds=8.0):
        chunk = b"\0" * (256 * 1024)
        pieces = size // len(chunk)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(pieces * len(chunk)))
                self.end_headers()
                for _ in range(pieces):
                    self.wfile.write(chunk)
                    time.sleep(seconds / pieces)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/big"
        self.received = 0
        self.thread = None

    def start(self, proxy_port):
        proxy = f"http://127.0.0.1:{proxy_port}"
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": proxy}))

        def fetch():
            with opener.open(self.url, timeout=60) as r:
                while block := r.read(65536):
                    self.received += len(block)

        self.thread = threading.Thread(target=fetch, daemon=True)
        self.thread.start()

    def close(self):
        if self.thread:
            self.thread.join(timeout=60)
        self.server.shutdown()
        self.server.server_close()


class PanelTests(AccountTestCase):
    # The loopback site's certificate comes from the test build's own authority.
    capabilities = {"acceptInsecureCerts": True}

    def reading(self, name):
        return self.text(f"[data-reading={name}] [data-value]")

    def gauge(self):
        return self.driver.execute(
            "return [document.querySelector('[data-gauge-value]').textContent,"
            "  Number(document.querySelector('[data-gauge-arc]').getAttribute('stroke-dashoffset'))];")

    def test_the_gauge_follows_the_cores_traffic_and_the_bars_the_days_left(self):
        self.sign_in_by_commands("speed@orlanet.test")
        self.wait_text("[data-chip]", "账户正常")
        # The demo's plan runs 30 days with 20 GB of 200 GB used.
        self.assertEqual(self.text("[data-days-left]"), "剩 30 天")
        self.assertEqual(self.driver.execute("return document.querySelector('[data-bars]').dataset.bars"), "4")
        self.assertEqual(len(self.driver.execute("return [...document.querySelectorAll('.bat-cell.lit')]")), 4)
        self.assertRegex(self.text("[data-subscription-line]"), r"^到期 .+ · 已用 20\.00 GB / 200\.00 GB$")
        self.assertEqual(self.reading("used"), "20.00 GB")
        self.assertEqual([self.reading(n) for n in ("down", "peak", "connected")], ["0", "0", "00:00:00"])
        self.assertEqual(self.gauge(), ["0", 235.6])
        # The power picture is the copy made for its 168 px, not the 512 px master.
        picture = ("const i = document.querySelector('button[data-power] img');"
                   "return [i.currentSrc.replace(location.origin, ''), i.naturalWidth];")
        wait_for(lambda: self.driver.execute(picture) == ["/connect-off-168.webp", 168], message="the unlit picture")

        self.driver.click("button[data-power]")
        self.wait_text("[data-status]", "已连接", timeout=CONNECT_TIMEOUT)
        wait_for(lambda: self.driver.execute(picture) == ["/connect-on-168.webp", 168], message="the lit picture")
        download = Download()
        self.addCleanup(download.close)
        download.start(self.invoke_ok("cmd_current_port", {}))
        moved = wait_for(lambda: (lambda g: g if float(self.reading("down")) >= 1 and g[1] < 235.6 else None)(
            self.gauge()), timeout=30, message="the gauge to move")
        self.assertGreaterEqual(int(moved[0]), 1)
        # Both readings of one moment: the rate may rise between two separate reads.
        peak, down = self.driver.execute(
            "return ['peak', 'down'].map((n) => document.querySelector(`[data-reading=${n}] [data-value]`)"
            "  .textContent.trim());")
        self.assertGreaterEqual(float(peak), float(down))
        self.assertRegex(self.reading("connected"), r"^00:00:\d\d$")
        self.save_picture("home-panels-zh.png")
        download.thread.join(timeout=60)
        self.assertEqual(download.received, 48 * 1024 * 1024)
        # The readings fall back once the download is over; the peak stays.
        wait_for(lambda: self.reading("down") == "0.0", message="the rate to fall")
        self.assertGreaterEqual(float(self.reading("peak")), 1)

        self.driver.click("[data-action=toggle]")
        self.wait_text("[data-status]", "未连接", timeout=CONNECT_TIMEOUT)
        self.assertEqual([self.reading(n) for n in ("down", "peak", "connected")], ["0", "0", "00:00:00"])
        self.assertEqual(self.gauge(), ["0", 235.6])

    def test_site_pages_open_signed_in_in_their_frame_and_the_privacy_report_shows_the_account(self):
        site = HttpsSite()
        self.addCleanup(site.close)
        self.set_test_settings(ORLA_SITE_BASE=site.base)
        recorded = install_recording_browser(self.env, self.home)
        self.sign_in_by_commands("site@orlanet.test")
        access = self.store("accessToken")
        refresh = self.store("refreshToken")

        for entry, path, title in (("redeem", "/dashboard/redeem", "兑换卡密"), ("invite", "/dashboard#invite", "邀请好友"),
                                   ("agent", "/dashboard/agent", "代理推广"), ("nav", "/nav", "网站导航")):
            with self.subTest(entry=entry):
                self.driver.click(f"[data-nav={entry}]")
                frame = wait_for(lambda: self.driver.execute(
                    "const f = document.querySelector('[data-site-frame] iframe'); return f && f.src;"),
                    message="the site frame")
                self.assertTrue(frame.startswith(site.base + path + "#sso="), frame)
                self.assertEqual(hand_over(frame)["a"], access)
                self.assertEqual(self.text("[data-site-frame] h2"), title)
                # The site receives the page, never the hand-over (it stays in the fragment).
                wait_for(lambda: path.split("#")[0] in site.paths, message=f"the site to serve {path}")
                if entry == "redeem":
                    self.save_picture("site-frame-zh.png")
                    self.driver.click("[data-action=site-open-browser]")
                    [opened] = wait_for(recorded, message="the page in the browser")
                    self.assertTrue(opened.startswith(site.base + path + "#sso="), opened)
                    self.assertTrue(self.text("[data-site-frame] h2"), "the frame stays open")
                self.driver.click("[data-action=site-close]")
                wait_for(lambda: self.text("[data-site-frame]") is None, message="the frame to close")
        self.assertFalse(any(refresh in p for p in site.paths + recorded()))

        # The privacy report, from the stored record.
        self.driver.click("[data-nav=privacy]")
        wait_for(lambda: self.text("[data-privacy-figure]"), message="the privacy report")
        self.assertEqual(self.text("[data-privacy-figure]"), "20.0 GB")
        self.assertEqual(self.text("[data-privacy-days]"), "1天")
        self.assertIn("零日志", self.text("[data-privacy]"))
        self.save_picture("privacy-zh.png")
        self.driver.click("[role=dialog] [data-action=close]")
        wait_for(lambda: self.text("[data-privacy]") is None, message="the report to close")


if __name__ == "__main__":
    unittest.main()
