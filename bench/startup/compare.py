#!/usr/bin/env python3
"""Starts a bare WebKitGTK window and OrlaNet alternately on the same built page and measures each from outside.

Run it on an X display with a D-Bus session (bench/run.sh does: xvfb-run -a dbus-run-session). Every start gets
fresh data folders (XDG data, cache, config and state, HOME, the machine-wide folder), so neither program finds
a cache the other one or an earlier run left. One start of each comes first and is not counted: it pays for
what the first program of a session pays once (the accessibility bus starting, libraries read from disk), and
it gives the bare window the size OrlaNet's window opens with.

Each counted start is followed by a second start of the same program on the same folders (what the first one
left: caches, web storage, settings), whose first frame and fully drawn times are kept as the second start's.

For each start, frame_watch reports the time from the process start to the window's first frame and to its
fully drawn picture, and the UI process's RSS and the PSS of the UI, web and network processes at --memory-at
seconds; a run ends once both are known (at --max-seconds at the latest). The result file holds every run and,
per program, min, median and max of each figure.

Usage: compare.py --watch FRAME_WATCH --bare BARE_WINDOW --orlanet ORLANET --dist DIST [--runs N]
                  [--memory-at S] [--max-seconds T] [--snapshots DIR] --out RESULT.json
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import zlib

FIGURES = ("first_frame_ms", "drawn_ms", "ui_rss_kib", "pss_kib", "map_ms", "second_first_frame_ms",
           "second_drawn_ms")


def fresh_environment(root):
    env = dict(os.environ)
    for name in ("data", "cache", "config", "state", "home", "machine"):
        os.makedirs(os.path.join(root, name))
    env.update({
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_STATE_HOME": os.path.join(root, "state"),
        # OrlaNet's machine-wide data folder (else /var/lib/orlaWarden, shared by every run).
        "PROGRAMDATA": os.path.join(root, "machine"),
        "GDK_BACKEND": "x11",
    })
    for name in ("LOCALAPPDATA", "APPDATA", "RUST_LOG"):
        env.pop(name, None)
    return env


def start_once(args, program, window, snapshot=None, second=False):
    command = [args.watch, "--memory-at", str(args.memory_at), "--max-seconds", str(args.max_seconds)]
    if snapshot:
        command += ["--snapshot", snapshot]
    if program == "bare":
        command += ["--", args.bare, args.dist, *window]
    else:
        command += ["--", args.orlanet]
    root = tempfile.mkdtemp(prefix="orla-startup-")
    try:
        env = fresh_environment(root)
        result = watch(command, env, args)
        result["program"] = program
        if second and result["ok"]:
            again = watch(command, env, args)
            result["ok"] = again["ok"]
            result["second_first_frame_ms"] = again.get("first_frame_ms")
            result["second_drawn_ms"] = again.get("drawn_ms")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return result


def watch(command, env, args):
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          timeout=args.max_seconds + 60)
    lines = done.stdout.strip().splitlines()
    result = json.loads(lines[-1]) if lines else {}
    result["ok"] = done.returncode == 0 and result.get("drawn_ms") is not None and not result.get("exited_early")
    return result


def ppm_to_png(ppm, png):
    """The watcher's last picture as a PNG file (one to look at; the PPM is removed)."""
    with open(ppm, "rb") as f:
        magic, size, _, pixels = f.read().split(b"\n", 3)
    width, height = map(int, size.split())
    stride = width * 3
    raw = b"".join(b"\0" + pixels[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(png, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    os.remove(ppm)


def summary(runs, memory_at_ms):
    out = {}
    for program in ("bare", "orlanet"):
        good = [r for r in runs if r["program"] == program and r["ok"]]
        figures = {"runs": len(good), "failed": sum(1 for r in runs if r["program"] == program and not r["ok"])}
        for figure in FIGURES:
            values = [r[figure] for r in good if r.get(figure) is not None]
            if values:
                figures[figure] = {"min": min(values), "median": statistics.median(values), "max": max(values)}
        figures["unsettled"] = sum(1 for r in good if not r.get("settled", True))
        figures["drawn_after_memory"] = sum(1 for r in good if r["drawn_ms"] > memory_at_ms)
        out[program] = figures
    return out


def describe(result):
    if not result["ok"]:
        return f"{result['program']:8} failed ({json.dumps(result)[:200]})"
    return (f"{result['program']:8} first frame {result['first_frame_ms'] / 1000:.2f} s, drawn "
            f"{(result['drawn_ms'] or 0) / 1000:.2f} s, UI RSS {result['ui_rss_kib'] / 1024:.0f} MiB, "
            f"PSS {result['pss_kib'] / 1024:.0f} MiB" +
            (f"; second start: first frame {result['second_first_frame_ms'] / 1000:.2f} s"
             if result.get("second_first_frame_ms") is not None else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("watch", "bare", "orlanet", "dist", "out"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--memory-at", type=float, default=10)
    parser.add_argument("--max-seconds", type=float, default=60)
    parser.add_argument("--snapshots", help="folder for each program's last picture in the last run (PNG)")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("compare.py needs an X display and a D-Bus session: run it under xvfb-run -a dbus-run-session")

    warm_up = start_once(args, "orlanet", None)
    print(f"warm-up  {describe(warm_up)}", file=sys.stderr)
    if not warm_up.get("width"):
        sys.exit("compare.py: OrlaNet showed no window in the warm-up")
    window = (str(warm_up["width"]), str(warm_up["height"]))
    print(f"warm-up  {describe(start_once(args, 'bare', window))}", file=sys.stderr)
    runs = []
    for i in range(args.runs):
        for program in ("bare", "orlanet"):
            snapshot = None
            if args.snapshots and i == args.runs - 1:
                os.makedirs(args.snapshots, exist_ok=True)
                snapshot = os.path.join(args.snapshots, f"{program}.ppm")
            result = start_once(args, program, window, snapshot, second=True)
            if snapshot and os.path.exists(snapshot):
                ppm_to_png(snapshot, snapshot[:-len(".ppm")] + ".png")
            runs.append(result)
            print(f"run {i + 1}/{args.runs} {describe(result)}", file=sys.stderr)
    with open(args.out, "w") as f:
        json.dump({"memory_at": args.memory_at, "window": window, "runs": runs,
                   "summary": summary(runs, args.memory_at * 1000)}, f, indent=1)


if __name__ == "__main__":
    main()
