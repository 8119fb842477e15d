#!/usr/bin/python3
"""Start-up benchmark: starts korvane-desktop and, in the same run, a bare
WebKitGTK window built from the same embedded front end; for each, waits
until the start page has loaded and prints the time to that point and the
memory of the whole process tree (the program and WebKit's processes).

    startup_bench.py --program build/desktop/korvane-desktop \
                     --bare build/desktop/korvane_bare_webview [--runs 5]

It runs on its own Xvfb display and session bus, in a private /tmp where the
system allows it (the program's single-instance socket lives there).
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from korvane_e2e import reexec_with_private_tmp, start_display  # noqa: E402

LOADED = {"program": b"[Korvane] page loaded", "bare": b"page loaded"}


def children_of():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def tree_memory(root):
    """(process count, RSS KiB, PSS KiB) of root and all its descendants."""
    tree = children_of()
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(tree.get(pid, []))
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return len(pids), rss, pss


def measure(kind, argv, env, settle):
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    buf = b""
    os.set_blocking(p.stdout.fileno(), False)
    deadline = start + 60
    while LOADED[kind] not in buf:
        if time.monotonic() > deadline or p.poll() is not None:
            p.kill()
            raise SystemExit(f"{kind}: the page did not load")
        chunk = p.stdout.read()
        if chunk:
            buf += chunk
        else:
            time.sleep(0.002)
    loaded = time.monotonic() - start
    time.sleep(settle)
    count, rss, pss = tree_memory(p.pid)
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return loaded, count, rss, pss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=1.0, help="seconds after loading before memory is read")
    args = parser.parse_args()
    reexec_with_private_tmp()
    xvfb, display = start_display()
    work = tempfile.mkdtemp(prefix="korvane-bench-")
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout.split("\n")
    env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=bus[0].strip(), HOME=work,
               XDG_RUNTIME_DIR=work, NO_COLOR="1", WEBKIT_DISABLE_DMABUF_RENDERER="1",
               KORVANE_LOG="debug", RUST_LOG="debug", SPDLOG_LEVEL="debug")
    env.pop("WAYLAND_DISPLAY", None)
    results = {"program": [], "bare": []}
    try:
        for _ in range(args.runs):
            for kind, path in (("program", args.program), ("bare", args.bare)):
                results[kind].append(measure(kind, [os.path.abspath(path)], env, args.settle))
    finally:
        os.kill(int(bus[1]), signal.SIGTERM)
        xvfb.terminate()
        shutil.rmtree(work, ignore_errors=True)

    print(f"start-up to page loaded, {args.runs} runs each (median; min-max), memory {args.settle:.1f} s after loading")
    print(f"{'':24} {'time ms':>18} {'processes':>9} {'RSS MiB':>9} {'PSS MiB':>9}")
    for kind, label in (("program", "korvane-desktop"), ("bare", "bare WebKitGTK window")):
        r = results[kind]
        times = [x[0] * 1000 for x in r]
        print(f"{label:24} {statistics.median(times):7.0f} ({min(times):4.0f}-{max(times):4.0f}) "
              f"{statistics.median([x[1] for x in r]):9.0f} "
              f"{statistics.median([x[2] for x in r]) / 1024:9.1f} {statistics.median([x[3] for x in r]) / 1024:9.1f}")


if __name__ == "__main__":
    main()
