"""The interface's later pages in the real window: the look (the power-button pictures, the busy ring),
English everywhere, the network check-up against loopback sites and the stand-in
core, the update banner against loopback HTTPS mirrors, and the account settings against the demo control
plane."""

import http.server
import json
import os
import re
import shutil
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from orla_e2e import (SOURCE_DIR, STEP_TIMEOUT, CheckupPage, DemoControlPlane, HttpsSite, WebDriverError,
                      connecting_env,
                      free_port, install_recording_browser, process_alive, totp, wait_for, x11_window_info)
from test_ui import CJK, SCREENSHOT_DIR, InterfaceTestCase, press_close_until

SIGN_UPDATE = os.environ.get("ORLA_SIGN_UPDATE", "")


class LoopbackSite:
    """A small HTTP(S) server on 127.0.0.1 whose answers a test scripts per path; it records what it was asked."""

    def __init__(self, tls=False):
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self):
                path = self.path.split("?", 1)[0]
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with site.lock:
                    site.requests.append((self.command, path, dict(self.headers), body))
                    route = site.routes.get(path)
                if route is None:
                    route = {"status": 404, "body": b'{"error":{"message":"not found"}}'}
                status, payload = route.get("status", 200), route.get("body", b"")
                if isinstance(payload, (dict, list)):
                    payload = json.dumps(payload).encode()
                elif isinstance(payload, str):
                    payload = payload.encode()
                self.send_response(status)
                self.send_header("Content-Type", route.get("type", "application/json"))
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if self.command == "HEAD" or status in (204, 304):
                    return
                step = route.get("chunk") or len(payload) or 1
                for start in range(0, len(payload), step):
                    self.wfile.write(payload[start:start + step])
                    self.wfile.flush()
                    if route.get("pause") and start + step < len(payload):
                        time.sleep(route["pause"])

            do_GET = do_POST = do_HEAD = do_DELETE = _answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(HttpsSite.CERTIFICATE, HttpsSite.CERTIFICATE.replace(".pem", ".key"))
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                     do_handshake_on_connect=False)  # see HttpsSite
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"{'https' if tls else 'http'}://127.0.0.1:{self.server.server_address[1]}"
        self.port = self.server.server_address[1]

    def on(self, path, **route):
        with self.lock:
            self.routes[path] = route

    def hits(self, path):
        with self.lock:
            return sum(1 for _, p, _, _ in self.requests if p == path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def add_program_settings(env, home, values):
    """Adds build settings to move in the program under test (ORLA_TEST_SETTINGS), keeping those set already."""
    path = env.get("ORLA_TEST_SETTINGS") or os.path.join(home, "settings.json")
    settings = {}
    if os.path.exists(path):
        with open(path) as f:
            settings = json.load(f)
    settings.update(values)
    with open(path, "w") as f:
        json.dump(settings, f)
    env["ORLA_TEST_SETTINGS"] = path
    return env


def probe_routes(site):
    """The check-up's five sites and the exit's trace page, all on `site`."""
    for path in ("/generate_204", "/yt/generate_204"):
        site.on(path, status=204)
    site.on("/cdn-cgi/trace", body="fl=1\nip=203.0.113.5\nloc=JP\n", type="text/plain")
    for path in ("/claude/favicon.ico", "/gemini/favicon.ico"):
        site.on(path, body=b"\x00\x00\x01\x00", type="image/x-icon")
    return {
        "ORLA_CHECKUP_GOOGLE_URL": site.base + "/generate_204",
        "ORLA_CHECKUP_YOUTUBE_URL": site.base + "/yt/generate_204",
        "ORLA_CHECKUP_CHATGPT_URL": site.base + "/cdn-cgi/trace",
        "ORLA_CHECKUP_CLAUDE_URL": site.base + "/claude/favicon.ico",
        "ORLA_CHECKUP_GEMINI_URL": site.base + "/gemini/favicon.ico",
    }


def control_plane_routes(site):
    """Enough of a control plane for the pages that read the account: plans, the user, devices, the config."""
    site.on("/api/v1/plans", body={"items": []})
    site.on("/api/v1/user/me", body={"id": 7, "uuid": "u-7", "email": "someone@example.test", "status": "active",
                                     "plan_name": "Monthly", "expire_at": "2099-01-01T00:00:00Z",
                                     "twofa_enabled": False})
    site.on("/api/v1/user/me/devices", body={"items": [
        {"device_id": "d-1", "device_name": "Work laptop", "platform": "linux", "is_active": True,
         "last_seen_ip": "203.0.113.9", "last_seen_at": "2026-01-01T00:00:00Z"}]})
    site.on("/api/v1/client/config", body={})


class PagesTestCase(InterfaceTestCase):
    """Helpers for tests that walk the pages: page settings, the session's base, clicks by visible text."""

    def page_settings(self, values):
        """Moves interface build settings for this program's page (a test build's seam, kept across restarts)."""
        self.driver.execute(
            "const now = JSON.parse(localStorage.getItem('orlanet.test.settings') || '{}');"
            "localStorage.setItem('orlanet.test.settings', JSON.stringify(Object.assign(now, arguments[0])));",
            values)

    def use_control_plane(self, base):
        self.run_async("t.session.get().setApiBase(args[0]);", base)

    def button(self, text):
        """The button whose visible text is `text` (waits for it)."""
        xpath = f"//button[normalize-space()={json.dumps(text, ensure_ascii=False)}]"
        return wait_for(lambda: self.driver.find_xpath(xpath), message=f"the button {text!r}")

    def click_button(self, text):
        self.driver.click_element(self.button(text))


class LookTests(PagesTestCase):
    shared_window = True

    def test_the_power_button_pictures_are_512_px_and_round_with_compact_copies_at_the_shown_size(self):
        self.page()
        pictures = self.run_async(
            "const out = {};"
            "for (const [name, file] of args[0]) {"
            "  const r = await fetch('/' + file); const img = new Image();"
            "  img.src = '/' + file; await img.decode();"
            "  const s = img.naturalWidth / 512;"
            "  const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;"
            "  const g = c.getContext('2d'); g.drawImage(img, 0, 0);"
            "  const at = (x, y) => Array.from(g.getImageData(Math.round(x * s), Math.round(y * s), 1, 1).data);"
            "  out[file] = {name, type: r.headers.get('content-type'), bytes: (await r.arrayBuffer()).byteLength,"
            "    w: img.naturalWidth, h: img.naturalHeight, corner: at(4, 4), centre: at(256, 380), pill: at(256, 29)};"
            "}"
            "return out;",
            [[name, f"{name}{suffix}"] for name in ("connect-on", "connect-off")
             for suffix in (".png", "-168.webp", "-336.webp")])["ok"]
        sizes = {".png": ("image/png", 512), "-168.webp": ("image/webp", 168), "-336.webp": ("image/webp", 336)}
        for file, p in pictures.items():
            with self.subTest(picture=file):
                kind, size = next(v for k, v in sizes.items() if file.endswith(k))
                self.assertEqual((p["type"], p["w"], p["h"]), (kind, size, size))
                if kind == "image/webp":
                    self.assertLess(p["bytes"], 16 * 1024)
                self.assertEqual(p["corner"][3], 0, "transparent outside the round button")
                self.assertEqual(p["centre"][3], 255)
                # Lit: a green centre and pill; unlit: a dark centre.
                if p["name"] == "connect-on":
                    r, g, b, _ = p["centre"]
                    self.assertTrue(g > 120 and g > r + 40 and g > b, p)
                    r, g, b, _ = p["pill"]
                    self.assertTrue(g > 150 and g > r, p)
                else:
                    self.assertLess(max(p["centre"][:3]), 60, p)

    def test_the_busy_ring_spins_over_a_dimmed_picture(self):
        self.page()
        ring = self.run_async(
            "const box = document.createElement('div');"
            "box.dataset.ring = ''; box.style.cssText = 'position:relative;width:168px;height:168px';"
            "box.innerHTML = '<img class=\"opacity-55\" src=\"/connect-off.png\"><span class=\"connect-glow\"></span>';"
            "document.body.appendChild(box);"
            "const glow = box.querySelector('.connect-glow'); const s = getComputedStyle(glow);"
            "const rect = glow.getBoundingClientRect();"
            "const seen = {name: s.animationName, duration: s.animationDuration, count: s.animationIterationCount,"
            "  timing: s.animationTimingFunction, events: s.pointerEvents, width: rect.width, height: rect.height,"
            "  picture: getComputedStyle(box.querySelector('img')).opacity};"
            "return seen;")["ok"]
        angle = ("return getComputedStyle(document.querySelector('[data-ring] .connect-glow'))"
                 ".getPropertyValue('--connect-glow-deg').trim();")
        first = self.driver.execute(angle)
        self.assertEqual((ring["name"], ring["duration"], ring["count"], ring["timing"]),
                         ("connect-glow-spin", "1.1s", "infinite", "linear"))
        self.assertEqual(ring["events"], "none")
        self.assertEqual((ring["width"], ring["height"]), (152, 152))
        self.assertEqual(ring["picture"], "0.55")
        self.assertRegex(first, r"^-?[\d.]+deg$")
        second = wait_for(lambda: (lambda a: a if a != first else None)(self.driver.execute(angle)),
                          message="the ring's angle to move")
        self.assertRegex(second, r"^-?[\d.]+deg$")
        self.driver.execute("document.querySelector('[data-ring]').remove();")


def no_chinese_script():
    """JS: the visible texts, placeholders and accessible names that hold Chinese, except the language button."""
    return (
        "const found = []; const re = new RegExp(arguments[0]);"
        "const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);"
        "for (let n = walker.nextNode(); n; n = walker.nextNode()) {"
        "  const text = n.textContent.trim();"
        "  if (text && text !== '中文' && re.test(text)) found.push(text);"
        "}"
        "for (const e of document.querySelectorAll('[placeholder],[aria-label],[title],[alt]'))"
        "  for (const a of ['placeholder', 'aria-label', 'title', 'alt']) {"
        "    const v = e.getAttribute(a); if (v && re.test(v)) found.push(a + '=' + v);"
        "  }"
        "return found;")


# JS: the lines of the open dialog as they read, trimmed, empty ones left out.
DIALOG_LINES = (
    "const d = document.querySelector('[role=dialog]');"
    "return d && d.innerText.split('\\n').map((l) => l.trim()).filter((l) => l);")


class EnglishTests(PagesTestCase):
    def setUp(self):
        self.site = LoopbackSite()
        self.addCleanup(self.site.close)
        control_plane_routes(self.site)
        super().setUp()
        self.driver.execute("localStorage.setItem('orlanet.lang', 'en')")
        self.page_settings(probe_routes(self.site))
        self.use_control_plane(self.site.base)

    def chinese_left(self):
        return self.driver.execute(no_chinese_script(), CJK)

    def footer(self, link, whole_line):
        """The link to `link` as it reads, with the rest of its line when `whole_line`."""
        return wait_for(lambda: self.driver.execute(
            "const a = document.querySelector(`a[href='${arguments[0]}']`);"
            "return a && (arguments[1] ? a.parentElement : a).textContent;", link, whole_line),
            message=f"the link to {link}")

    def test_composed_texts_read_as_english(self):
        self.relaunch()
        for path, link, whole_line, expected in (("/login", "/register", False, "No account? Sign up"),
                                                 ("/register", "/login", True, "Already have an account? Sign in"),
                                                 ("/forgot", "/login", True, "Remembered it? Back to sign in")):
            with self.subTest(page=path):
                self.open(path)
                self.assertEqual(self.footer(link, whole_line), expected)

        # A day served reads in the singular.
        created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 86400 - 3600))
        self.site.on("/api/v1/user/me", body={"id": 7, "uuid": "u-7", "email": "someone@example.test",
                                              "status": "active", "plan_name": "Monthly", "created_at": created,
                                              "expire_at": "2099-01-01T00:00:00Z", "twofa_enabled": False})
        self.relaunch_signed_in()
        self.assertEqual(self.page(), ["/", "home"])
        wait_for(lambda: self.run_async("return t.session.get().user && t.session.get().user.created_at;")["ok"],
                 message="the account record")
        self.driver.click("[data-nav=privacy]")
        self.assertEqual(wait_for(lambda: self.text("[data-privacy-days]"), message="the privacy report"), "1 day")
        self.driver.click("[role=dialog] [data-action=close]")

        # The close question, piece by piece.
        press_close_until(lambda: self.driver.execute("return !!document.querySelector('[role=dialog]')"),
                          "the close question")
        self.assertEqual(self.driver.execute(DIALOG_LINES), [
            "Close OrlaNet?",
            "You can keep it running in the background (the VPN stays connected and it waits in the tray, ready "
            "to come back), or quit completely.",
            "📥 Run in the background (recommended)",
            "Hide to the tray and keep the VPN connected. Left-click the tray icon or use its menu to bring it back "
            "or quit.",
            "❌ Quit",
            "Closes completely and disconnects the VPN. You'll need to connect again next time.",
            "Remember my choice and don't ask again",
        ])

    def dialog(self, opened_by, what):
        """Clicks `opened_by` (a CSS selector) and waits for its dialog: the dialog's lines as they read."""
        self.driver.click(opened_by)
        return wait_for(lambda: self.driver.execute(DIALOG_LINES), message=f"the {what}")

    def close_dialog(self, button_text):
        self.click_button(button_text)
        wait_for(lambda: not self.driver.execute("return !!document.querySelector('[role=dialog]')"),
                 message="the dialog to close")

    def test_dialogs_read_as_english(self):
        now = time.time()
        stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))
        created = stamp(now - 3 * 86400 - 3600)
        self.site.on("/api/v1/user/me", body={"id": 7, "uuid": "u-7", "email": "someone@example.test",
                                              "status": "active", "plan_name": "Monthly", "plan_id": 2,
                                              "created_at": created, "expire_at": stamp(now - 3600),
                                              "twofa_enabled": False})
        self.site.on("/api/v1/plans", body={"items": [
            {"id": 1, "name": "Free trial", "price_cents": 0, "duration_days": 1, "hard_traffic_cap": False,
             "traffic_limit_gb": 0},
            {"id": 2, "name": "Monthly", "price_cents": 2990, "duration_days": 30, "hard_traffic_cap": False,
             "traffic_limit_gb": 0},
            {"id": 3, "name": "Yearly", "price_cents": 24000, "duration_days": 365, "hard_traffic_cap": True,
             "traffic_limit_gb": 100}]})
        self.site.on("/api/v1/announcements/active", body={"items": [
            {"id": 1, "level": "important", "title": "Maintenance", "content": "Tonight, 01:00 to 02:00.",
             "created_at": stamp(now - 2 * 3600)},
            {"id": 2, "level": "normal", "title": "New servers", "content": "Two more in Tokyo.",
             "created_at": stamp(now - 90 * 60)}]})
        nodes = [{"type": "socks", "tag": tag, "server": "127.0.0.1", "server_port": free_port(), "version": "5"}
                 for tag in ("🇭🇰 香港 01", "🇯🇵 东京 02")]
        self.site.on("/sub/u-7", body={"outbounds": [
            {"type": "selector", "tag": "select", "outbounds": ["auto", "🇭🇰 香港 01", "🇯🇵 东京 02"]},
            {"type": "urltest", "tag": "auto", "outbounds": ["🇭🇰 香港 01", "🇯🇵 东京 02"]},
            *nodes, {"type": "direct", "tag": "direct"}], "route": {"final": "select"}})
        self.relaunch_signed_in()
        self.assertEqual(self.page(), ["/", "home"])
        # The paywall comes by itself for an account whose membership ended.
        wait_for(lambda: self.driver.execute("return document.querySelectorAll('[data-plan]').length") == 2,
                 message="the paywall's plans")
        self.assert_lines(self.driver.execute(DIALOG_LINES), [
            "Membership expired",
            "Go Premium to restore now · unlimited data on every server",
            "Monthly · ¥29.90",
            "≈ ¥1.0/day",
            "Yearly · 100 GB cap · ¥240",
            "≈ ¥0.7/day",
            "Subscribe now",
            "Maybe later",
        ])
        self.save_picture("paywall-en.png")
        self.driver.click("[data-action=paywall-later]")

        served_since = self.driver.execute("return new Date(arguments[0]).toLocaleDateString();", created)
        self.assert_lines(self.dialog("[data-nav=privacy]", "privacy report"), [
            "Privacy report",
            "Close ✕",
            "YOUR TRAFFIC IS ENCRYPTED",
            "0 B",
            "3 days",
            "PROTECTED",
            "WORKING FOR YOU NOW",
            "Traffic encrypted end to end",
            "All data travels through an encrypted tunnel; your ISP and public Wi-Fi can't see what's inside",
            "Real IP hidden",
            "Websites see the server's exit address, not your real location",
            "Ad and tracker blocking",
            "Known ad, malware and tracking domains are blocked at the connection level and never reach your "
            "computer",
            "Zero logs",
            "We don't log the sites you visit, your DNS queries or destinations; only the total traffic needed for "
            "billing is counted",
            "Domestic sites connect directly",
            "Domestic sites connect directly, so they don't use your data or slow down",
            f"Protecting you since {served_since}",
        ])
        self.driver.click("[role=dialog] button[data-action=close]")

        time_line = re.compile(r"^\d{2}/\d{2} \d{2}:\d{2}$")
        self.assertEqual(self.driver.execute("return document.querySelector('[data-action=announcements]').title"),
                         "2 unread")
        self.assert_lines(self.dialog("[data-action=announcements]", "announcements"), [
            "Announcements", "Mark all as read",
            "Important", "Maintenance", "Tonight, 01:00 to 02:00.", time_line,
            "New servers", "Two more in Tokyo.", time_line, "Got it",
        ])
        self.save_picture("announcements-en.png")
        self.driver.click("[data-action=announcements]")

        self.click_button("FAQ")
        self.assert_lines(wait_for(lambda: self.driver.execute(DIALOG_LINES), message="the FAQ"), [
            "FAQ",
            "Close ✕",
            "Connected, but the browser still can't reach foreign sites?",
            "Chrome / Edge read the system proxy only when they start. If the browser was already open before you "
            "connected, it still goes direct — close every browser window, then open it again.",
            "ChatGPT desktop / Telegram / games / other apps can't connect?",
            "Turn on \"Enhanced mode (TUN)\" under Connection mode below — then programs that ignore the system "
            "proxy, such as the ChatGPT desktop app, Telegram and games, also go through the VPN, with no port to "
            "enter by hand. This is the first thing to try when such apps can't connect. (Needs administrator "
            "rights)",
            "How do I use the local proxy port?",
            "Once connected, \"127.0.0.1:port\" is shown. Enter that address in an app's proxy settings (type "
            "SOCKS5 or HTTP) to send that app through the VPN. If that's too much trouble, just turn on \"Enhanced "
            "mode\" and it's all automatic.",
            "Seeing \"This server failed the connection test\"?",
            "First check whether web pages open — if they do, nothing needs doing (the test site is sometimes "
            "slow). If they don't, pick another server under Choose server — \"Stability first\" is the steadiest "
            "— or press Test again.",
            "How do the servers differ?",
            # The line names' markers are the service's own, shown as they come in either language.
            "Not sure? Choose \"Smart pick\" and the fastest server is chosen for you. \"Streaming & Gaming\" has "
            "high bandwidth and low latency, best for video and games; \"Stability first\" is the steadiest, stays "
            "up for hours and is the one to use when connections are being interfered with. Servers in the manual "
            "list marked \"· 加速\" or \"· 稳定\" belong to these two groups.",
            "What is enhanced mode? Should I turn it on?",
            "It decides which programs go through the VPN. When it's off, only programs that read the system proxy, "
            "such as browsers, do; when it's on, Telegram, games and download tools go too. You don't need it for "
            "ordinary browsing — turn it on when such apps can't connect. Needs administrator rights and "
            "occasionally conflicts with other VPN software; turn it off if it does. Don't confuse it with Global "
            "mode — Global mode decides whether domestic sites also go through the proxy. The two switches are "
            "independent.",
        ])
        self.close_dialog("Close ✕")

        self.assert_lines(self.dialog("[data-scene=ai]", "AI routing"), [
            "AI routing",
            "Services like ChatGPT and Claude check data-center IPs closely: traffic over an ordinary server is "
            "often flagged as risky, and the account asked to verify or even banned.",
            "We route these domains through a residential IP exit separately — nothing to switch by hand. It works "
            "this way out of the box, on every plan.",
            "Got it",
        ])
        self.close_dialog("Got it")

        # The check-up stops at the ended membership.
        self.driver.click("[data-nav=checkup]")
        wait_for(lambda: self.driver.execute("return !!document.querySelector('[data-conclusion]')"),
                 message="the check-up's conclusion")
        self.click_button("Show details")
        self.assert_lines(self.driver.execute(DIALOG_LINES), [
            "Network check-up", "Close ✕",
            "This device's network", re.compile(r"^\d+ ms$"),
            "Account & plan", "Plan expired",
            "VPN connection", "Exit location", "Website access",
            "Issues found", "Your plan has expired; renew to keep using it.", "Renew", "Check again",
            "Hide details",
            re.compile(r"^This device's network: \d+ ms$"),
            "Account & plan: Plan expired",
            "VPN connection: —",
            "Exit location: —",
            "Website access: —",
            "Copy for support",
        ])
        self.save_picture("checkup-expired-en.png")

    def assert_lines(self, lines, expected):
        """`lines` read as `expected`, line by line; an expected pattern matches the whole line."""
        self.assertEqual(len(lines), len(expected), lines)
        for line, want in zip(lines, expected):
            if isinstance(want, re.Pattern):
                self.assertRegex(line, want)
            else:
                self.assertEqual(line, want)

    def test_no_chinese_is_left_but_data_and_the_language_button(self):
        self.relaunch()
        self.page()
        self.assertEqual(self.driver.execute("return document.documentElement.lang"), "en")
        for path in ("/login", "/register", "/forgot"):
            with self.subTest(page=path):
                self.open(path)
                self.assertEqual(self.chinese_left(), [])

        self.relaunch_signed_in()
        self.assertEqual(self.page(), ["/", "home"])
        self.assertEqual(self.chinese_left(), [])
        self.click_button("Network check-up")
        wait_for(lambda: self.driver.execute("return !!document.querySelector('[data-conclusion]')"),
                 message="the check-up's conclusion")
        self.click_button("Show details")
        self.assertEqual(self.chinese_left(), [])
        self.save_picture("checkup-en.png")
        self.click_button("Close ✕")

        self.assertEqual(self.open("/settings"), ["/settings", "settings"])
        wait_for(lambda: "Loading" not in self.text("[data-section=devices]", trim=False), message="the device list")
        self.assertEqual(self.chinese_left(), [])
        self.assertEqual(self.text("[data-section=language] button[aria-pressed=true]", trim=False), "English")
        self.save_picture("settings-en.png")

        # Back in Chinese: the switch changes every text at once and is kept for later starts.
        self.click_button("中文")
        self.assertEqual(self.driver.execute("return document.documentElement.lang"), "zh-CN")
        self.assertEqual(self.text("h1", trim=False), "账户设置")
        self.assertEqual(self.driver.execute("return localStorage.getItem('orlanet.lang')"), "zh")
        self.save_picture("settings-zh.png")


class CheckupTests(CheckupPage, PagesTestCase):
    def extra_env(self):
        env = connecting_env(self.home)
        return add_program_settings(env, self.home, {"ORLA_EXIT_IP_TRACE_URL": self.site.base + "/cdn-cgi/trace"})

    def setUp(self):
        self.site = LoopbackSite()
        self.addCleanup(self.site.close)
        control_plane_routes(self.site)
        super().setUp()
        self.page_settings(probe_routes(self.site))

    def connect(self):
        """Starts the stand-in core with one line whose server is the loopback site."""
        line = {"type": "vless", "server": "127.0.0.1", "server_port": self.site.port,
                "uuid": "00000000-0000-0000-0000-000000000000"}
        config = {"outbounds": [{"type": "selector", "tag": "select", "outbounds": ["line-a"], "default": "line-a"},
                                dict(line, tag="line-a"), {"type": "direct", "tag": "direct"}],
                  "route": {"final": "select"}}
        answer = self.driver.invoke("cmd_connect", {"args": {"config_json": json.dumps(config), "tun_mode": False}})
        self.assertEqual(answer, {"ok": None})
        self.addCleanup(self.driver.invoke, "cmd_disconnect")

    def test_all_sites_answer_and_the_report_goes_to_the_clipboard(self):
        self.use_control_plane(self.site.base)
        self.reload_signed_in()
        self.connect()
        conclusion = self.open_checkup()
        self.assertTrue(conclusion.startswith("检查完成"), conclusion)
        steps = self.steps()
        self.assertEqual([state for state, _ in steps][2:], ["ok", "ok", "ok"], steps)
        self.assertEqual(steps[0][0], "ok")
        self.assertRegex(steps[0][1], r"^\d+ ms$")
        self.assertEqual(steps[3][1], "JP · 203.0.113.5")
        self.assertEqual(steps[4][1], "5/5 可访问")
        for path in ("/generate_204", "/yt/generate_204", "/claude/favicon.ico", "/gemini/favicon.ico"):
            self.assertGreaterEqual(self.site.hits(path), 1, path)

        self.click_button("查看详情")
        self.save_picture("checkup-zh.png")
        self.click_button("复制给客服")
        self.button("已复制 ✓")
        report = wait_for(lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                                                 text=True, timeout=10).stdout, message="the clipboard's text")
        lines = report.split("\n")
        self.assertEqual(lines[0], "【OrlaNet 网络体检】")
        self.assertEqual(lines[5], "网站访问: 5/5 可访问")
        self.assertIn("站点逐项:", lines)
        self.assertIn("Google: 可访问", lines)
        logs = lines[lines.index("最近日志:") + 1:]
        self.assertTrue(0 < len(logs) <= 15, logs)
        # "已复制 ✓" stands for 2 s, then the button reads as before.
        self.button("复制给客服")

    def test_a_control_plane_out_of_reach_stops_at_the_first_step(self):
        self.use_control_plane(f"http://127.0.0.1:{free_port()}")
        self.reload_signed_in()
        conclusion = self.open_checkup()
        self.assertEqual(conclusion, "发现问题设备联不上网络。请检查网线 / Wi-Fi 后重试。")
        steps = self.steps()
        self.assertEqual([state for state, _ in steps], ["fail", "waiting", "waiting", "waiting", "waiting"])
        detail = steps[0][1]
        self.assertTrue(detail.startswith("无法连接登录服务器"), detail)
        self.assertTrue(len(detail) <= 70 or (len(detail) == 71 and detail.endswith("…")), detail)
        # A click on the backdrop closes the dialog.
        self.driver.execute("document.querySelector('[data-dialog=checkup]').click()")
        wait_for(lambda: not self.driver.execute("return !!document.querySelector('[data-dialog]')"),
                 message="the dialog to close")


def command_line(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().decode(errors="replace").split("\0")


def debian_package(folder, version, filler_bytes):
    """A package "orlanet" at `version` made with dpkg-deb, with that many bytes of data that does not compress."""
    root = tempfile.mkdtemp(dir=folder)
    os.makedirs(os.path.join(root, "DEBIAN"))
    docs = os.path.join(root, "usr", "share", "doc", "orlanet")
    os.makedirs(docs)
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: orlanet\nVersion: {version}\nArchitecture: all\n"
                "Maintainer: Tests <tests@example.invalid>\nDescription: update package of the tests\n")
    with open(os.path.join(docs, "filler"), "wb") as f:
        f.write(os.urandom(filler_bytes))
    package = root + ".deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, package], check=True,
                   capture_output=True, timeout=60)
    with open(package, "rb") as f:
        return package, f.read()


NEXT_VERSION = "0.5.27"  # one patch level above the test build's
PACKAGE = f"OrlaNet_{NEXT_VERSION}_amd64.deb"


class UpdateBannerTests(PagesTestCase):
    """The signed-out banner against two loopback HTTPS mirrors: A is the updater's endpoint, B the mirror the
    page passes to the backup route. Packages are signed with a key made for this test."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orla-update-")
        self.addCleanup(shutil.rmtree, self.work, True)
        good_path, self.good = debian_package(self.work, NEXT_VERSION, 640 * 1024)
        signed = json.loads(subprocess.run([SIGN_UPDATE, good_path], check=True, capture_output=True,
                                           text=True, timeout=30).stdout)
        self.public_key, self.signature = signed["public_key"], signed["signature"]

        self.a, self.b = LoopbackSite(tls=True), LoopbackSite(tls=True)
        self.addCleanup(self.a.close)
        self.addCleanup(self.b.close)
        self.serve_manifest(self.a, NEXT_VERSION)
        # The package trickles in, so that the bar has something to show.
        self.a.on(f"/download/{PACKAGE}", body=self.good, type="application/octet-stream", chunk=64 * 1024,
                  pause=0.25)
        self.serve_manifest(self.b, NEXT_VERSION)
        self.b.on(f"/download/{PACKAGE}", body=self.good, type="application/octet-stream")

        # The stand-in installer records its call and the package, then waits for the test's go-ahead.
        self.installer = os.path.join(self.work, "installer.sh")
        with open(self.installer, "w") as f:
            f.write(f'#!/bin/sh\ncp "$1" "{self.work}/installed.deb"\n'
                    f'echo "$@" >> "{self.work}/calls"\n'
                    f'i=0; while [ ! -e "{self.work}/go" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n')
        os.chmod(self.installer, 0o700)
        super().setUp()

    def extra_env(self):
        return add_program_settings({"GSETTINGS_BACKEND": "memory"}, self.work, {
            "ORLA_UPDATE_MIRRORS": self.a.base,
            "ORLA_UPDATE_PUBKEY": self.public_key,
            "ORLA_UPDATE_INSTALLER": self.installer,
            "ORLA_TEST_UPDATE_ROOTS": HttpsSite.ROOT_CERTIFICATE,
        })

    def serve_manifest(self, mirror, version):
        entry = {"url": f"{mirror.base}/download/{PACKAGE}", "signature": self.signature}
        mirror.on("/download/latest.json", body={"version": version, "notes": "Faster lines\nFewer drops",
                                                 "pub_date": "2026-12-01T00:00:00Z",
                                                 "platforms": {"linux-x86_64": entry, "linux-aarch64": entry}})

    def banner(self, kind, timeout=STEP_TIMEOUT):
        return wait_for(lambda: self.driver.execute(
            "const b = document.querySelector('[data-update-banner]');"
            "return b && b.dataset.updateBanner === arguments[0] && b.textContent;", kind),
            timeout=timeout, message=f"the banner to be {kind}")

    def calls(self):
        path = os.path.join(self.work, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def test_the_banner_downloads_with_progress_installs_and_restarts(self):
        self.assertEqual(self.page(), ["/login", "login"])
        text = self.banner("available")
        self.assertIn(f"新版本 v{NEXT_VERSION} 可用", text)
        self.assertIn("(当前 v0.5.26)", text)
        self.assertIn("Faster lines", text)
        self.assertEqual(self.a.requests[0][2].get("x-orla-client"), "linux/0.5.26")
        # Every value the bar shows, recorded in the page as it changes.
        self.driver.execute(
            "window.__bar = []; new MutationObserver(() => {"
            "  const bar = document.querySelector('[data-progress]');"
            "  if (bar && window.__bar[window.__bar.length - 1] !== +bar.dataset.progress)"
            "    window.__bar.push(+bar.dataset.progress);"
            "}).observe(document.body, {subtree: true, childList: true, attributes: true});")
        [program] = self.driver._children()

        self.click_button("立即更新")
        wait_for(self.calls, timeout=60, message="the installer to run")
        self.assertIn("正在安装，应用会自动重启…", self.banner("installing"))
        bar = self.driver.execute("return window.__bar")
        self.assertTrue(any(0 < pct < 100 for pct in bar), bar)
        self.assertEqual(bar, sorted(bar), "the bar went back")
        with open(os.path.join(self.work, "installed.deb"), "rb") as f:
            self.assertEqual(f.read(), self.good)

        # The installer ends: the page restarts the program (a new image in the same process, started without
        # the driver's automation flag), whose window shows.
        open(os.path.join(self.work, "go"), "w").close()
        wait_for(lambda: "--automation" not in command_line(program), timeout=60, message="the program to restart")
        wait_for(lambda: (info := x11_window_info()) is not None and info["viewable"], timeout=60,
                 message="the restarted program's window")
        self.assertEqual(len(self.calls()), 1)

    def test_a_tampered_package_is_refused_and_the_mirror_route_installs(self):
        open(os.path.join(self.work, "go"), "w").close()
        # A package the release key never signed.
        _, tampered = debian_package(self.work, NEXT_VERSION, 640 * 1024)
        self.a.on(f"/download/{PACKAGE}", body=tampered, type="application/octet-stream")
        self.page_settings({"ORLA_UI_MIRROR_BASE": self.b.base})
        self.assertEqual(self.page(), ["/login", "login"])
        self.banner("available")
        programs = self.driver._children()

        self.click_button("立即更新")
        wait_for(self.calls, timeout=60, message="the installer to run")
        # The plug-in's download was refused by its signature; the backup route fetched B's manifest and
        # package and handed the verified one to the installer, once.
        self.assertGreaterEqual(self.a.hits(f"/download/{PACKAGE}"), 1)
        self.assertGreaterEqual(self.b.hits("/download/latest.json"), 1)
        self.assertEqual(self.b.hits(f"/download/{PACKAGE}"), 1)
        with open(os.path.join(self.work, "installed.deb"), "rb") as f:
            self.assertEqual(f.read(), self.good)
        # After the backup route's install the program ends by itself, for the new version to start.
        wait_for(lambda: not any(process_alive(pid) for pid in programs), timeout=60, message="the program to end")
        self.assertEqual(len(self.calls()), 1)

    def cache_client_config(self, config):
        """Leaves a client configuration in the program's per-user data folder, as an earlier run would have."""
        folder = os.path.join(self.env["XDG_DATA_HOME"], "orlaWarden")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "clientcfg.json"), "w") as f:
            json.dump(config, f)

    def test_an_announcement_offers_the_manual_download_only_over_https(self):
        open(os.path.join(self.work, "go"), "w").close()
        recorded = install_recording_browser(self.env, self.home)
        # The updater's mirror has nothing newer: what shows comes from the client configuration.
        self.serve_manifest(self.a, "0.5.26")
        announced = f"https://127.0.0.1:{free_port()}/download/{PACKAGE}"
        self.cache_client_config({"latest_versions": {"linux": {"version": "v" + NEXT_VERSION, "url": announced}}})
        self.relaunch()
        text = self.banner("announced")
        self.assertIn(f"新版本 v{NEXT_VERSION} 可用", text)
        self.assertIn("(当前 v0.5.26)", text)
        self.button("立即更新")
        self.click_button("手动下载")
        wait_for(lambda: recorded() == [announced], message="the browser to be asked")

        # "稍后" hides the banner for this mount.
        self.click_button("稍后")
        wait_for(lambda: not self.driver.find_xpath("//*[@data-update-banner]"), message="the banner to go")

        # An http address announces nothing, and offers nothing to download.
        self.cache_client_config({"latest_versions": {"linux": {"version": NEXT_VERSION,
                                                                "url": "http://127.0.0.1:1/x.deb"}}})
        checks = self.a.hits("/download/latest.json")
        self.relaunch()
        self.page()
        self.assertEqual(self.driver.invoke("cmd_client_config")["ok"]["latest_versions"]["linux"]["url"],
                         "http://127.0.0.1:1/x.deb")
        # The start waited for the page's update check: its outcome has rendered.
        self.assertGreater(self.a.hits("/download/latest.json"), checks)
        self.assertIsNone(self.driver.find_xpath("//*[@data-update-banner]"))
        self.assertIsNone(self.driver.find_xpath("//button[normalize-space()='手动下载']"))


class SettingsTests(PagesTestCase):
    """The account settings page against the demo control plane, signed in as its demo account."""

    shared_window = True

    def extra_env(self):
        return connecting_env(self.home)

    def forget_between_tests(self):
        self.sign_out_and_forget()

    def setUp(self):
        self.demo = DemoControlPlane(demo_password="first-pass-1")
        self.addCleanup(self.demo.stop)
        super().setUp()
        self.sign_in("first-pass-1")
        self.assertEqual(self.open("/settings"), ["/settings", "settings"])

    def sign_in(self, password, totp_code=None):
        args = {"apiBase": self.demo.base, "email": self.demo.email, "password": password}
        if totp_code:
            args["totpCode"] = totp_code
        answer = self.driver.invoke("cmd_login", args)
        self.assertIn("ok", answer, answer)
        self.login = answer["ok"]
        self.run_async(
            "const [base, login] = args; const s = t.session.get(); s.setApiBase(base);"
            "s.setSession(login.access_token, login.refresh_token, null); s.setSavedEmail(login.email);",
            self.demo.base, answer["ok"])
        user = self.driver.invoke("cmd_fetch_user", {"apiBase": self.demo.base,
                                                     "accessToken": answer["ok"]["access_token"]})["ok"]
        self.run_async("t.session.get().setUser(args[0]);", user)
        self.user = user
        return answer["ok"]

    def field(self, name):
        return wait_for(lambda: self.driver.find_xpath(f"//input[@name='{name}']"), message=f"the field {name}")

    def fill(self, name, text):
        element = self.field(name)
        self.driver.clear(element)
        self.driver.type_into(element, text)

    def section_text(self, section):
        return self.text(f"[data-section={section}]", trim=False)

    def code_input(self):
        return wait_for(lambda: self.driver.find_xpath("//input[@placeholder='6 位动态码']"), message="the code input")

    def test_the_password_change_checks_length_and_confirmation_before_sending(self):
        self.assertIn(f"邮箱 {self.demo.email}", self.section_text("account"))
        for new, confirm, error, field in (("short12", "short12", "新密码至少 8 位", "new-password"),
                                           ("second-pass-2", "second-pass-3", "两次输入的新密码不一致",
                                            "confirm-password")):
            with self.subTest(new=new, confirm=confirm):
                self.fill("current-password", "first-pass-1")
                self.fill("new-password", new)
                self.fill("confirm-password", confirm)
                self.click_button("修改密码")
                wait_for(lambda: self.text("[data-section=password] [role=alert]", trim=False) == error,
                         message=f"the note {error!r}")
                # The caret goes to the field the note is about.
                wait_for(lambda: self.driver.execute("return document.activeElement.name") == field,
                         message=f"the focus on {field}")
        self.assertEqual(self.demo.requests("POST", "/api/v1/auth/change-password"), 0)

        self.fill("new-password", "second-pass-2")
        self.fill("confirm-password", "second-pass-2")
        self.click_button("修改密码")
        wait_for(lambda: "密码已修改成功" in self.section_text("password"), message="the success note")
        self.assertEqual(self.driver.execute(
            "return [...document.querySelectorAll('[data-section=password] input')].map((i) => i.value)"),
            ["", "", ""])
        self.assertEqual(self.demo.requests("POST", "/api/v1/auth/change-password -> 204"), 1)
        # Still signed in here; the new password is the one the service takes.
        self.assertEqual(self.page(), ["/settings", "settings"])
        self.sign_in("second-pass-2")

    def test_two_factor_is_set_up_from_the_qr_code_then_turned_off(self):
        self.assertIn("未开启", self.text("[data-section=twofa] [data-badge]", trim=False))
        self.click_button("开启 2FA")
        box = wait_for(lambda: self.driver.find_xpath("//*[@data-qr]/.."), message="the QR code")
        secret = self.text("[data-secret]", trim=False)
        picture = os.path.join(self.home, "qr.png")
        # The code drawn whole: its modules in place and the white box around it at its final size.
        wait_for(lambda: self.driver.execute(
            "const qr = document.querySelector('[data-qr]'); const path = qr.querySelector('path:last-child');"
            "const r = qr.getBoundingClientRect(), b = qr.parentElement.getBoundingClientRect();"
            "return r.width === 160 && r.height === 160 && b.width > r.width && b.height > r.height &&"
            "  !!path && (path.getAttribute('d') || '').length > 0;"), message="the QR code at its size")
        # The page scrolls inside its mount element, which the driver does not scroll for a picture; at once, so
        # that the box stands where the picture is cut.
        self.driver.execute("arguments[0].scrollIntoView({block: 'center', behavior: 'instant'})", box)
        self.driver.element_screenshot(box, picture)
        with open(picture, "rb") as f:
            size = list(struct.unpack(">II", f.read(24)[16:24]))
        self.assertEqual(size, self.driver.execute(
            "const r = arguments[0].getBoundingClientRect(), s = window.devicePixelRatio || 1;"
            "return [Math.round(r.width * s), Math.round(r.height * s)];", box), "the picture is the box's own")
        if SCREENSHOT_DIR:
            shutil.copy(picture, os.path.join(SCREENSHOT_DIR, "settings-2fa-qr.png"))
        self.save_picture("settings-2fa.png")
        otpauth = decode_qr(picture)["data"]
        self.assertTrue(otpauth.startswith("otpauth://totp/OrlaNet:"), otpauth)
        self.assertIn(f"secret={secret}&", otpauth)

        # A code of another key is refused and the set-up stays.
        code = self.code_input()
        self.driver.type_into(code, "12a3 4567")
        self.assertEqual(self.driver.execute("return arguments[0].value", code), "123456")
        self.driver.clear(code)
        wrong = f"{(int(totp(secret)) + 1) % 1_000_000:06d}"
        self.driver.type_into(code, wrong)
        self.click_button("确认开启")
        wait_for(lambda: self.text("[data-section=twofa] [role=alert]", trim=False) == "验证码错误",
                 message="the refusal")

        self.driver.clear(code)
        self.driver.type_into(code, totp(secret))
        self.click_button("确认开启")
        wait_for(lambda: self.text("[data-section=twofa] [data-badge]", trim=False) == "已开启", message="the badge")
        self.button("关闭 2FA")
        self.assertEqual(self.driver.invoke("cmd_fetch_user", {"apiBase": self.demo.base,
                                                               "accessToken": self.run_async(
                                                                   "return t.session.get().accessToken")["ok"]}
                                            )["ok"]["twofa_enabled"], True)

        self.click_button("关闭 2FA")
        self.driver.type_into(self.code_input(), totp(secret))
        self.click_button("确认关闭")
        wait_for(lambda: self.text("[data-section=twofa] [data-badge]", trim=False) == "未开启", message="the badge")
        self.button("开启 2FA")

    def test_a_device_is_removed_without_a_reload(self):
        self.demo.sign_in_as_device("first-pass-1", "other-laptop")
        self.open("/settings")
        wait_for(lambda: len(self.driver.execute("return document.querySelectorAll('[data-device]')")) == 2,
                 message="two devices")
        other = self.text("[data-device=other-laptop]", trim=False)
        self.assertIn("windows", other)
        self.assertIn("● 在线", other)
        self.assertIn("刚刚", other)
        lists = self.demo.requests("GET", "/api/v1/user/me/devices")

        self.driver.click_element(self.driver.find_xpath("//*[@data-device='other-laptop']//button"))
        wait_for(lambda: self.text("[data-dialog=remove-device]"), message="the removal's question")
        self.driver.click("[data-action=confirm-remove]")
        wait_for(lambda: not self.driver.find_xpath("//*[@data-device='other-laptop']"), message="the row to go")
        self.assertEqual(len(self.driver.execute("return document.querySelectorAll('[data-device]')")), 1)
        self.assertEqual(self.demo.requests("DELETE", "/api/v1/user/me/devices/other-laptop -> 204"), 1)
        self.assertEqual(self.demo.requests("GET", "/api/v1/user/me/devices"), lists)

    def test_the_wipe_asks_then_forgets_the_stored_configuration_and_the_saved_email(self):
        # One smart connect through the demo's lines stores a configuration for offline use.
        connected = self.driver.invoke("cmd_connect_smart", {"args": {
            "api_base": self.demo.base, "user_uuid": self.user["uuid"], "tun_mode": False, "mode": "connect",
            "preferred_tag": None, "grace_hours": None, "sub_url": self.login.get("subscription_url")}})
        self.assertTrue(connected.get("ok", {}).get("connected"), connected)
        self.assertEqual(self.driver.invoke("cmd_disconnect"), {"ok": None})
        status = self.driver.invoke("cmd_lkgc_status", {"userUuid": self.user["uuid"]})["ok"]
        self.assertTrue(status["present"], status)

        self.open("/settings")
        key_line = f"密钥保管：{status['key_backend']}"
        wait_for(lambda: self.text("[data-summary=key]", trim=False) == key_line, message="the key keeper")
        self.assertTrue(self.text("[data-summary=config]", trim=False).startswith(
            f"上次可用配置: {status['node_count']} 条线路 · 更新于 "), self.text("[data-summary=config]"))

        # The page asks in its own dialog (never the web view's); cancelling changes nothing.
        self.click_button("删除本机账号数据")
        question = wait_for(lambda: self.text("[data-dialog=wipe-local-data]", trim=False), message="the question")
        self.assertIn("确定删除本机保存的账号数据？删除后服务器不可达时将无法离线连接。", question)
        with self.assertRaises(WebDriverError):
            self.driver.alert_text()
        self.save_picture("settings-wipe-question-zh.png")
        self.driver.click("[data-action=cancel-wipe]")
        wait_for(lambda: self.text("[data-dialog=wipe-local-data]") is None, message="the question to go")
        self.assertIsNone(self.text("[data-message]", trim=False))
        self.assertTrue(self.driver.invoke("cmd_lkgc_status", {"userUuid": self.user["uuid"]})["ok"]["present"])
        self.assertEqual(self.run_async("return t.session.get().savedEmail")["ok"], self.demo.email)

        self.click_button("删除本机账号数据")
        wait_for(lambda: self.text("[data-dialog=wipe-local-data]"), message="the question")
        self.driver.click("[data-action=confirm-wipe]")
        wait_for(lambda: self.text("[data-message]", trim=False) == "已删除", message="the wipe")
        self.assertEqual(self.text("[data-summary=config]", trim=False),
                         "上次可用配置: 本机还没有可离线使用的配置（成功连接一次后自动保存）")
        self.assertEqual(self.text("[data-summary=key]", trim=False), key_line)
        self.assertFalse(self.driver.invoke("cmd_lkgc_status", {"userUuid": self.user["uuid"]})["ok"]["present"])
        # The saved refresh token and e-mail are gone; the page stays signed in.
        self.assertEqual(self.driver.invoke("cmd_secret_get", {"name": "refresh_token"}), {"ok": None})
        self.assertEqual(self.page(), ["/settings", "settings"])
        self.assertEqual(self.open("/login"), ["/login", "login"])
        self.assertEqual(self.driver.execute("return document.querySelector('input[name=email]').value"), "")


def decode_qr(picture):
    """The text of the QR code in a PNG picture, read with an npm decoder."""
    run = subprocess.run(["node", os.path.join(SOURCE_DIR, "ui", "scripts", "decode-qr.mjs"), picture],
                         capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError(f"no QR code in {picture}: {run.stderr}")
    return json.loads(run.stdout)


if __name__ == "__main__":
    unittest.main()
