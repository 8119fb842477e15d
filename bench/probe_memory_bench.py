#!/usr/bin/python3
"""Probe memory benchmark: the program's own memory while a detection scan
meets a tool whose version probe prints without bound, beside its idle memory.

The program runs with a temporary HOME whose ~/.local/bin holds a fake
`claude` (listed by a fake login shell) that answers `--version` in one of
three ways:

- "version": one short line, as a real tool does;
- "200 MB line": 200,000,000 bytes on one line;
- "endless": `yes`, without end.

For each, in turn and for several rounds, the page asks the program for a
whole-machine scan (`rescan_agent_entries`) and the benchmark prints the
program's resident memory (its own process, not WebKit's) just before the
scan (idle), its peak during the scan (VmHWM, reset before each scan through
/proc/PID/clear_refs), and the scan's time; minimum, median and maximum over
the rounds.

    probe_memory_bench.py --program build/desktop/korvane-desktop [--rounds 3]

It runs on its own Xvfb display and session bus, in a private /tmp, like the
end-to-end tests.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "e2e"))
from korvane_harness import Environment, reexec_with_private_tmp, wait_until, write_tool  # noqa: E402
from korvane_processes import children_of, command_name  # noqa: E402

CASES = {
    "version": "echo '2.1.0 (Claude Code)'",
    "200 MB line": "head -c 200000000 /dev/zero | tr '\\0' 7",
    "endless": "exec yes '2.1.0 (Claude Code)'",
}


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} for process {pid}")


def children(pid):
    """The names of the program's direct children other than WebKit's processes."""
    names = (command_name(child) for child in children_of().get(pid, []))
    return [name for name in names if name and not name.startswith("WebKit")]


def quiet(pid, seconds=1.0):
    """True once the program has had no child of its own (a probe, a query) for `seconds`."""
    since = time.monotonic()
    while time.monotonic() - since < seconds:
        if children(pid):
            return False
        time.sleep(0.05)
    return True


def spread(values, fmt):
    return f"{fmt.format(min(values))} {fmt.format(statistics.median(values))} {fmt.format(max(values))}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    reexec_with_private_tmp()
    work = tempfile.mkdtemp(prefix="korvane-probe-bench-")
    environment = Environment(os.path.abspath(args.program), work)
    results = {name: [] for name in CASES}
    try:
        home = environment.env["HOME"]
        local_bin = os.path.join(home, ".local", "bin")
        mode = os.path.join(work, "mode")
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        os.makedirs(local_bin)
        shell = write_tool(bin_dir, "login-shell", f"PATH='{local_bin}:/usr/bin:/bin'\nexport PATH\nexec /bin/sh -c \"$2\"\n")
        for tool in ("npm", "bun", "pnpm", "yarn", "brew"):
            write_tool(bin_dir, tool, "exit 0\n")
        branches = "".join(f"  '{name}') {body} ;;\n" for name, body in CASES.items())
        write_tool(local_bin, "claude", f"case \"$(cat '{mode}')\" in\n{branches}esac\n")
        with open(mode, "w") as f:
            f.write("version")
        environment.start_program(PATH=bin_dir + ":/usr/bin:/bin", SHELL=shell)
        pid = environment.program.pid
        driver = environment.driver
        wait_until(lambda: quiet(pid), timeout=120, what="the program's own start-up scans to end")
        for _ in range(args.rounds):
            for name in CASES:
                with open(mode, "w") as f:
                    f.write(name)
                wait_until(lambda: quiet(pid), timeout=120, what="no probe running")
                idle = status_kib(pid, "VmRSS")
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")  # resets VmHWM to the current RSS
                start = time.monotonic()
                answer = driver.invoke("rescan_agent_entries")
                seconds = time.monotonic() - start
                peak = status_kib(pid, "VmHWM")
                if answer[0] != "ok":
                    raise SystemExit(f"{name}: the scan failed: {answer!r}")
                results[name].append((idle, peak, seconds))
    finally:
        environment.close()
        shutil.rmtree(work, ignore_errors=True)

    print(f"the program's own process (not WebKit's) during rescan_agent_entries, {args.rounds} rounds each")
    print(f"{'':28} {'min':>7} {'median':>7} {'max':>7}")
    for name, rows in results.items():
        print(f"claude --version: {name}")
        print(f"{'  idle RSS, MiB':28} {spread([r[0] / 1024 for r in rows], '{:7.1f}')}")
        print(f"{'  peak RSS in the scan, MiB':28} {spread([r[1] / 1024 for r in rows], '{:7.1f}')}")
        print(f"{'  peak - idle, MiB':28} {spread([(r[1] - r[0]) / 1024 for r in rows], '{:7.1f}')}")
        print(f"{'  scan, s':28} {spread([r[2] for r in rows], '{:7.2f}')}")
    print(f"machine load (1-minute average, {os.cpu_count()} cores): {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
