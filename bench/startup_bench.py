#!/usr/bin/python3
"""Start-up benchmark: starts korvane-desktop and, in turn, a bare WebKitGTK
window (bench/bare_webview.cpp) built from the same embedded front end, the
same page-side bridge and command table, and the same tray icon, without the
program's window framework. For each it prints

- the time from start to the loaded page (WebKit's load-finished),
- the time from start to the page's first command, that is the rendered
  page calling the program (both log each command at debug level),
- the memory of the whole process tree (the program and WebKit's processes)
  once the page's splash has gone,

with the minimum, median and maximum over the runs, and the ratio of each
pair (program / bare window, run by run). One warm-up run of each comes first
and is not counted.

    startup_bench.py --program build/desktop/korvane-desktop \
                     --bare build/bench/bare_webview [--runs 5]

It runs on its own Xvfb display (never :0) and session bus, always in a
private /tmp (the program's single-instance socket lives there), also when the
tree lies below /tmp.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "tests", "e2e"))
from korvane_e2e import Environment, reexec_with_private_tmp, stop_process  # noqa: E402

LOADED = {"program": b"[Korvane] page loaded", "bare": b"page loaded"}
# The dispatcher's debug line for every call from the page.
FIRST_COMMAND = b"[Korvane] command "
# The page's static splash stays up until the page has been loading for 1 s,
# then fades for 0.4 s; the page begins loading before it sends its first
# command, so this long after the first command the splash is gone.
SPLASH_GONE_AFTER_FIRST_COMMAND = 1.5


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
    """(seconds to load-finished, seconds to the first command, process count,
    RSS KiB, PSS KiB) of one start."""
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.set_blocking(p.stdout.fileno(), False)
    buf = b""
    loaded = first = None
    deadline = start + 60

    def drain():
        nonlocal buf
        chunk = p.stdout.read()
        if chunk:
            buf += chunk
        return bool(chunk)

    try:
        while loaded is None or first is None:
            if time.monotonic() > deadline or p.poll() is not None:
                raise SystemExit(f"{kind}: the page did not load and call the program")
            got = drain()
            now = time.monotonic()
            if loaded is None and LOADED[kind] in buf:
                loaded = now - start
            if first is None and FIRST_COMMAND in buf:
                first = now - start
            if not got:
                time.sleep(0.002)
        # Keep reading the log while waiting, so the pipe never fills.
        until = start + first + settle
        while time.monotonic() < until:
            if not drain():
                time.sleep(0.01)
            buf = buf[-4096:]
        count, rss, pss = tree_memory(p.pid)
    finally:
        stop_process(p, 10)
    return loaded, first, count, rss, pss


def spread(values, fmt):
    return f"{fmt.format(min(values))} {fmt.format(statistics.median(values))} {fmt.format(max(values))}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=SPLASH_GONE_AFTER_FIRST_COMMAND,
                        help="seconds after the first command before memory is read")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    reexec_with_private_tmp()
    work = tempfile.mkdtemp(prefix="korvane-bench-")
    environment = Environment(os.path.abspath(args.program), work)
    env = dict(environment.env, KORVANE_LOG="debug")
    # The end-to-end runs force Mesa's software renderer; both starts here are
    # measured with whatever renderer the display offers.
    env.pop("LIBGL_ALWAYS_SOFTWARE", None)
    kinds = (("program", os.path.abspath(args.program)), ("bare", os.path.abspath(args.bare)))
    results = {"program": [], "bare": []}
    try:
        for kind, path in kinds:  # warm-up, not counted
            measure(kind, [path], env, args.settle)
        for _ in range(args.runs):
            for kind, path in kinds:
                results[kind].append(measure(kind, [path], env, args.settle))
    finally:
        environment.close()
        shutil.rmtree(work, ignore_errors=True)

    columns = (("to load-finished, ms", 0, 1000, "{:6.0f}"), ("to first command, ms", 1, 1000, "{:6.0f}"),
               ("processes", 2, 1, "{:6.0f}"), ("RSS, MiB", 3, 1 / 1024, "{:6.1f}"), ("PSS, MiB", 4, 1 / 1024, "{:6.1f}"))
    print(f"start-up, {args.runs} runs each after one warm-up; memory {args.settle:.1f} s after the first command "
          f"(the splash has gone)")
    print(f"{'':24} {'min':>6} {'median':>6} {'max':>6}")
    for title, index, scale, fmt in columns:
        print(title)
        for kind, label in (("program", "  korvane-desktop"), ("bare", "  bare window")):
            print(f"{label:24} {spread([r[index] * scale for r in results[kind]], fmt)}")
        ratios = [p[index] / b[index] for p, b in zip(results["program"], results["bare"]) if b[index]]
        if ratios:
            print(f"{'  ratio program / bare':24} {spread(ratios, '{:6.2f}')}")


if __name__ == "__main__":
    main()
