"""Support for the window tests: a small W3C WebDriver client for WebKitWebDriver, the program under test
started in automation mode with a private home, and wait_for instead of sleeps.

The tests run inside their own D-Bus session and X display (CTest starts them under dbus-run-session and
xvfb-run), so the single-instance name and the window never meet another run's.
"""

import base64
import contextlib
import hashlib
import hmac
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import zlib

BIN_DIR = os.environ.get("ORLA_BIN_DIR", "")
SOURCE_DIR = os.environ.get("ORLA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ORLANET = os.path.join(BIN_DIR, "orlanet")
WEBDRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
OWN_ORIGIN = "orla://localhost"
START_PAGE = OWN_ORIGIN + "/index.html"
# The page marks its root element once the update checks of its banners have ended and rendered their outcome.
UPDATE_CHECK_DONE = "return document.documentElement.dataset.updateCheck === 'done'"

# Generous bounds: a 2-core CI machine under load starts WebKit's processes slowly.
START_TIMEOUT = 60.0
STEP_TIMEOUT = 20.0

POLICY = (
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' "
    "http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*; img-src 'self' data: https:; "
    "font-src 'self' data:; frame-src 'self' https:"
)


def build_setting(name):
    """The value of a build setting in the build under test (its generated header, which ORLA_BUILD_SETTINGS names):
    the tests of a wait that a test build shortens wait as long as this build's."""
    with open(os.environ["ORLA_BUILD_SETTINGS"], encoding="utf-8") as f:
        found = re.search(r'^#define ' + re.escape(name) + r' "((?:[^"\\]|\\.)*)"$', f.read(), re.MULTILINE)
    if not found:
        raise AssertionError(f"the build has no setting {name}")
    return found.group(1)


def build_setting_seconds(name):
    """A build setting in milliseconds, in seconds."""
    return int(build_setting(name)) / 1000


def bridge_script_hash():
    """The policy source of the injected bridge script, as the build computes it."""
    with open(os.path.join(SOURCE_DIR, "src", "shell", "bridge.js"), "rb") as f:
        return "'sha256-" + base64.b64encode(hashlib.sha256(f.read()).digest()).decode() + "'"


def page_policy():
    return POLICY.replace("script-src 'self';", "script-src 'self' " + bridge_script_hash() + ";")


def wait_for(predicate, timeout=STEP_TIMEOUT, interval=0.1, message="condition"):
    """Polls `predicate` until it returns a truthy value, which is returned; fails the test at the deadline."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except WebDriverError as e:
            last_error = e
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {message}" +
                                 (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


def _stat(pid):
    """The fields of /proc/<pid>/stat after the command name (state, parent, process group, …); None once the
    process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def process_alive(pid):
    """Whether `pid` runs (a zombie has ended: nobody may be left to reap it)."""
    fields = _stat(pid)
    return fields is not None and fields[0] != "Z"


def _own_pids():
    """Pids of this user's processes (those whose /proc entries can be read)."""
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def child_pids(pid):
    """Pids of the processes whose parent is `pid`."""
    return [child for child in _own_pids() if (_stat(child) or [None, None])[1] == str(pid)]


def stop_process(process, grace=10):
    """Asks a process the test started to end, and kills it when it has not ended within `grace` seconds."""
    process.terminate()
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_processes_naming(folder):
    """Kills every process whose command line names `folder` (a test's private home): a core that a program
    ended hard left behind, reparented away from the test, would go on holding the core's fixed ports."""
    needle = os.fsencode(folder)
    for pid in _own_pids():
        if pid == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                named = needle in f.read()
        except OSError:
            continue
        if named:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def _group_members(pgid):
    """Pids of the processes of group `pgid` that run (zombies left out)."""
    return [pid for pid in _own_pids() for fields in [_stat(pid)] if fields and fields[0] != "Z" and
            fields[2] == str(pgid)]


def process_name(pid):
    """The command name of `pid` ("" once it is gone)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def process_args(pid):
    """The command line of `pid`, program first ([] once it is gone)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def end_group(pgid, grace=0.0):
    """Ends what is left of the process group `pgid` (the driver's: the program, WebKit's processes, the core)
    and returns once none of it runs. WebKit's network process saves what the page put in its local storage after
    the program has gone: it gets `grace` seconds to end by itself, as a value the page had just stored could be
    lost if it were killed at once."""
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(process_name(pid).startswith("WebKitNetwork")
                                              for pid in _group_members(pgid)):
        time.sleep(0.05)
    try:
        os.killpg(pgid, signal.SIGKILL)
    except OSError:
        return
    deadline = time.monotonic() + 10
    while _group_members(pgid) and time.monotonic() < deadline:
        time.sleep(0.05)


# Process groups and private homes of this test run that are still in use: a signal that ends the run (CTest's
# timeout, an interrupt) ends what they hold too, which the tests' cleanups would otherwise have done.
_live_groups = set()
_live_homes = set()


def _end_everything(signum, _frame):
    for pgid in list(_live_groups):
        end_group(pgid)
    for home in list(_live_homes):
        end_processes_naming(home)
    for pid in child_pids(os.getpid()):  # the test's own helpers: the demo control plane, the tray host
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


for _signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_signum, _end_everything)


class Picture:
    """An RGB picture (8 bits per channel) as the X server gives it."""

    def __init__(self, width, height, rgb):
        if len(rgb) != width * height * 3:
            raise AssertionError(f"a picture of {width}×{height} with {len(rgb)} bytes")
        self.width, self.height, self.rgb = width, height, rgb

    @classmethod
    def from_ppm(cls, ppm):
        """The picture of a binary PPM (P6, maximum 255) and its comment lines."""
        lines, rest, comments = [], ppm, []
        while len(lines) < 3:
            line, rest = rest.split(b"\n", 1)
            if line.startswith(b"#"):
                comments.append(line[1:].decode().strip())
            else:
                lines.append(line)
        magic, size, maximum = lines
        if magic != b"P6" or maximum != b"255":
            raise AssertionError(f"an unexpected picture from x11_window: {magic} {size} {maximum}")
        width, height = map(int, size.split())
        return cls(width, height, rest), comments

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.rgb[offset:offset + 3])

    def crop(self, left, top, width, height):
        """The part at the given rectangle, clipped to the picture."""
        left, top = max(0, left), max(0, top)
        right, bottom = min(self.width, left + width), min(self.height, top + height)
        if right <= left or bottom <= top:
            raise AssertionError(f"the rectangle {left, top, width, height} lies outside a "
                                 f"{self.width}×{self.height} picture")
        stride = self.width * 3
        return Picture(right - left, bottom - top, b"".join(
            self.rgb[y * stride + left * 3:y * stride + right * 3] for y in range(top, bottom)))

    def png(self):
        stride = self.width * 3
        rows = b"".join(b"\0" + self.rgb[y * stride:(y + 1) * stride] for y in range(self.height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 6)) +
                chunk(b"IEND", b""))


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


class HeldAnswer:
    """A loopback address whose answer is held until release(): a page's fetch of it resolves only then."""

    def __init__(self):
        released = self.released = threading.Event()
        self.asked = threading.Event()
        held = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                held.asked.set()
                released.wait(START_TIMEOUT)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class WebDriver:
    """One WebKitWebDriver process and one session on the program under test."""

    def __init__(self, env, args=(), capabilities=None):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        # A session (and process group) of its own: everything the driver starts, the program and the core the
        # program starts included, is ended with it in quit(), however the test ends.
        self.process = subprocess.Popen([WEBDRIVER, f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        _live_groups.add(self.process.pid)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        self.gates = []
        try:
            self._start_session(args, capabilities)
        except BaseException:
            self.quit()
            raise

    def _start_session(self, args, capabilities):
        wait_for(self._ready, timeout=START_TIMEOUT, message="WebKitWebDriver to listen")
        capabilities = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": ORLANET, "args": ["--automation", *args]},
                    **(capabilities or {}),
                }
            }
        }
        answer = self._request("POST", "/session", capabilities, timeout=START_TIMEOUT)
        self.session = answer["sessionId"]

    def _ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2) as r:
                return json.load(r)["value"].get("ready", True)
        except (OSError, ValueError):
            return False

    def _request(self, method, path, body=None, timeout=STEP_TIMEOUT):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            with e:  # the error holds the answer's connection
                value = json.load(e).get("value", {})
            raise WebDriverError(e.code, value.get("error"), value.get("message")) from None

    def command(self, method, path, body=None, timeout=STEP_TIMEOUT):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    # Scripts run in the top frame's main world (or the current frame after switch_to_frame).
    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=STEP_TIMEOUT):
        """`script` ends by calling arguments[arguments.length - 1] with its result."""
        self.command("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout + 10)

    def execute_after_answer(self, script, *args):
        """Runs `script` (with `args` as its arguments) in the page once this call has had its answer: for a
        script that ends or restarts the program, whose answer to the driver must not race the program's end
        (the driver then answers 500, having lost the program)."""
        gate = HeldAnswer()
        self.gates.append(gate)
        self.execute(
            "const rest = Array.from(arguments).slice(1);"
            "fetch(arguments[0], {mode: 'no-cors', cache: 'no-store'})"
            f"  .then(() => (function () {{ {script} }}).apply(null, rest));",
            gate.url, *args)
        wait_for(gate.asked.is_set, message="the page to wait for the test's go-ahead")
        gate.release()

    def invoke(self, name, args=None):
        """Calls a command through the page's bridge: {"ok": value} or {"error": value}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__orla_ipc.invoke(arguments[0], arguments[1]).then("
            "  (v) => done({ok: v === undefined ? null : v}), (e) => done({error: e}));",
            name, {} if args is None else args)

    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

    def find(self, css):
        """The element the CSS selector finds first (fails with "no such element" when there is none)."""
        return self.command("POST", "/element", {"using": "css selector", "value": css})[self.ELEMENT]

    def click(self, css):
        """Clicks the first element `css` finds the way a person does (scrolled into view first; pointer input,
        a user gesture)."""
        self.command("POST", f"/element/{self.find(css)}/click", {})

    def type(self, css, text):
        """Types `text` into the first element `css` finds, key by key."""
        self.command("POST", f"/element/{self.find(css)}/value", {"text": text})

    def navigate(self, url):
        self.command("POST", "/url", {"url": url}, timeout=START_TIMEOUT)

    def window_rect(self):
        return self.command("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.command("POST", "/window/rect", rect)

    def window_handles(self):
        return self.command("GET", "/window/handles")

    # A mark the page draws over its top-left corner while a picture is taken: once the screen shows it, the
    # window shows every change the page made before it (WebKit hands its frames to the window in order).
    FRAME_MARK = (255, 0, 255)
    _SHOW_MARK = """
const done = arguments[arguments.length - 1];
document.fonts.ready.then(() => {
  const mark = document.createElement('div');
  mark.id = '__orla_frame_mark';
  mark.style.cssText = 'position:fixed;left:0;top:0;width:4px;height:4px;margin:0;padding:0;border:0;' +
    'z-index:2147483647;pointer-events:none;background:rgb(255,0,255)';
  document.documentElement.appendChild(mark);
  done([innerWidth, innerHeight, window.devicePixelRatio || 1]);
});"""
    # The mark gone; the page's size, and the rectangle of the element (if any) with whether it is wholly in view:
    # inside the viewport and the visible box of every element around it that scrolls or clips.
    _HIDE_MARK = """
document.getElementById('__orla_frame_mark')?.remove();
const e = arguments[0];
let rect = null;
if (e) {
  const r = e.getBoundingClientRect();
  let inView = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth &&
    r.bottom <= innerHeight;
  for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const style = getComputedStyle(a);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const b = a.getBoundingClientRect();
    const left = b.left + a.clientLeft, top = b.top + a.clientTop;
    inView = inView && r.left >= left && r.top >= top && r.right <= left + a.clientWidth &&
      r.bottom <= top + a.clientHeight;
  }
  rect = [r.left, r.top, r.width, r.height, inView];
}
return [innerWidth, innerHeight, window.devicePixelRatio || 1, rect];"""

    def window_picture(self, element=None):
        """What the window shows of the page as it stands now, read from the X server as a user sees it: a
        Picture, and the rectangle of `element` in it (in device pixels) when one is given. The web view fills
        the window (the program draws no title bar of its own), so page coordinates times the device pixel ratio
        are window coordinates. A window that sticks out of the screen is moved to the screen's top-left corner
        first: the screen holds only what it shows."""
        def shown(viewport, marked):
            found = x11_window_picture()
            if found is None:
                return None
            picture, (x, y, width, height) = found
            expected = [round(v * viewport[2]) for v in viewport[:2]]
            if [width, height] != expected:
                return None  # the window has not taken the page's size yet
            if (picture.width, picture.height) != (width, height):
                self.set_window_rect(x=0, y=0)
                return None
            return picture if (picture.pixel(0, 0) == self.FRAME_MARK) == marked else None

        viewport = self.execute_async(self._SHOW_MARK)
        try:
            wait_for(lambda: shown(viewport, True), timeout=START_TIMEOUT,
                     message=f"the window to show the page's frame at {viewport[0]}×{viewport[1]}")
        finally:
            width, height, scale, rect = self.execute(self._HIDE_MARK, element)
        picture = wait_for(lambda: shown([width, height, scale], False), timeout=START_TIMEOUT,
                           message="the window to show the page's frame without the mark")
        if element is None:
            return picture, None
        if not rect[4]:
            raise AssertionError(f"the element at {rect[:4]} is not wholly in view: scroll it in first")
        return picture, [round(v * scale) for v in rect[:4]]

    def screenshot(self, path):
        """Saves a PNG of the window as it shows the page now at `path`."""
        picture, _ = self.window_picture()
        with open(path, "wb") as f:
            f.write(picture.png())

    # Elements, as a person reaches them: found, clicked, typed into.
    def find_xpath(self, xpath):
        """The element at `xpath` (its WebDriver reference), or None."""
        try:
            return self.command("POST", "/element", {"using": "xpath", "value": xpath})
        except WebDriverError as e:
            if e.error == "no such element":
                return None
            raise

    @staticmethod
    def _element_id(element):
        return next(iter(element.values()))

    def click_element(self, element):
        self.command("POST", f"/element/{self._element_id(element)}/click", {})

    def type_into(self, element, text):
        self.command("POST", f"/element/{self._element_id(element)}/value", {"text": text})

    def clear(self, element):
        self.command("POST", f"/element/{self._element_id(element)}/clear", {})

    def element_screenshot(self, element, path):
        """Saves a PNG of what `element` shows at `path`: the window's picture cut to the rectangle the page lays
        the element out at now. The element must be wholly in view (its scrolling containers scrolled to it)."""
        picture, box = self.window_picture(element)
        with open(path, "wb") as f:
            f.write(picture.crop(*box).png())

    def alert_text(self):
        return self.command("GET", "/alert/text")

    def accept_alert(self):
        self.command("POST", "/alert/accept", {})

    def dismiss_alert(self):
        self.command("POST", "/alert/dismiss", {})

    def switch_to_frame(self, index):
        self.command("POST", "/frame", {"id": index})

    def switch_to_parent(self):
        self.command("POST", "/frame/parent", {})

    @contextlib.contextmanager
    def frame(self, index):
        """Scripts run in the frame `index` of the top page within the block."""
        self.switch_to_frame(index)
        try:
            yield
        finally:
            self.switch_to_parent()

    def _children(self):
        """Pids of the processes the driver started (the program under test)."""
        return child_pids(self.process.pid)

    def quit(self):
        """Ends the session and the driver, and waits until the program has ended too, so that the next
        test's program does not find it still holding the single-instance name. A second call does nothing."""
        if self.process.returncode is not None:
            return
        try:
            self._end_programs()
        finally:
            end_group(self.process.pid, grace=5.0)
            _live_groups.discard(self.process.pid)
            for gate in self.gates:
                gate.close()

    def _end_programs(self):
        programs = self._children()
        try:
            if self.session:
                self._request("DELETE", f"/session/{self.session}", timeout=STEP_TIMEOUT)
        except (OSError, WebDriverError):
            pass
        finally:
            stop_process(self.process)
            log = self.driver_log()
            # The driver's and the program's output, for a diagnosis; always when it holds a sanitizer's report: a
            # sanitizer build's UBSan writes its reports there (next to ASan, GCC's runtime ignores their log_path),
            # where the test's sanitizer gate does not see them.
            if os.environ.get("ORLA_E2E_DRIVER_LOG") or "runtime error:" in log or "Sanitizer" in log:
                sys.stderr.write(f"--- WebKitWebDriver and program output ---\n{log}\n---\n")
            self.log.close()
        # The driver does not always end the program it started: ask it to exit the way a session logout
        # does, which runs the program's normal exit path.
        for pid in programs:
            if process_alive(pid):
                os.kill(pid, signal.SIGTERM)
        for pid in programs:
            try:
                wait_for(lambda: not process_alive(pid), timeout=30, message=f"program {pid} to end")
            except AssertionError:
                os.kill(pid, signal.SIGKILL)
                raise

    def driver_log(self):
        if self.log.closed:
            return ""
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


class ShellTestCase(unittest.TestCase):
    """Starts the program under WebKitWebDriver with a private home for each test, on its own page."""

    # Further WebDriver capabilities of the session.
    capabilities = {}

    def _program_env(self):
        """The program's environment: a private home, and what the test class adds (extra_env)."""
        env = dict(os.environ)
        # The updater follows the environment's proxy settings; the tests' mirrors are on this machine.
        for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            # The machine-wide data folder too: the program never writes the real one in a test.
            "PROGRAMDATA": os.path.join(self.home, "programdata"),
            # The core's files too (the session's runtime folder stays the session's).
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "NO_COLOR": "1",
            # No accessibility bus: WebKit would ask the session bus for one, which starts a bus daemon of
            # its own (and its warnings) in every test.
            "AT_SPI_BUS_ADDRESS": "unix:path=" + os.path.join(self.home, "no-accessibility-bus"),
        })
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        # Drawn without WebKit's compositing layer, as the program draws on a software rasteriser (as here), and
        # on a machine with a GPU too: less memory and CPU on CI machines. Pictures come from the X server.
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        env.update(self.extra_env())
        return env

    def extra_env(self):
        """Further environment for the program under test (created in self.home)."""
        return {}

    # The tests of a class that sets this share one program and its private home, in turn: each test starts on
    # the start page loaded afresh (the page's own state is gone; the home's files and web storage stay). A class
    # whose tests end, restart or crash the program, change what the next test would see first, or need a first
    # start, keeps a program of its own per test.
    shared_window = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._shared = None  # (home, env, driver) of the class's program, once started

    def setUp(self):
        if not os.path.exists(ORLANET):
            self.fail(f"no program at {ORLANET} (set ORLA_BIN_DIR)")
        if self.shared_window and self._shared:
            self.home, self.env, self.driver = self._shared
            if self._reload():
                return
            # The previous test left a program that no longer answers: this test gets a new one.
            self.driver.quit()
            self._launch()
            return
        self.home = tempfile.mkdtemp(prefix="orla-e2e-")
        # Cleanups run last first: the driver's quit, then whatever still names the home ends, then the home goes.
        cleanup = self.addClassCleanup if self.shared_window else self.addCleanup
        cleanup(shutil.rmtree, self.home, True)
        _live_homes.add(self.home)
        cleanup(_live_homes.discard, self.home)
        cleanup(end_processes_naming, self.home)
        self.env = self._program_env()
        self._launch()

    def _launch(self):
        self.driver = WebDriver(self.env, capabilities=self.capabilities)
        if self.shared_window:
            type(self)._shared = (self.home, self.env, self.driver)
            self.addClassCleanup(self.driver.quit)
        else:
            self.addCleanup(self.driver.quit)
        # The program loads its start page by itself once the driver has its view.
        self._wait_for_page()

    def _wait_for_page(self):
        wait_for(lambda: self.driver.execute("return document.readyState === 'complete' && !!window.__orla_ipc"),
                 timeout=START_TIMEOUT, message="the page and its bridge")
        self.wait_for_update_check()

    def wait_for_update_check(self):
        """Waits until the page's update checks at start have ended and their banners show what they found: a
        banner coming in pushes the page down, and a click taken meanwhile lands beside its target."""
        wait_for(lambda: self.driver.execute(UPDATE_CHECK_DONE), timeout=START_TIMEOUT,
                 message="the page's start-up update check to end")

    def _open_start_page(self):
        self.driver.navigate(START_PAGE)
        self._wait_for_page()

    def forget_between_tests(self):
        """What a test of a shared program leaves behind that the next test must not find, undone before the
        start page loads again (the page's own state goes with the reload)."""

    def _reload(self):
        """Loads the start page afresh in the class's program; False when the program does not answer."""
        try:
            self.forget_between_tests()
            self._open_start_page()
            return True
        except (OSError, WebDriverError, AssertionError) as e:
            sys.stderr.write(f"the class's program did not load its start page again ({e}): starting a new one\n")
            return False

    def relaunch(self):
        """Ends the program and starts it again on the same home (its files, secrets and web storage)."""
        self.driver.quit()
        self._launch()

    def save_tokens(self, access, refresh):
        """Saves a session's two tokens in the secrets store, where a page that starts restores them from."""
        for name, token in (("refresh_token", refresh), ("access_token", access)):
            answer = self.driver.invoke("cmd_secret_set", {"name": name, "value": token})
            if answer != {"ok": None}:
                raise AssertionError(f"saving {name} failed: {answer}")

    def relaunch_signed_in(self, access="a-token-7f3a", refresh="r-token-7f3a"):
        """Saves a session's two tokens in the secrets store and starts the program again: the interface
        opens signed in, on its home page."""
        self.save_tokens(access, refresh)
        self.relaunch()

    def reload_signed_in(self, access="a-token-7f3a", refresh="r-token-7f3a"):
        """Saves a session's two tokens in the secrets store and loads the start page afresh, which restores the
        session from there as a start does: the interface shows signed in, on its home page, while the program
        goes on (a test of what a start of the program does with a saved session uses relaunch_signed_in)."""
        self.save_tokens(access, refresh)
        self._open_start_page()

    def program(self, *args, timeout=START_TIMEOUT):
        """Runs a second copy of the program in the same session and returns its exit status."""
        return subprocess.run([ORLANET, *args], env=self.env, timeout=timeout, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode


def connecting_env(home):
    """Further environment for a program that connects the core in a test: the desktop proxy kept in memory,
    and a systemctl that knows no TUN service (a connect ends one that is not there)."""
    systemctl = os.path.join(home, "systemctl")
    with open(systemctl, "w") as f:
        f.write('#!/bin/sh\nfor a; do unit=$a; done\necho "Unit $unit not found." >&2\nexit 5\n')
    os.chmod(systemctl, stat.S_IRWXU)
    settings = os.path.join(home, "settings.json")
    with open(settings, "w") as f:
        # The core's two ports are the test's own, not the machine's well-known 2080 and 9090.
        json.dump({"ORLA_SYSTEMCTL_PROGRAM": systemctl, "ORLA_CORE_MIXED_PORT": str(free_port()),
                   "ORLA_CORE_CLASH_PORT": str(free_port())}, f)
    return {"GSETTINGS_BACKEND": "memory", "ORLA_TEST_SETTINGS": settings}


DEMO_CONTROL_PLANE = os.path.join(BIN_DIR, "demo-control-plane")


class DemoControlPlane:
    """The demo control plane on a free loopback port with its demo account (`email`, and the given password);
    its log is kept: one line per request ("POST /api/v1/auth/login -> 200") and the codes it would mail."""

    PREFIX = "[demo-control-plane] "

    def __init__(self, demo_password=None):
        command = [DEMO_CONTROL_PLANE, "--port", "0"]
        if demo_password:
            command += ["--demo-password", demo_password]
        self.lines = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            self.base = wait_for(lambda: self._find(r"^listening on (http://127\.0\.0\.1:\d+)"),
                                 timeout=START_TIMEOUT, message="the demo control plane to listen").group(1)
            self.email = wait_for(lambda: self._find(r"^demo account: e-mail (\S+),"),
                                  message="the demo account").group(1)
        except BaseException:
            self.stop()
            raise

    def _read(self):
        for line in self.process.stderr:
            with self.lock:
                self.lines.append(line.rstrip("\n").removeprefix(self.PREFIX))

    def _find(self, pattern):
        """The last log line that matches `pattern` (its match), or None."""
        with self.lock:
            for line in reversed(self.lines):
                found = re.search(pattern, line)
                if found:
                    return found
        return None

    def requests(self, method, path):
        """How many requests of `method` to `path` (a prefix, which may go on to the answer's status) it logged."""
        with self.lock:
            return sum(1 for line in self.lines if line.startswith(f"{method} {path}"))

    def code_for(self, email):
        """The last verification code the demo mailed to `email`."""
        found = wait_for(lambda: self._find(r"verification code for " + re.escape(email) + r": (\d{6})$"),
                         message=f"a verification code for {email}")
        return found.group(1)

    def sign_in_as_device(self, password, device, client="windows/0.5.20"):
        """Signs the demo account in as another device would, with its own device id and client header."""
        request = urllib.request.Request(
            self.base + "/api/v1/auth/login", method="POST",
            data=json.dumps({"email": self.email, "password": password}).encode(),
            headers={"Content-Type": "application/json", "x-orla-device": device, "x-orla-client": client})
        with urllib.request.urlopen(request, timeout=10) as r:
            return json.load(r)

    def stop(self):
        stop_process(self.process)
        self.reader.join(timeout=STEP_TIMEOUT)  # it ends with the log's last line
        self.process.stderr.close()


def totp(secret, at=None, step=0):
    """The RFC 6238 code (SHA-1, 30 s, six digits) of a base32 key, `step` periods away from `at` (now)."""
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    counter = int((time.time() if at is None else at) // 30) + step
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    return "%06d" % ((struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000)


X11_WINDOW = os.environ.get("ORLA_X11_WINDOW", "")
WINDOW_TITLE = "OrlaNet"


def x11_window_info():
    """What the X server knows of the window titled "OrlaNet", or None when there is none."""
    run = subprocess.run([X11_WINDOW, "info", WINDOW_TITLE], capture_output=True, text=True, timeout=10)
    return json.loads(run.stdout) if run.returncode == 0 else None


def x11_close_window():
    """Presses the window's close button the way a window manager does (WM_DELETE_WINDOW)."""
    subprocess.run([X11_WINDOW, "close", WINDOW_TITLE], check=True, timeout=10)


def x11_press_key(keysym):
    """Gives the window the keyboard and presses the key `keysym` (an X keysym name) there, as a user does: the
    key goes through the toolkit, which keys sent by the driver skip."""
    subprocess.run([X11_WINDOW, "key", WINDOW_TITLE, keysym], check=True, timeout=10)


def x11_drop(uri):
    """Drags `uri` from another program onto the middle of the window and drops it; what the window answered."""
    run = subprocess.run([X11_WINDOW, "drop", WINDOW_TITLE, uri], capture_output=True, text=True, timeout=30,
                         check=True)
    return json.loads(run.stdout)


def install_recording_browser(env, home):
    """Registers a stand-in browser as the desktop's handler of https and mail addresses in the private home of
    `env`; it records each address it is asked to open. Answers a function that lists them."""
    opened = os.path.join(home, "opened.txt")
    with contextlib.suppress(FileNotFoundError):  # what an earlier test of a shared program had opened
        os.remove(opened)
    recorder = os.path.join(home, "record-open")
    with open(recorder, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(recorder, stat.S_IRWXU)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "orla-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                f"Exec={recorder} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n")
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=orla-test-browser.desktop\n"
                "x-scheme-handler/mailto=orla-test-browser.desktop\n")

    def recorded():
        if not os.path.exists(opened):
            return []
        with open(opened) as f:
            return f.read().split()

    return recorded


CERT_DIR = os.environ.get("ORLA_TEST_CERT_DIR", "")


class HttpsSite:
    """A web site on a loopback port over TLS (the test build's server certificate, whose authority is
    ROOT_CERTIFICATE): the paths of `files` answer their (content type, bytes), every other path a small page
    naming it; the paths asked for are recorded."""

    CERTIFICATE = os.path.join(CERT_DIR, "server-system.pem")
    ROOT_CERTIFICATE = os.path.join(CERT_DIR, "system-root.pem")

    def __init__(self, files=None):
        self.paths = []
        self.files = dict(files or {})
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.paths.append(self.path)
                content_type, body = site.files.get(self.path, (
                    "text/html", f"<!doctype html><title>site</title><p id=page>site page {self.path}</p>".encode()))
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.CERTIFICATE, os.path.join(CERT_DIR, "server-system.key"))
        # The handshake happens on the handler's first read, in its own thread: done in accept() it would hold
        # the server's one accepting thread (and close()) while a client that opened a connection says nothing.
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True, do_handshake_on_connect=False)
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


SNI_HOST = os.environ.get("ORLA_SNI_HOST", "")


class TrayHost:
    """The minimal StatusNotifier tray host (sni_host.cpp), asked one line at a time over its stdin. Its
    failed calls go to the test's own error output."""

    def __init__(self, env):
        self.process = subprocess.Popen([SNI_HOST], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.buffer = b""
        ready = self._read_line(START_TIMEOUT)
        if ready != "ready":
            self.close()
            raise AssertionError(f"the tray host did not start: {ready!r}")

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the tray host did not answer within {timeout:.0f}s")
            readable, _, _ = select.select([self.process.stdout], [], [], left)
            if readable:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    raise AssertionError("the tray host ended")
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def ask(self, verb, arg=""):
        """One request; answers the text after the verb (an "error" line fails the test)."""
        self.process.stdin.write(f"{verb} {arg}\n".encode() if arg else f"{verb}\n".encode())
        self.process.stdin.flush()
        # Each call the host makes is bounded by 5 s; a click makes three.
        line = self._read_line(STEP_TIMEOUT)
        if line.startswith("error "):
            raise AssertionError(f"the tray host failed: {line}")
        got_verb, _, rest = line.partition(" ")
        if got_verb != verb:
            raise AssertionError(f"the tray host answered {line!r} to {verb!r}")
        return rest

    def item(self):
        """(bus name, object path) of the registered item, or None."""
        answer = self.ask("item")
        return None if answer == "-" else tuple(answer.split(" ", 1))

    def menu_item(self, label):
        """The menu's item id for `label`, 0 when the menu has none."""
        return int(self.ask("label", label))

    def click(self, label):
        """Sends "clicked" to the menu item labelled `label`; answers its id (0: no such item, or the event
        was refused, e.g. because the menu was rebuilt in between: nothing was delivered)."""
        return int(self.ask("click", label))

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def bus_name_pid(name):
    """The process id owning a unique name on the session bus."""
    run = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          name], capture_output=True, text=True, timeout=10, check=True)
    return int(run.stdout.strip().strip("(),").split()[-1])


class CheckupPage:
    """The network check-up as a test reads it, for test cases that drive a window (`self.driver`)."""

    def open_checkup(self):
        """Opens the check-up from the home page's side bar (once it is shown); the text of its conclusion once it
        has one."""
        wait_for(lambda: self.driver.execute("return !!document.querySelector('[data-nav=checkup]')"),
                 message="the check-up's entry")
        self.driver.click("[data-nav=checkup]")
        return wait_for(lambda: self.driver.execute(
            "const c = document.querySelector('[data-conclusion]'); return c && c.textContent;"),
            timeout=60, message="the check-up's conclusion")

    def steps(self):
        """Each step's state and detail text, in order."""
        return self.driver.execute(
            "return [...document.querySelectorAll('[data-step]')].map((s) => [s.dataset.state,"
            " s.querySelector('[data-detail]').textContent]);")


def x11_window_picture():
    """What the screen shows of the window titled "OrlaNet" (its own dialogs and pop-ups over it included), and
    where the whole window lies on the screen (x, y, width, height); None while no such window shows."""
    run = subprocess.run([X11_WINDOW, "picture", WINDOW_TITLE], capture_output=True, timeout=60)
    if run.returncode in (1, 3):
        return None
    if run.returncode != 0:
        raise AssertionError(f"x11_window picture failed ({run.returncode}): {run.stderr.decode(errors='replace')}")
    picture, comments = Picture.from_ppm(run.stdout)
    geometry = next(c.split()[1:] for c in comments if c.startswith("window "))
    return picture, tuple(map(int, geometry))


def x11_window_png():
    """What the screen shows of the window titled "OrlaNet" as a PNG picture, taken through X11 (also when the
    page's web process, and with it the driver's session, is gone); fails while no such window shows."""
    found = x11_window_picture()
    if found is None:
        raise AssertionError("no window titled OrlaNet shows on the screen")
    return found[0].png()
