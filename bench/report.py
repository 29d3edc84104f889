#!/usr/bin/env python3
"""Prints the benchmarks' one table (Markdown) from the results of bench/run.sh.

  report.py --backend BACKEND.json --startup STARTUP.json --idle IDLE.json --dist DIST [--machine MACHINE.json]
  report.py --record-machine MACHINE.json

BACKEND.json is Google Benchmark's JSON output with repetitions, STARTUP.json the start-up comparison's result
(bench/startup/compare.py), IDLE.json the idle comparison's (bench/startup/idle.py) and DIST the built page both windows showed. Either result may be missing: its rows
then say so.
"""
import argparse
import datetime
import gzip
import json
import os
import re
import statistics
import subprocess

MIB = 1024 * 1024

# Back-end benchmarks: name -> (what it measures, goal in nanoseconds or None).
BACKEND = {
    "BM_CoreConfigSystemProxy": ("core configuration, system-proxy mode, 2,000 lines", 20e6),
    "BM_CoreConfigTun": ("core configuration, TUN mode, 2,000 lines", 20e6),
    "BM_UsableNodes": ("usable-node extraction, 2,000 lines", None),
    "BM_LineRoles": ("line roles: store the revision's headers, then look the roles up", None),
    "BM_RevisionHash": ("revision hash of the subscription text", None),
    "BM_LkgcRecordRead": ("strict record reader, full last-known-good record", None),
    "BM_BlobSeal": ("sealed blob: seal 1 MiB", None),
    "BM_BlobOpen": ("sealed blob: open 1 MiB", None),
    "BM_RedactCoreLog": ("redaction of a 1 MiB core log", None),
    "BM_DispatchAtOnce": ("dispatcher round trip of an at-once command", None),
}
UNIT_NS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def duration(ns):
    if ns >= 1e9:
        return f"{ns / 1e9:.2f} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"


def spread(values, fmt):
    return " / ".join(fmt(v) for v in (values["min"], values["median"], values["max"]))


def backend_rows(path):
    if not path or not os.path.exists(path):
        return [["back-end benchmarks", "not run", "", "", "", ""]]
    with open(path) as f:
        report = json.load(f)
    times = {}
    for b in report.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            if b.get("error_occurred"):
                times.setdefault(b["run_name"], {"error": b.get("error_message", "failed")})
            continue
        times.setdefault(b["run_name"], {"values": []}).setdefault("values", []).append(
            b["real_time"] * UNIT_NS[b.get("time_unit", "ns")])
    rows = []
    for name in list(BACKEND) + sorted(set(times) - set(BACKEND)):
        if name not in times:
            continue
        label, goal = BACKEND.get(name, (name, None))
        entry = times[name]
        if "error" in entry and not entry.get("values"):
            rows.append([label, "failed: " + entry["error"], "", "", "", "failed"])
            continue
        values = entry["values"]
        s = {"min": min(values), "median": statistics.median(values), "max": max(values)}
        if goal is None:
            status = ""
        elif s["median"] < goal:
            status = "met"
        else:
            status = f"missed by {duration(s['median'] - goal)}"
        rows.append([label, spread(s, duration), "", "", f"< {duration(goal).replace('.00', '')}" if goal else "",
                     status])
    return rows


def ratio_status(ratio, goal):
    return "met" if ratio <= goal else f"missed by {ratio - goal:.3f}×"


def startup_rows(path):
    if not path or not os.path.exists(path):
        return [["start-up comparison", "not run", "", "", "", ""]]
    with open(path) as f:
        result = json.load(f)
    ours, bare = result["summary"]["orlanet"], result["summary"]["bare"]
    seconds = result.get("memory_at", 10)
    rows = []
    if ours["runs"] == 0 or bare["runs"] == 0:
        return [["start-up comparison", f"no good run (OrlaNet failed {ours['failed']}, bare failed {bare['failed']})",
                 "", "", "", "missed"]]

    def time_row(label, figure, goal):
        o, b = ours[figure], bare[figure]
        ratio = o["median"] / b["median"]
        sec = lambda ms: f"{ms / 1000:.2f} s"
        rows.append([label, spread(o, sec), spread(b, sec), f"{ratio:.3f}×",
                     f"≤ {goal:.2f}×" if goal else "", ratio_status(ratio, goal) if goal else ""])

    def memory_row(label, figure, goal_ratio=None, goal_extra_mib=None):
        o, b = ours[figure], bare[figure]
        mib = lambda kib: f"{kib / 1024:.1f} MiB"
        if goal_extra_mib is not None:
            extra = (o["median"] - b["median"]) / 1024
            rows.append([label, spread(o, mib), spread(b, mib), f"{extra:+.1f} MiB", f"≤ +{goal_extra_mib} MiB",
                         "met" if extra <= goal_extra_mib else f"missed by {extra - goal_extra_mib:.1f} MiB"])
        else:
            ratio = o["median"] / b["median"]
            rows.append([label, spread(o, mib), spread(b, mib), f"{ratio:.3f}×", f"≤ {goal_ratio:.2f}×",
                         ratio_status(ratio, goal_ratio)])

    time_row("window mapped (process start →)", "map_ms", None)
    time_row("first frame of the page (process start →)", "first_frame_ms", 1.10)
    time_row("page fully drawn (process start →)", "drawn_ms", 1.15)
    if "second_first_frame_ms" in ours and "second_first_frame_ms" in bare:
        time_row("second start on the same folders: first frame", "second_first_frame_ms", None)
        time_row("second start on the same folders: fully drawn", "second_drawn_ms", None)
    memory_row(f"UI process RSS at {seconds:g} s", "ui_rss_kib", goal_extra_mib=12)
    memory_row(f"PSS of UI + web + network processes at {seconds:g} s", "pss_kib", goal_ratio=1.05)
    notes = []
    for name, s in (("OrlaNet", ours), ("bare", bare)):
        if s["failed"]:
            notes.append(f"{name}: {s['failed']} failed run(s) left out")
        if s["unsettled"]:
            notes.append(f"{name}: {s['unsettled']} run(s) still drawing at the end")
        if s.get("drawn_after_memory"):
            notes.append(f"{name}: memory read before the page was drawn in {s['drawn_after_memory']} run(s)")
    if notes:
        rows.append(["start-up runs", "; ".join(notes), "", "", "", ""])
    return rows


# Idle states: name -> (what the window shows, goal in percent of one core or None).
IDLE = {
    "signin_visible": ("idle CPU: sign-in page, visible", None),
    "home_disconnected": ("idle CPU: home, signed in, not connected", None),
    "connected_visible": ("idle CPU: home, connected, visible", 5.0),
    "connected_hidden": ("idle CPU: home, connected, hidden", 0.5),
}


def idle_rows(path):
    if not path or not os.path.exists(path):
        return [["idle comparison", "not run", "", "", "", ""]]
    with open(path) as f:
        result = json.load(f)
    summary = result["summary"]
    bare = summary["bare"]
    percent = lambda v: f"{v:.2f} %"
    rows = []
    for state, (label, goal) in IDLE.items():
        o = summary[state]
        ratio = o["median"] / bare["median"] if bare["median"] > 0 else float("inf")
        status = ""
        if goal is not None:
            status = "met" if o["median"] <= goal else f"missed by {o['median'] - goal:.2f} points"
        rows.append([label, spread(o, percent), spread(bare, percent), f"{ratio:.2f}×",
                     f"≤ {goal:g} % of a core" if goal is not None else "", status])
    curve = result.get("pss_curve") or []
    if curve:
        mib = lambda kib: f"{kib / 1024:.1f} MiB"
        values = [kib for _, kib in curve]
        minutes = curve[-1][0] / 60
        rows.append([f"PSS of UI + web + network processes, connected, over {minutes:g} min",
                     f"{mib(values[0])} at the start, {mib(max(values))} at most, {mib(values[-1])} at the end "
                     f"({(values[-1] - values[0]) / 1024:+.1f} MiB; {len(values)} samples)", "", "", "", ""])
    return rows


def initial_assets(dist):
    """The files the page loads before it runs: index.html's module script, its static imports (transitively),
    preloaded modules and style sheets. Chunks loaded with import() are left out: they load on demand."""
    with open(os.path.join(dist, "index.html"), encoding="utf-8") as f:
        html = f.read()
    scripts = re.findall(r'<script[^>]*\bsrc="([^"]+)"', html)
    scripts += re.findall(r'<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"', html)
    styles = re.findall(r'<link[^>]*rel="stylesheet"[^>]*href="([^"]+)"', html)
    seen, queue = [], [s.lstrip("/") for s in scripts]
    while queue:
        path = queue.pop(0)
        if path in seen:
            continue
        seen.append(path)
        with open(os.path.join(dist, path), encoding="utf-8") as f:
            code = f.read()
        # Static imports only: `import"./x.js"`, `from"./x.js"` (minified or not), never `import("./x.js")`.
        for target in re.findall(r'(?:\bfrom|\bimport)\s*["\'](\.{1,2}/[^"\']+\.js)["\']', code):
            queue.append(os.path.normpath(os.path.join(os.path.dirname(path), target)))
    return seen, [s.lstrip("/") for s in styles]


def weight_rows(dist):
    if not dist or not os.path.exists(os.path.join(dist, "index.html")):
        return [["the interface's weight", "no built page", "", "", "", ""]]
    scripts, styles = initial_assets(dist)
    rows = []
    for label, files, goal in (("initial JavaScript", scripts, 200_000), ("initial CSS", styles, None)):
        raw = zipped = 0
        for path in files:
            with open(os.path.join(dist, path), "rb") as f:
                data = f.read()
            raw += len(data)
            zipped += len(gzip.compress(data, compresslevel=9))
        text = f"{raw / 1000:.1f} kB raw, {zipped / 1000:.1f} kB gzip ({len(files)} file{'s' * (len(files) != 1)})"
        status = ""
        if goal:
            status = "met" if zipped < goal else f"missed by {(zipped - goal) / 1000:.1f} kB"
        rows.append([label, text, "", "", f"< {goal / 1000:.0f} kB gzip" if goal else "", status])
    return rows


def machine_line(path):
    if not path or not os.path.exists(path):
        return ""
    with open(path) as f:
        m = json.load(f)
    return (f"Measured {m['date']} on {m['cpu']} ({m['cores']} cores), {m['memory_gib']:.0f} GiB, {m['os']}, "
            f"WebKitGTK {m['webkit']}; load average {m['load']} at the start.\n")


def record_machine(path):
    """What the figures depend on, taken before the benchmarks run (the load average above all)."""
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory_kib = int(f.readline().split()[1])
    os_name = "Linux"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        os_name = fields.get("PRETTY_NAME", os_name).strip('"')
    try:
        webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True, text=True,
                                check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        webkit = "unknown"
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    machine = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), "cpu": cpu,
               "cores": os.cpu_count(), "memory_gib": memory_kib / MIB, "os": os_name, "webkit": webkit, "load": load}
    with open(path, "w") as f:
        json.dump(machine, f)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--record-machine", metavar="OUT", help="write the machine's description and stop")
    parser.add_argument("--backend")
    parser.add_argument("--startup")
    parser.add_argument("--idle")
    parser.add_argument("--dist")
    parser.add_argument("--machine")
    args = parser.parse_args()
    if args.record_machine:
        record_machine(args.record_machine)
        return
    header = ["measure", "OrlaNet (min / median / max)", "bare WebKitGTK window (min / median / max)", "ours ÷ bare",
              "goal", ""]
    rows = backend_rows(args.backend) + startup_rows(args.startup) + idle_rows(args.idle) + weight_rows(args.dist)
    print(machine_line(args.machine))
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
