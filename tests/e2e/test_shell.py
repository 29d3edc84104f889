"""The desktop shell end to end: the real window, its page, the bridge and the window behaviour."""

import json
import os
import socket
import stat
import subprocess
import time
import unittest

from orla_e2e import (OWN_ORIGIN, START_TIMEOUT, HttpsSite, ShellTestCase, TrayHost, bus_name_pid, connecting_env,
                      install_recording_browser, page_policy, process_alive, wait_for, x11_close_window, x11_drop,
                      x11_window_info)


def is_viewable():
    info = x11_window_info()
    return info is not None and info["viewable"]


class WindowTests(ShellTestCase):
    def test_titled_orlanet_at_1200_by_820(self):
        info = wait_for(x11_window_info, message="the window titled OrlaNet")
        self.assertTrue(info["viewable"])
        self.assertEqual((info["width"], info["height"]), (1200, 820))
        self.assertEqual(self.driver.window_rect()["width"], 1200)
        self.assertEqual(self.driver.window_rect()["height"], 820)

    def test_refuses_to_shrink_below_720_by_540(self):
        info = wait_for(x11_window_info, message="the window")
        self.assertEqual((info["min_width"], info["min_height"]), (720, 540))
        self.driver.set_window_rect(width=500, height=400)
        rect = self.driver.window_rect()
        self.assertGreaterEqual(rect["width"], 720)
        self.assertGreaterEqual(rect["height"], 540)
        # Larger sizes are followed: the window is resizable.
        self.driver.set_window_rect(width=1300, height=900)
        wait_for(lambda: self.driver.window_rect()["width"] == 1300, message="the window to grow")


class PageTests(ShellTestCase):
    shared_window = True

    def test_the_page_renders_from_its_script(self):
        page = wait_for(lambda: self.driver.execute(
            "const e = document.querySelector('[data-page]'); return e && e.dataset.page;"),
            message="a page of the interface")
        self.assertEqual(page, "login")
        # The script rendered the page into the mount element (beside it may stand the update banner).
        self.assertEqual(self.driver.execute("return document.querySelector('#root [data-page]').dataset.page"),
                         "login")

    def test_commands_round_trip_with_their_answers_and_errors(self):
        self.assertEqual(self.driver.invoke("cmd_platform"), {"ok": "linux"})
        self.assertEqual(self.driver.invoke("cmd_nope"), {"error": "Command cmd_nope not found"})
        self.assertEqual(self.driver.invoke("cmd_secret_set", {}),
                         {"error": "invalid args `name` for command `cmd_secret_set`: "
                                   "command cmd_secret_set missing required key name"})

    def test_plugin_commands_follow_the_access_list(self):
        self.assertEqual(self.driver.invoke("plugin:window|set_title", {"title": "x"}),
                         {"error": "Command plugin:window|set_title not allowed by ACL"})
        self.assertEqual(self.driver.invoke("plugin:shell|execute", {}),
                         {"error": "Command plugin:shell|execute not allowed by ACL"})
        # Granted, but not offered by this shell.
        self.assertEqual(self.driver.invoke("plugin:process|exit", {"code": 0}),
                         {"error": "Command plugin:process|exit not found"})
        listened = self.driver.invoke("plugin:event|listen", {"event": "tray-command", "handler": 1})
        self.assertIsInstance(listened["ok"], int)
        self.assertEqual(self.driver.invoke("plugin:event|unlisten", {"event": "tray-command",
                                                                       "eventId": listened["ok"]}), {"ok": None})
        self.assertEqual(self.driver.execute("return document.title"), "OrlaNet")

    def test_the_updater_is_served(self):
        # The test build's only mirror refuses connections: the check runs and fails with its own reason.
        checked = self.driver.invoke("plugin:updater|check", {"timeout": 2000})
        self.assertIsInstance(checked.get("error"), str)
        self.assertNotIn("not found", checked["error"])
        installed = self.driver.invoke("plugin:updater|download_and_install", {"rid": 424242, "onEvent": 7})
        self.assertIsInstance(installed.get("error"), str)
        self.assertNotIn("not found", installed["error"])


class PolicyTests(ShellTestCase):
    shared_window = True

    def test_pages_are_served_with_the_policy(self):
        for path in ("/index.html", "/login", "/", "/settings/"):
            with self.subTest(path=path):
                got = self.driver.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "fetch(arguments[0]).then(async (r) => done({status: r.status,"
                    "  type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'),"
                    "  root: (await r.text()).includes('id=\"root\"')}), (e) => done({error: String(e)}));",
                    path)
                self.assertEqual(got, {"status": 200, "type": "text/html", "csp": page_policy(), "root": True})

    def test_scripts_and_styles_carry_no_page_policy(self):
        got = self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const src = document.querySelector('script[src]').getAttribute('src');"
            "fetch(src).then((r) => done({type: r.headers.get('content-type'),"
            "  csp: r.headers.get('content-security-policy')}), (e) => done({error: String(e)}));")
        self.assertEqual(got, {"type": "text/javascript", "csp": None})

    def test_an_inline_script_is_blocked(self):
        self.driver.execute(
            "window.__violations = [];"
            "document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));"
            "const s = document.createElement('script');"
            "s.textContent = 'window.__inlineRan = true;';"
            "document.body.appendChild(s);")
        violations = wait_for(lambda: self.driver.execute("return window.__violations"),
                              message="a policy violation report")
        self.assertTrue(any(v.startswith("script-src") for v in violations), violations)
        self.assertIsNone(self.driver.execute("return window.__inlineRan === undefined ? null : true"))


def frame_text(driver):
    """The text the loopback site's page in the top page's first frame shows (None before it has loaded)."""
    with driver.frame(0):
        return driver.execute("const p = document.getElementById('page'); return p && p.textContent")


def add_site_frame(driver, url):
    driver.execute("const f = document.createElement('iframe'); f.id = 'site'; f.src = arguments[0];"
                   "document.body.appendChild(f);", url)


class FrameTests(ShellTestCase):
    shared_window = True

    # A page from elsewhere in a frame, as a frame of the interface would show one: the loopback site's
    # certificate comes from the test build's own authority.
    capabilities = {"acceptInsecureCerts": True}

    def setUp(self):
        self.site = HttpsSite()
        self.addCleanup(self.site.close)
        super().setUp()

    def test_a_framed_page_cannot_call_commands(self):
        add_site_frame(self.driver, self.site.base + "/framed")
        # Until the frame's page has loaded the driver may not know the frame yet ("no such frame").
        wait_for(lambda: frame_text(self.driver) == "site page /framed", message="the site page in the frame")
        with self.driver.frame(0):
            self.assertFalse(self.driver.execute("return !!window.__orla_ipc"), "the bridge leaked into a frame")
            # Whether or not the frame reaches the bridge's address, a call without the launch's secret is refused.
            got = self.driver.execute_async(
                "const done = arguments[arguments.length - 1];"
                "Promise.all(['', 'guess'].map((secret) => fetch('orla://localhost/__bridge', {method: 'POST',"
                "  body: JSON.stringify({secret, cmd: 'cmd_hide_to_tray', args: {}})}).then((r) => r.text())))"
                "  .then((r) => done({replies: r}), (e) => done({rejected: String(e)}));")
        if "replies" in got:
            for reply in got["replies"]:
                self.assertEqual(reply, '{"ok":false,"error":"Command cmd_hide_to_tray not allowed by ACL"}')
        # Nothing ran: the window is still shown, and the top page's own bridge still works.
        self.assertTrue(is_viewable())
        self.assertEqual(self.driver.execute("return document.visibilityState"), "visible")
        self.assertEqual(self.driver.invoke("cmd_platform"), {"ok": "linux"})

    def test_a_forged_or_malformed_call_from_the_top_page_is_refused(self):
        refused = '{"ok":false,"error":"Command cmd_platform not allowed by ACL"}'
        unread = '{"ok":false,"error":"Command  not allowed by ACL"}'
        for method, body, answer in (("POST", json.dumps({"secret": "x", "cmd": "cmd_platform"}), refused),
                                     ("POST", json.dumps({"cmd": "cmd_platform"}), refused),
                                     ("POST", "not json", unread),
                                     ("PUT", json.dumps({"secret": "x", "cmd": "cmd_platform"}), unread)):
            with self.subTest(method=method, body=body):
                got = self.driver.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "fetch('/__bridge', {method: arguments[0], body: arguments[1]}).then((r) => r.text())"
                    "  .then(done, (e) => done(String(e)));", method, body)
                self.assertEqual(got, answer)
        # The page's own bridge still answers.
        self.assertEqual(self.driver.invoke("cmd_platform"), {"ok": "linux"})


# A fetch from the page to the core's control API: {status} or {error}.
FETCH_CORE = (
    "const done = arguments[arguments.length - 1];"
    "const headers = arguments[1] === null ? {} : {Authorization: 'Bearer ' + arguments[1]};"
    "fetch(arguments[0], {headers}).then((r) => done({status: r.status}), (e) => done({error: String(e)}));")


class CoreApiTests(ShellTestCase):
    def extra_env(self):
        return connecting_env(self.home)

    def test_the_page_holds_the_cores_secret_and_the_core_wants_it(self):
        secret = self.driver.execute("return window.__orla_ipc.coreSecret")
        self.assertRegex(secret, r"^[0-9a-f]{64}$")
        # Part of the frozen bridge object: the page cannot be made to send another.
        self.driver.execute("try { window.__orla_ipc.coreSecret = 'x'; } catch (e) {}")
        self.assertEqual(self.driver.execute("return window.__orla_ipc.coreSecret"), secret)

        with socket.socket() as line:  # the one line's server: it only needs to accept connections
            line.bind(("127.0.0.1", 0))
            line.listen(16)
            config = {"outbounds": [{"type": "vless", "tag": "nodeA", "server": "127.0.0.1",
                                     "server_port": line.getsockname()[1]}]}
            self.assertEqual(self.driver.invoke("cmd_connect", {"args": {"config_json": json.dumps(config),
                                                                         "tun_mode": False}}), {"ok": None})
            try:
                port = self.driver.invoke("cmd_clash_port")["ok"]
                url = f"http://127.0.0.1:{port}/proxies"
                self.assertEqual(self.driver.execute_async(FETCH_CORE, url, None), {"status": 401})
                self.assertEqual(self.driver.execute_async(FETCH_CORE, url, "0" * 64), {"status": 401})
                self.assertEqual(self.driver.execute_async(FETCH_CORE, url, secret), {"status": 200})
            finally:
                self.assertEqual(self.driver.invoke("cmd_disconnect"), {"ok": None})


LISTEN_CLOSE = (
    "const done = arguments[arguments.length - 1];"
    "window.__closeRequests = [];"
    "const id = window.__orla_ipc.registerCallback((p) => window.__closeRequests.push(p));"
    "window.__orla_ipc.invoke('plugin:event|listen', {event: 'close-requested', handler: id}).then(done, done);")


class CloseTests(ShellTestCase):
    shared_window = True

    def setUp(self):
        super().setUp()
        # Signed in on the home page the interface leaves the close request to the page: nothing answers it
        # here, so the window stays (signed out, the interface would end the program). The class's program
        # starts again once, signed in; its later tests find the session it kept.
        if getattr(type(self), "signed_in_driver", None) is not self.driver:
            self.relaunch_signed_in()
            type(self).signed_in_driver = self.driver
        wait_for(lambda: self.driver.execute("return location.pathname === '/' && !!document.querySelector('[data-page]')"),
                 message="the signed-in home page")

    def test_close_emits_one_close_requested_and_the_window_stays(self):
        wait_for(is_viewable, message="the window to show")
        self.driver.execute_async(LISTEN_CLOSE)
        x11_close_window()
        wait_for(lambda: self.driver.execute("return window.__closeRequests.length") >= 1,
                 message="close-requested")
        # A later round trip through the page: anything emitted twice would have arrived by now.
        self.assertEqual(self.driver.invoke("cmd_platform"), {"ok": "linux"})
        self.assertEqual(self.driver.execute("return window.__closeRequests"), [None])
        self.assertTrue(is_viewable())
        self.assertEqual(self.driver.execute("return document.visibilityState"), "visible")

    def test_an_ended_subscription_hears_nothing(self):
        event_id = self.driver.execute_async(LISTEN_CLOSE)
        self.assertEqual(self.driver.invoke("plugin:event|unlisten", {"event": "close-requested",
                                                                       "eventId": event_id}), {"ok": None})
        x11_close_window()
        self.assertEqual(self.driver.invoke("cmd_platform"), {"ok": "linux"})
        self.assertEqual(self.driver.execute("return window.__closeRequests"), [])
        self.assertTrue(is_viewable())


# Records the periods of a 1 s interval and of a 100 ms timeout chain, noting the visibility at each tick.
START_TIMERS = """
window.__ticks = {interval: [], chain: []};
const note = (list) => list.push([performance.now(), document.visibilityState]);
setInterval(() => note(window.__ticks.interval), 1000);
const chain = () => { note(window.__ticks.chain); setTimeout(chain, 100); };
setTimeout(chain, 100);
"""

HIDDEN_PERIODS = """
const periods = (list) => {
  const out = [];
  for (let i = 1; i < list.length; i++) {
    if (list[i - 1][1] === 'hidden' && list[i][1] === 'hidden') out.push(list[i][0] - list[i - 1][0]);
  }
  return out;
};
return {interval: periods(window.__ticks.interval), chain: periods(window.__ticks.chain)};
"""


class TrayTests(ShellTestCase):
    def test_hide_to_tray_keeps_timers_and_show_brings_it_back(self):
        wait_for(is_viewable, message="the window to show")
        self.driver.execute(START_TIMERS)
        self.assertEqual(self.driver.invoke("cmd_hide_to_tray"), {"ok": None})
        wait_for(lambda: self.driver.execute("return document.visibilityState") == "hidden",
                 message="the page to be hidden")
        self.assertFalse(is_viewable())
        # Throttled timers would tick on whole seconds: about 2 s for the interval, 1 s for the chain.
        periods = wait_for(lambda: (lambda p: p if len(p["interval"]) >= 5 else None)(
            self.driver.execute(HIDDEN_PERIODS)), timeout=30, interval=0.5, message="five hidden interval periods")
        self.assertLess(max(periods["interval"]), 1500, periods["interval"])
        self.assertGreater(len(periods["chain"]), 20)
        chain = sorted(periods["chain"])
        self.assertLess(chain[len(chain) // 2], 300, chain)  # the median period stays near 100 ms

        self.assertEqual(self.driver.invoke("cmd_show_main_window"), {"ok": None})
        wait_for(is_viewable, message="the window to show again")
        wait_for(lambda: self.driver.execute("return document.visibilityState") == "visible",
                 message="the page to be visible")


class SecondInstanceTests(ShellTestCase):
    def test_a_second_start_exits_0_and_raises_the_first_window(self):
        self.assertEqual(self.driver.invoke("cmd_hide_to_tray"), {"ok": None})
        wait_for(lambda: not is_viewable(), message="the window to hide")
        self.assertEqual(self.program(), 0)
        wait_for(is_viewable, message="the first window to show again")
        wait_for(lambda: self.driver.execute("return document.visibilityState") == "visible",
                 message="the page to be visible")
        # Still the first instance's page: its bridge answers.
        self.assertEqual(self.driver.invoke("cmd_platform"), {"ok": "linux"})


class OpenTests(ShellTestCase):
    shared_window = True

    def setUp(self):
        super().setUp()
        # A stand-in browser registered as the desktop's https handler: it records what it was asked to open.
        self.recorded = install_recording_browser(self.env, self.home)

    def test_https_opens_with_the_default_handler(self):
        self.assertEqual(self.driver.invoke("plugin:shell|open", {"path": "https://example.com/buy?plan=1"}),
                         {"ok": None})
        wait_for(lambda: self.recorded() == ["https://example.com/buy?plan=1"], message="the handler to run")

    def test_other_targets_are_refused(self):
        for target in ("http://example.com", "file:///etc/passwd", "/bin/sh", "HTTPS://example.com", "https://a"):
            with self.subTest(target=target):
                self.assertEqual(self.driver.invoke("plugin:shell|open", {"path": target}),
                                 {"error": f"not allowed to open {target}"})
        self.assertEqual(self.driver.invoke("plugin:shell|open", {"path": "https://example.com", "with": "sh"}),
                         {"error": "opening with a named program is not allowed"})
        self.assertEqual(self.recorded(), [])


class NavigationTests(ShellTestCase):
    """The window keeps showing the program: its top level never leaves the program's own pages, while frames
    inside them load their https pages."""

    shared_window = True

    # The loopback site's certificate comes from the test build's own authority.
    capabilities = {"acceptInsecureCerts": True}

    def setUp(self):
        self.site = HttpsSite()
        self.addCleanup(self.site.close)
        super().setUp()
        self.recorded = install_recording_browser(self.env, self.home)
        self.driver.execute("window.__kept = 'still here';")

    def assert_page_kept(self):
        # The page's own timer runs to its end: a document replaced meanwhile would have taken it along.
        kept = self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "setTimeout(() => done([location.protocol + '//' + location.host, window.__kept]), 500);")
        self.assertEqual(kept, [OWN_ORIGIN, "still here"])
        self.assertEqual(self.driver.invoke("cmd_platform"), {"ok": "linux"})
        self.assertEqual(len(self.driver.window_handles()), 1)

    def add_link(self, element_id, href, target=None):
        """A link of its own line above everything the interface shows, for a click."""
        self.driver.execute(
            "const a = document.createElement('a'); a.id = arguments[0]; a.href = arguments[1];"
            "if (arguments[2]) a.target = arguments[2];"
            "a.textContent = arguments[0];"
            "a.style.cssText = 'position:fixed;left:0;z-index:2147483647;background:#fff;padding:4px;top:' +"
            "  (30 * document.querySelectorAll('a[data-test-link]').length) + 'px';"
            "a.dataset.testLink = '1'; document.body.append(a);",
            element_id, href, target)

    def test_a_script_cannot_take_the_window_to_a_file(self):
        self.driver.execute("location.href = 'file:///etc/hostname'")
        self.assert_page_kept()
        self.assertEqual(self.recorded(), [])

    def test_https_addresses_go_to_the_browser_without_a_request(self):
        # The site page's sign-in hand-over rides in the fragment: the browser gets the address whole.
        by_script = self.site.base + "/dashboard/redeem#sso=hand-over"
        self.driver.execute("location.href = arguments[0]", by_script)
        wait_for(lambda: self.recorded() == [by_script], message="the address to reach the browser")
        self.assert_page_kept()

        by_link = self.site.base + "/dashboard/buy?src=banner"
        self.add_link("buy", by_link)
        self.driver.click("#buy")
        wait_for(lambda: self.recorded() == [by_script, by_link], message="the link to reach the browser")
        self.assert_page_kept()
        self.assertEqual(self.site.paths, [], "the window itself asked the site for a page")

    def test_a_dropped_file_leaves_the_page_in_place(self):
        wait_for(is_viewable, message="the window to show")
        dropped = os.path.join(self.home, "dropped.html")
        with open(dropped, "w") as f:
            f.write("<!doctype html><title>dropped</title><p>a file dropped on the window</p>")
        answer = x11_drop("file://" + dropped)
        self.assertEqual(answer, {"accepted": False, "data_requested": False, "finished": True, "succeeded": False})
        self.assert_page_kept()
        self.assertEqual(self.recorded(), [])

    def test_new_windows_make_no_view(self):
        self.assertIsNone(self.driver.execute("return window.open(arguments[0])", self.site.base + "/popup"))
        # A link that asks for a new window: an https address goes to the browser, a plain http one nowhere.
        self.add_link("plain", self.site.base.replace("https:", "http:") + "/plain", "_blank")
        self.add_link("buy", self.site.base + "/dashboard/buy", "_blank")
        self.driver.click("#plain")
        self.driver.click("#buy")
        wait_for(lambda: self.site.base + "/dashboard/buy" in self.recorded(), message="the link to reach the browser")
        self.assert_page_kept()
        self.assertEqual(self.recorded(), [self.site.base + "/dashboard/buy"])
        self.assertEqual(self.site.paths, [])

    def test_an_https_frame_still_loads(self):
        add_site_frame(self.driver, self.site.base + "/dashboard/redeem")
        wait_for(lambda: frame_text(self.driver) == "site page /dashboard/redeem",
                 message="the site page in the frame")
        # The frame follows its own navigations; none of them is handed to the browser.
        self.driver.execute("document.getElementById('site').src = arguments[0]", self.site.base + "/nav")
        wait_for(lambda: frame_text(self.driver) == "site page /nav", message="the next site page in the frame")
        self.assertEqual(self.site.paths, ["/dashboard/redeem", "/nav"])
        self.assert_page_kept()
        self.assertEqual(self.recorded(), [])


UPDATE_PACKAGE = os.environ.get("ORLA_UPDATE_PACKAGE", "")
UPDATE_VERSION = os.environ.get("ORLA_UPDATE_VERSION", "")
SIGN_UPDATE = os.environ.get("ORLA_SIGN_UPDATE", "")


class UpdateTests(ShellTestCase):
    """The update as the window runs it: the update is this build's Debian package under the next version,
    signed with a key of the test's own and offered by a loopback mirror; the installer is a script that records
    its arguments and keeps a copy of the package it was handed."""

    def extra_env(self):
        with open(UPDATE_PACKAGE, "rb") as f:
            self.package = f.read()
        signed = json.loads(subprocess.run([SIGN_UPDATE, UPDATE_PACKAGE], capture_output=True, text=True,
                                           timeout=30, check=True).stdout)
        self.package_path = "/download/" + os.path.basename(UPDATE_PACKAGE)
        self.mirror = HttpsSite()
        self.addCleanup(self.mirror.close)
        manifest = {"version": UPDATE_VERSION, "notes": "the next version", "pub_date": "2026-12-17T00:00:00Z",
                    "platforms": {"linux-x86_64": {"url": self.mirror.base + self.package_path,
                                                   "signature": signed["signature"]}}}
        self.mirror.files["/download/latest.json"] = ("application/json", json.dumps(manifest).encode())
        self.mirror.files[self.package_path] = ("application/octet-stream", self.package)

        self.args_file = os.path.join(self.home, "installer-args")
        self.installed_file = os.path.join(self.home, "installed.deb")
        installer = os.path.join(self.home, "install-update")
        with open(installer, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{self.args_file}"\n'
                    f'cp "$1" "{self.installed_file}"\n')
        os.chmod(installer, stat.S_IRWXU)
        settings = os.path.join(self.home, "settings.json")
        with open(settings, "w") as f:
            json.dump({"ORLA_UPDATE_MIRRORS": self.mirror.base, "ORLA_UPDATE_PUBKEY": signed["public_key"],
                       "ORLA_UPDATE_INSTALLER": installer, "ORLA_TEST_UPDATE_ROOTS": HttpsSite.ROOT_CERTIFICATE}, f)
        return {"ORLA_TEST_SETTINGS": settings}

    def installer_args(self):
        with open(self.args_file) as f:
            return f.read().split()

    def installed(self):
        with open(self.installed_file, "rb") as f:
            return f.read()

    def test_the_page_installs_the_package_it_verified(self):
        offer = self.driver.invoke("plugin:updater|check",
                                   {"timeout": 10000, "headers": [["x-orla-client", "linux/test"]]})
        self.assertEqual(offer["ok"]["version"], UPDATE_VERSION, offer)
        channel = self.driver.execute(
            "window.__progress = [];"
            "return window.__orla_ipc.registerCallback((e) => window.__progress.push(e.event));")
        done = self.driver.invoke("plugin:updater|download_and_install",
                                  {"rid": offer["ok"]["rid"], "onEvent": channel})
        self.assertEqual(done, {"ok": None})

        # The privileged helper gets the package and its signature, and checks its own copy of both.
        args = self.installer_args()
        self.assertEqual(len(args), 2, args)
        self.assertTrue(args[0].endswith(".deb"), args)
        self.assertTrue(args[1], args)
        self.assertEqual(self.installed(), self.package, "the installer got another package than the verified one")
        # The manifest (also read by the signed-out page's update banner), and the package once.
        self.assertEqual(self.mirror.paths.count(self.package_path), 1)
        self.assertEqual(set(self.mirror.paths), {"/download/latest.json", self.package_path})
        # Started, the body in pieces as it arrives, then Finished.
        progress = wait_for(lambda: (events := self.driver.execute("return window.__progress")) and
                            events[-1] == "Finished" and events, message="the download's progress on the page's channel")
        self.assertEqual(progress[0], "Started")
        self.assertGreaterEqual(len(progress), 3)
        self.assertEqual(set(progress[1:-1]), {"Progress"}, progress)
        # The page restarts the program itself: the install leaves it running.
        self.assertEqual(self.driver.invoke("cmd_platform"), {"ok": "linux"})

    def test_update_over_the_mirrors_installs_and_ends_the_program(self):
        wait_for(is_viewable, message="the window to show")
        self.driver.execute_after_answer("window.__orla_ipc.invoke('cmd_update_via', {bases: [arguments[0]]});",
                                         self.mirror.base)
        wait_for(lambda: x11_window_info() is None, timeout=START_TIMEOUT, message="the program to end")
        self.assertEqual(self.installed(), self.package, "the installer got another package than the verified one")


class RestartTests(ShellTestCase):
    def test_restart_starts_the_program_again(self):
        # Hidden first: only a new program shows the window again by itself.
        self.assertEqual(self.driver.invoke("cmd_hide_to_tray"), {"ok": None})
        wait_for(lambda: not is_viewable(), message="the window to hide")
        self.driver.execute_after_answer("window.__orla_ipc.invoke('plugin:process|restart', {});")
        wait_for(is_viewable, timeout=60, message="the restarted program's window")
        info = x11_window_info()
        self.assertEqual((info["width"], info["height"]), (1200, 820))
        # The restarted program holds the single-instance name: another start hands over and exits 0.
        self.assertEqual(self.program(), 0)


class ExitTests(ShellTestCase):
    def test_exit_app_ends_the_program(self):
        wait_for(is_viewable, message="the window to show")
        programs = self.driver._children()
        self.driver.execute_after_answer("window.__orla_ipc.invoke('cmd_exit_app', {});")
        wait_for(lambda: x11_window_info() is None, message="the window to go")
        wait_for(lambda: not any(process_alive(pid) for pid in programs), message="the program to end")


LISTEN_TRAY = (
    "const done = arguments[arguments.length - 1];"
    "window.__trayCommands = [];"
    "const id = window.__orla_ipc.registerCallback((p) => window.__trayCommands.push(p));"
    "window.__orla_ipc.invoke('plugin:event|listen', {event: 'tray-command', handler: id}).then(done, done);")

SIGNED_IN_TRAY = {
    "logged_in": True,
    "selected_tag": "auto",
    "scenes": [{"tag": "auto", "label": "Auto"}],
    "nodes": [{"tag": "jp-1", "label": "Tokyo 01"}, {"tag": "fr-2", "label": "Paris 02"}],
    "tooltip": "OrlaNet",
}


class TrayMenuTests(ShellTestCase):
    def setUp(self):
        # The tray host runs before the program, so its indicator registers rather than falling back.
        self.tray_host = TrayHost(dict(os.environ, NO_AT_BRIDGE="1"))
        self.addCleanup(self.tray_host.close)
        super().setUp()

    def test_a_menu_line_reaches_the_page_as_tray_command(self):
        name, _ = wait_for(self.tray_host.item, timeout=START_TIMEOUT, message="the indicator to register")
        self.assertIn(bus_name_pid(name), self.driver._children(), "the item was not the program's")
        self.assertIsInstance(self.driver.execute_async(LISTEN_TRAY), int)
        self.assertNotIn("error", self.driver.invoke("cmd_update_tray", {"state": SIGNED_IN_TRAY}))
        wait_for(lambda: self.tray_host.menu_item("Paris 02"), message="the line in the tray menu")

        wait_for(lambda: self.tray_host.click("Paris 02"), message="the tray host's click to be taken")
        commands = wait_for(lambda: self.driver.execute("return window.__trayCommands"), message="tray-command")
        self.assertEqual(commands, [{"action": "select-node", "value": "fr-2"}])
        # A later round trip through the page: a second delivery would have arrived by now.
        self.assertEqual(self.driver.invoke("cmd_platform"), {"ok": "linux"})
        self.assertEqual(self.driver.execute("return window.__trayCommands"), commands)


if __name__ == "__main__":
    unittest.main()


IDENTIFIER = os.environ.get("ORLA_IDENTIFIER", "com.orlawarden.desktop")


class PrivateFoldersTests(ShellTestCase):
    """The web view's data (the interface's local storage: the subscription link with its token, the e-mail)
    and caches, and the program's own data folder, as another local user sees them: nothing readable. The
    home and the XDG folders are open to everyone here, as they usually are; a web view folder an older
    version left open is narrowed at start-up."""

    def extra_env(self):
        for folder in (self.home, os.path.join(self.home, "data"), os.path.join(self.home, "cache")):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o755)
        self.left_open = os.path.join(self.home, "data", IDENTIFIER, "webview", "localstorage", "old.sqlite3")
        os.makedirs(os.path.dirname(self.left_open))
        with open(self.left_open, "w") as f:
            f.write("sub-link-token")
        for folder, _, names in os.walk(os.path.join(self.home, "data", IDENTIFIER)):
            os.chmod(folder, 0o755)
            for name in names:
                os.chmod(os.path.join(folder, name), 0o644)
        return {}

    def test_another_user_reads_nothing_of_the_web_view_or_the_data_folder(self):
        self.driver.execute("localStorage.setItem('orla-private-probe', 'sub-link-token')")
        self.assertEqual(self.driver.invoke("cmd_secret_set", {"name": "refresh_token", "value": "rt"}), {"ok": None})
        tops = [os.path.join(self.home, "data", IDENTIFIER), os.path.join(self.home, "cache", IDENTIFIER),
                os.path.join(self.home, "data", "orlaWarden")]
        for top in tops:
            wait_for(lambda top=top: os.path.isdir(top), message=f"{top} to exist")
            self.assertEqual(stat.S_IMODE(os.lstat(top).st_mode), 0o700, top)
        self.assertEqual(stat.S_IMODE(os.lstat(self.left_open).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.dirname(self.left_open)).st_mode), 0o700)

        if os.geteuid() != 0:
            self.skipTest("making another local user needs root")
        user = f"orla-peek-{os.getpid()}"
        for _ in range(10):  # other tests may hold the account files' lock for a moment
            made = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user],
                                  capture_output=True, text=True)
            if made.returncode != 10:
                break
            time.sleep(0.2)
        if made.returncode != 0:
            self.skipTest(f"no second local user to look with: {made.stderr.strip()}")
        self.addCleanup(subprocess.run, ["userdel", user], capture_output=True)

        def as_other(*command):
            return subprocess.run(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *command],
                                  capture_output=True).returncode == 0

        self.assertTrue(as_other("ls", os.path.join(self.home, "data")), "the home must be open to the other user")
        for top in tops:
            for folder, folders, names in os.walk(top):
                self.assertFalse(as_other("ls", folder), folder)
                for name in names:
                    self.assertFalse(as_other("cat", os.path.join(folder, name)), os.path.join(folder, name))
