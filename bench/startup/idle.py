#!/usr/bin/env python3
"""What an idle window costs: the processor time of OrlaNet's window in four states, against a bare WebKitGTK
window showing the same built page, and the memory of a connected window over time.

OrlaNet runs under WebKitWebDriver (the window tests' harness, tests/e2e/orla_e2e.py) against the demo control
plane on a free loopback port, with the stand-in core on ports of its own and a private home: this needs a test
build's programs (--bin-dir: orlanet, demo-control-plane, sing-box), whose code is the product's with the test
settings compiled in. The window draws as it would for a user: compositing follows the program's own choice
(nothing sets WEBKIT_DISABLE_COMPOSITING_MODE).

Each round measures the bare window, then OrlaNet in four states, each after --settle seconds, over --seconds:
  sign-in page, visible; home, signed in, not connected; home, connected, visible; home, connected, hidden
  (hidden to the tray). CPU is the user and system time of the window's process and every process below it but
the core (the web and network processes), in percent of one core. The last round then samples the PSS of the
same processes every --curve-step seconds for --curve-minutes while connected and visible.

Usage: idle.py --bin-dir BIN --bare BARE_WINDOW --dist DIST [--rounds N] [--seconds S] [--settle S] [--bare-settle S]
               [--curve-minutes M] [--curve-step S] --out RESULT.json
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STATES = ("signin_visible", "home_disconnected", "connected_visible", "connected_hidden")
TICKS = os.sysconf("SC_CLK_TCK")


def descendants(pid):
    """`pid` and every process below it, found through /proc (children files)."""
    found, queue = [], [pid]
    while queue:
        p = queue.pop()
        found.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    queue += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except (OSError, IndexError, ValueError):
        return None


def window_processes(root):
    return [p for p in descendants(root) if name_of(p) not in ("sing-box", "WebKitWebDriver")]


def cpu_percent(root, seconds):
    """Percent of one core the window's processes used over `seconds` (processes alive at both ends)."""
    before = {p: cpu_ticks(p) for p in window_processes(root)}
    start = time.monotonic()
    time.sleep(seconds)
    after = {p: cpu_ticks(p) for p in window_processes(root)}
    elapsed = time.monotonic() - start
    by_name = {}
    for p in after:
        if before.get(p) is not None and after[p] is not None:
            by_name[name_of(p)] = by_name.get(name_of(p), 0) + after[p] - before[p]
    if os.environ.get("IDLE_BREAKDOWN"):
        print("  " + ", ".join(f"{n} {100.0 * t / TICKS / elapsed:.2f} %" for n, t in by_name.items()), file=sys.stderr)
    return 100.0 * sum(by_name.values()) / TICKS / elapsed


def pss_kib(root):
    total = 0
    for p in window_processes(root):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return total


def fresh_env(root):
    env = dict(os.environ)
    for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "WEBKIT_DISABLE_COMPOSITING_MODE",
                 "LOCALAPPDATA", "APPDATA", "RUST_LOG"):
        env.pop(name, None)
    env.update({
        "HOME": root,
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_STATE_HOME": os.path.join(root, "state"),
        "PROGRAMDATA": os.path.join(root, "programdata"),
        "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
        "NO_COLOR": "1",
        "GDK_BACKEND": "x11",
        "AT_SPI_BUS_ADDRESS": "unix:path=" + os.path.join(root, "no-accessibility-bus"),
    })
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def measure_bare(args):
    root = tempfile.mkdtemp(prefix="orla-idle-bare-")
    process = subprocess.Popen([args.bare, args.dist, "1100", "760"], env=fresh_env(root),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(args.bare_settle)
        return cpu_percent(process.pid, args.seconds)
    finally:
        process.terminate()
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        shutil.rmtree(root, ignore_errors=True)


def measure_orlanet(args, e2e, curve):
    """The four states in one run of the program; the memory curve too when `curve`."""
    root = tempfile.mkdtemp(prefix="orla-idle-")
    demo = e2e.DemoControlPlane()
    driver = None
    try:
        env = fresh_env(root)
        env.update(e2e.connecting_env(root))

        def launch():
            d = e2e.WebDriver(env)
            d.navigate(e2e.START_PAGE)
            e2e.wait_for(lambda: d.execute("return document.readyState === 'complete' && !!window.__orla_ipc"),
                         timeout=e2e.START_TIMEOUT, message="the page and its bridge")
            return d

        def program():
            return driver._children()[0]

        def on_page(name):
            e2e.wait_for(lambda: driver.execute(
                f"const e = document.querySelector('[data-page]'); return e && e.dataset.page === '{name}'"),
                timeout=e2e.START_TIMEOUT, message=f"the {name} page")

        def run(body, *values):
            return driver.execute_async(
                "const done = arguments[arguments.length - 1]; const args = Array.from(arguments).slice(0, -1);"
                f"const t = window.__orla_test; (async () => {{ {body} }})().then(done, (e) => done(String(e)));",
                *values)

        figures = {}
        driver = launch()
        on_page("login")
        time.sleep(args.settle)
        figures["signin_visible"] = cpu_percent(program(), args.seconds)

        # Signed in: an account registered through the demo, its tokens saved, the program started again.
        email = "idle@orlanet.test"
        password = "idle-pass-7f3a"
        run("t.session.get().setApiBase(args[0]);", demo.base)
        driver.invoke("cmd_register", {"apiBase": demo.base, "email": email, "password": password})
        tokens = driver.invoke("cmd_verify_code", {"apiBase": demo.base, "email": email,
                                                   "code": demo.code_for(email)})["ok"]
        for name in ("refresh_token", "access_token"):
            driver.invoke("cmd_secret_set", {"name": name, "value": tokens[name]})
        driver.quit()
        driver = launch()
        on_page("home")
        e2e.wait_for(lambda: driver.execute("return document.querySelectorAll('[data-scene]').length") == 4,
                     timeout=e2e.START_TIMEOUT, message="the line list")
        time.sleep(args.settle)
        figures["home_disconnected"] = cpu_percent(program(), args.seconds)

        driver.click("button[data-power]")
        e2e.wait_for(lambda: driver.invoke("cmd_is_connected") == {"ok": True}, timeout=60, message="a connection")
        e2e.wait_for(lambda: driver.execute("return !!document.querySelector('[data-test-line=ok]')"), timeout=60,
                     message="the connectivity test")
        time.sleep(args.settle)
        figures["connected_visible"] = cpu_percent(program(), args.seconds)

        driver.invoke("cmd_hide_to_tray")
        e2e.wait_for(lambda: driver.execute("return document.visibilityState") == "hidden", message="hidden")
        time.sleep(args.settle)
        figures["connected_hidden"] = cpu_percent(program(), args.seconds)

        driver.invoke("cmd_show_main_window")
        e2e.wait_for(lambda: driver.execute("return document.visibilityState") == "visible", message="visible")
        if curve:
            points = []
            start = time.monotonic()
            while True:
                at = time.monotonic() - start
                points.append([round(at), pss_kib(program())])
                print(f"memory   {at / 60:4.1f} min  PSS {points[-1][1] / 1024:.0f} MiB", file=sys.stderr)
                if at >= args.curve_minutes * 60:
                    break
                time.sleep(min(args.curve_step, max(0.0, args.curve_minutes * 60 - at)))
            figures["pss_curve"] = points
        return figures
    finally:
        if driver is not None:
            driver.quit()
        demo.stop()
        e2e.end_processes_naming(root)
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("bin_dir", "bare", "dist", "out"):
        parser.add_argument("--" + name.replace("_", "-"), dest=name, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--bare-settle", type=float, default=15,
                        help="seconds the bare window gets after its start (its first frames compile shaders)")
    parser.add_argument("--curve-minutes", type=float, default=10)
    parser.add_argument("--curve-step", type=float, default=30)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("idle.py needs an X display and a D-Bus session: run it under xvfb-run -a dbus-run-session")
    os.environ["ORLA_BIN_DIR"] = os.path.abspath(args.bin_dir)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
    import orla_e2e as e2e  # reads ORLA_BIN_DIR when imported

    rounds = []
    for i in range(args.rounds):
        bare = measure_bare(args)
        print(f"round {i + 1}/{args.rounds} bare window {bare:.2f} %", file=sys.stderr)
        ours = measure_orlanet(args, e2e, curve=i == args.rounds - 1)
        print(f"round {i + 1}/{args.rounds} OrlaNet " +
              ", ".join(f"{s} {ours[s]:.2f} %" for s in STATES), file=sys.stderr)
        rounds.append({"bare": bare, **ours})
    summary = {}
    for key in ("bare", *STATES):
        values = [r[key] for r in rounds]
        summary[key] = {"min": min(values), "median": statistics.median(values), "max": max(values)}
    with open(args.out, "w") as f:
        json.dump({"seconds": args.seconds, "settle": args.settle, "rounds": rounds, "summary": summary,
                   "curve_minutes": args.curve_minutes, "pss_curve": rounds[-1].get("pss_curve", []),
                   "load": os.getloadavg()}, f, indent=1)


if __name__ == "__main__":
    main()
