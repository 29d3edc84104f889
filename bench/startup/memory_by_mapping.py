#!/usr/bin/env python3
"""Where the UI process's memory goes: OrlaNet's window against a bare WebKitGTK window, mapping by mapping.

Starts the bare window (showing the built page) and OrlaNet alternately, each with fresh data folders, reads the UI
process's /proc/PID/smaps at --at seconds, stops it, and prints the median resident size of each mapping (shared
libraries by file name, the program itself, the heap, anonymous memory) for both, with the difference, largest
first. Run it on an X display with a D-Bus session:

    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- python3 bench/startup/memory_by_mapping.py \\
        --bare build-bench/bench/orla_bare_window --orlanet build-bench/bin/orlanet --dist build-bench/ui/dist
"""
import argparse
import collections
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time


def fresh_environment(root):
    env = dict(os.environ)
    folders = {"HOME": "home", "XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache", "XDG_CONFIG_HOME": "config",
               "XDG_STATE_HOME": "state", "PROGRAMDATA": "machine"}
    for variable, name in folders.items():
        env[variable] = os.path.join(root, name)
        os.makedirs(env[variable])
    env["GDK_BACKEND"] = "x11"
    for name in ("LOCALAPPDATA", "APPDATA", "RUST_LOG"):
        env.pop(name, None)
    return env


def resident_by_mapping(pid, program):
    """KiB resident per mapping name: a file's base name, the program as "(program)", else "[heap]", "[anon]"…"""
    sizes = collections.Counter()
    name = "[anon]"
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                fields = line.split(None, 5)
                path = fields[5].strip() if len(fields) > 5 else ""
                if not path:
                    name = "[anon]"
                elif os.path.realpath(path) == os.path.realpath(program):
                    name = "(program)"
                else:
                    name = os.path.basename(path) if path.startswith("/") else path
            elif head == "Rss:":
                sizes[name] += int(line.split()[1])
    return sizes


def measure(command, program, at):
    root = tempfile.mkdtemp(prefix="orla-memory-")
    process = subprocess.Popen(command, env=fresh_environment(root), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(at)
        if process.poll() is not None:
            raise RuntimeError(f"{command[0]} ended early ({process.returncode})")
        return resident_by_mapping(process.pid, program)
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--orlanet", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--at", type=float, default=10)
    parser.add_argument("--rows", type=int, default=25)
    args = parser.parse_args()

    commands = {"bare": ([args.bare, args.dist, "1200", "820"], args.bare), "orlanet": ([args.orlanet], args.orlanet)}
    seen = {"bare": [], "orlanet": []}
    for run in range(args.runs):
        for program, (command, binary) in commands.items():
            sizes = measure(command, binary, args.at)
            seen[program].append(sizes)
            print(f"run {run + 1} {program:8} UI RSS {sum(sizes.values()) / 1024:.1f} MiB", flush=True)

    def median(program, name):
        return statistics.median(s.get(name, 0) for s in seen[program])

    names = set().union(*(s.keys() for runs in seen.values() for s in runs))
    rows = sorted(((median("orlanet", n) - median("bare", n), n) for n in names), reverse=True)
    totals = {p: statistics.median(sum(s.values()) for s in seen[p]) for p in seen}
    print(f"\nUI RSS at {args.at:g} s, median of {args.runs}: OrlaNet {totals['orlanet'] / 1024:.1f} MiB, bare "
          f"{totals['bare'] / 1024:.1f} MiB, difference {(totals['orlanet'] - totals['bare']) / 1024:+.1f} MiB\n")
    print(f"{'mapping':40} {'OrlaNet':>10} {'bare':>10} {'difference':>11}  (KiB)")
    for difference, name in rows[:args.rows]:
        print(f"{name[:40]:40} {median('orlanet', name):10.0f} {median('bare', name):10.0f} {difference:+11.0f}")
    rest = rows[args.rows:]
    if rest:
        print(f"{'(the other ' + str(len(rest)) + ')':40} {'':10} {'':10} {sum(d for d, _ in rest):+11.0f}")


if __name__ == "__main__":
    main()
