#!/usr/bin/python3
"""npm flood benchmark: an install run whose npm writes a flood of lines, in
the real program, timed in its page.

The program runs with a fake `node`, `npm` and login shell on PATH. Its
install run of Claude Code starts an npm whose install writes `--lines` lines
to its standard output as fast as it can (awk), notes the time it ended and
lays out Claude Code in its global prefix. The page listens to
"startkit-progress" and "startkit-complete", starts the run and notes when
the completion reaches it. For each round it prints:

- npm's own time, from its first line to its end;
- the time from npm's end to the run's end in the page (the completion
  event handled by the page), which is what the program adds;
- how many progress events the page received;
- the program's peak resident memory during the run (its own process, not
  WebKit's: VmHWM, reset through /proc/PID/clear_refs before each run) and
  the highest peak among WebKit's processes;

then the minimum, median and maximum of each over the rounds.

    npm_flood_bench.py --program build/desktop/korvane-desktop [--lines 300000] [--rounds 3]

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
from korvane_harness import Environment, reexec_with_private_tmp, wait_until  # noqa: E402
from korvane_processes import command_name, is_same_process, start_time, webkit_processes  # noqa: E402
from startup_bench import FloodTools  # noqa: E402

CHOICES = {"agents": ["claude"], "source": "global", "toolchainMode": "system"}

# Starts the run and leaves what the page saw in window.__floodBench, which
# the benchmark reads once the completion arrived (a run may outlast a
# WebDriver script's time limit).
START_SCRIPT = """
const [choices, done] = arguments;
const ipc = window.__KORVANE_IPC__;
const seen = { events: 0, status: null, end: 0, last: null };
window.__floodBench = seen;
const progress = ipc.transformCallback((e) => {
  seen.events++;
  seen.last = e.payload && e.payload.message;
});
const complete = ipc.transformCallback((e) => {
  seen.end = performance.timeOrigin + performance.now();
  seen.status = e.payload && e.payload.status;
});
const listen = (event, handler) => ipc.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler });
(async () => {
  seen.ids = [await listen("startkit-progress", progress), await listen("startkit-complete", complete)];
  await ipc.invoke("start_startkit_install", { settings: {}, choices });
  done("started");
})().catch((error) => done(String(error)));
"""

STOP_LISTENING = """
const [done] = arguments;
const ipc = window.__KORVANE_IPC__;
const ids = window.__floodBench.ids;
(async () => {
  for (const [event, id] of [["startkit-progress", ids[0]], ["startkit-complete", ids[1]]]) {
    ipc.unregisterListener(event, id);
    await ipc.invoke("plugin:event|unlisten", { event, eventId: id });
  }
  done("ok");
})().catch((error) => done(String(error)));
"""


def status_kib(pid, field, started=None):
    """`field` of the process's status in KiB; 0 when `started` is given and `pid` is no longer that process."""
    if started is not None and not is_same_process(pid, started):
        return 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def reset_peak(pid, started):
    """Resets the peak of the listed process, when `pid` is still that process."""
    if not is_same_process(pid, started):
        return
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current RSS
    except OSError:
        pass


def spread(values, fmt):
    return " ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--lines", type=int, default=300000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=600, help="seconds a run may take")
    args = parser.parse_args()
    if args.rounds < 1 or args.lines < 1:
        parser.error("--rounds and --lines must be at least 1")
    reexec_with_private_tmp()
    work = tempfile.mkdtemp(prefix="korvane-flood-bench-")
    environment = Environment(os.path.abspath(args.program), work)
    # Measured with whatever renderer the display offers, as the start-up benchmark does.
    environment.env.pop("LIBGL_ALWAYS_SOFTWARE", None)
    rows = []
    webkit_names = []
    try:
        marks = os.path.join(work, "npm-times")
        tools = FloodTools(work, environment.env["HOME"], args.lines, marks=marks)
        environment.start_program(**tools.env())
        pid = environment.program.pid
        driver = environment.driver
        time.sleep(2)  # the page's own start-up calls are done
        for r in range(args.rounds):
            tools.clean()
            if os.path.exists(marks):
                os.remove(marks)
            # WebKit's processes of this program only: never another program's
            # (another WebKitGTK window on the machine, another user's).
            webkit = webkit_processes(pid)
            if not webkit:
                raise SystemExit("the program has no WebKit process among its descendants")
            webkit_names = sorted(command_name(p) for p, _ in webkit)
            for p, started in [(pid, start_time(pid))] + webkit:
                reset_peak(p, started)
            got = driver.run_async(START_SCRIPT, CHOICES)
            if got != "started":
                raise SystemExit(f"the install run did not start: {got}")
            seen = wait_until(lambda: (driver.run("return window.__floodBench.status ? window.__floodBench : null")),
                              timeout=args.timeout, interval=0.2, what="the run's end in the page")
            driver.run_async(STOP_LISTENING)
            with open(marks) as f:
                npm_start, npm_end = (int(line) / 1e6 for line in f.read().split())
            rows.append({
                "npm": (npm_end - npm_start) / 1000,
                "after": (seen["end"] - npm_end) / 1000,
                "events": seen["events"],
                "peak": status_kib(pid, "VmHWM") / 1024,
                "webkit": max(status_kib(p, "VmHWM", started) for p, started in webkit) / 1024,
                "status": seen["status"],
                "last": seen["last"],
            })
            print(f"round {r + 1}: npm {rows[-1]['npm']:.2f} s, npm's end to the run's end in the page "
                  f"{rows[-1]['after']:.2f} s, {seen['events']} events, completed {seen['status']!r}", flush=True)
    finally:
        environment.close()
        shutil.rmtree(work, ignore_errors=True)

    print(f"an install run whose npm writes {args.lines} lines, {args.rounds} rounds in one start of the program")
    print(f"{'':44} {'min':>8} {'median':>8} {'max':>8}")
    for heading, key, fmt in (("npm's own time, s", "npm", "{:8.2f}"),
                              ("npm's end to the run's end in the page, s", "after", "{:8.2f}"),
                              ("progress events in the page", "events", "{:8.0f}"),
                              ("program's peak memory (VmHWM), MiB", "peak", "{:8.1f}"),
                              ("highest WebKit process peak (VmHWM), MiB", "webkit", "{:8.1f}")):
        print(f"{heading:44} {spread([row[key] for row in rows], fmt)}")
    print(f"WebKit processes measured (the program's own): {', '.join(webkit_names)}")
    print(f"completed: {sorted(set(str(row['status']) for row in rows))}; "
          f"the page's last line: {rows[-1]['last']!r}")
    print(f"machine load (1-minute average, {os.cpu_count()} cores): {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
