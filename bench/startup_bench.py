#!/usr/bin/python3
"""Start-up and IPC benchmark: korvane-desktop against an independent floor
and, optionally, the bare window.

- floor (bench/floor_webview.cpp): a WebKitGTK window that links nothing of
  the program. It serves the built front end (the build tree's
  desktop-ui/dist) under the same scheme and answers each command with the
  reply recorded from the program at the start of this run (written to
  --replies, which the floor reads).
- bare window (bench/bare_webview.cpp): the program's embedded front end,
  page-side bridge, command table and tray without the program's window
  framework; against it the program shows what the framework layer costs.

Start-up, for each: the time from start to the loaded page (WebKit's
load-finished) and to the page's first command (the rendered page calling
the program), and the memory of the whole process tree (the program and
WebKit's processes) once the page's splash has gone and only those are left
(the page's first scan starts children of its own, which end by
themselves): private memory (USS:
private clean + dirty pages, the figure that does not depend on what else
runs on the machine) beside PSS and RSS.

IPC, for each: the mean round trip of 1000 `get_app_info` calls made one
after another from the page, and the time 1000 calls made at once take, both
timed in the page (driven through WebKitWebDriver). Events, for each: the
page listens to one event and asks for 1000 of it at once
("plugin:event|emit", each carrying the payload of the program's first
install-run line event, sent before its call is answered): the cost of one
event and events per second, from the first request to the last event's
arrival, beside the CPU time WebKit's processes spent per event (read from
/proc) and the machine's load (1-minute average). Then an install run of Claude Code whose npm (a fake one on PATH)
writes 5000 lines: the floor, run with the same child (--flood-child) and
the payload recorded from the program (--flood-event, each line appended to
its message as the program does), sends one "startkit-progress" event per
line, the program paces an item's lines; timed in the page from the start
to the completion, beside how many line events arrived and how the run
completed.

Every round starts each kind once, in an order rotated from round to round,
and each start waits until every process of the previous one has ended. It
prints the minimum, median and maximum of each figure and of the per-round
ratios against the floor. One warm-up round comes first and is not counted.

    startup_bench.py --program build/desktop/korvane-desktop \\
        --floor build/bench/floor_webview --floor-script bench/floor_ipc.js \\
        --dist build/desktop-ui/dist --replies build/bench/floor-replies.json \\
        [--bare build/bench/bare_webview] [--runs 5] [--ipc-runs 5] [--calls 1000] \\
        [--lines 5000]

It runs on its own Xvfb display (never :0) and session bus, always in a
private /tmp (the program's single-instance socket lives there), also when the
tree lies below /tmp.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "e2e"))
from korvane_harness import (Environment, WebDriver, free_port, reexec_with_private_tmp, stop_process,  # noqa: E402
                             wait_until, write_tool)
from korvane_processes import command_name, process_tree, start_time  # noqa: E402

# The page's static splash stays up until the page has been loading for 1 s,
# then fades for 0.4 s; the page begins loading before it sends its first
# command, so this long after the first command the splash is gone.
SPLASH_GONE_AFTER_FIRST_COMMAND = 1.5
# The floor's calls are complete once it has printed nothing for this long
# after the page's first command.
QUIET_AFTER_CALLS = 3.0

IPC_SCRIPT = """
const [calls, done] = arguments;
const ipc = window.__KORVANE_IPC__;
(async () => {
  for (let i = 0; i < 100; i++) await ipc.invoke("get_app_info");
  let start = performance.now();
  for (let i = 0; i < calls; i++) await ipc.invoke("get_app_info");
  const sequential = (performance.now() - start) / calls;
  start = performance.now();
  await Promise.all(Array.from({ length: calls }, () => ipc.invoke("get_app_info")));
  done([sequential, performance.now() - start]);
})().catch((error) => done(String(error)));
"""

# Every line of the install run's npm child starts with this (the program's
# event carries it after a prefix of its own).
LINE_MARK = "npm http fetch GET 200 "
FLOOD_CHOICES = {"agents": ["claude"], "source": "global", "toolchainMode": "system"}

EVENTS_SCRIPT = """
const [choices, mark, done] = arguments;
const ipc = window.__KORVANE_IPC__;
let lines = 0, events = 0, first = 0, last = 0, sample = null, finish;
const completed = new Promise((resolve) => (finish = resolve));
const progress = ipc.transformCallback((e) => {
  events++;
  const message = e.payload && e.payload.message;
  if (typeof message !== "string" || !message.includes(mark)) return;
  last = performance.now();
  if (!lines++) {
    first = last;
    sample = e.payload;
  }
});
const complete = ipc.transformCallback((e) => finish(e.payload && e.payload.status));
const listen = (event, handler) => ipc.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler });
(async () => {
  const ids = [await listen("startkit-progress", progress), await listen("startkit-complete", complete)];
  const start = performance.now();
  await ipc.invoke("start_startkit_install", { settings: {}, choices });
  const status = await completed;
  const end = performance.now();
  for (const [event, id] of [["startkit-progress", ids[0]], ["startkit-complete", ids[1]]]) {
    ipc.unregisterListener(event, id);
    await ipc.invoke("plugin:event|unlisten", { event, eventId: id });
  }
  done([lines, events, last - first, end - start, status, sample]);
})().catch((error) => done(String(error)));
"""


# Events on their own: after 100 calls that send nothing (no page listens to
# their event), the page listens to one event and asks for `count` of them at
# once ("plugin:event|emit", each sent with the payload of the program's first
# install-run line event, its message numbered, before its call is answered);
# timed from the first request to the last event's arrival.
EMIT_WARM_UP_SCRIPT = """
const [payload, done] = arguments;
const ipc = window.__KORVANE_IPC__;
(async () => {
  for (let i = 0; i < 100; i++) await ipc.invoke("plugin:event|emit", { event: "bench-warm-up", payload });
  done(true);
})().catch((error) => done(String(error)));
"""
EMIT_SCRIPT = """
const [count, payload, done] = arguments;
const ipc = window.__KORVANE_IPC__;
let seen = 0, finish;
const all = new Promise((resolve) => (finish = resolve));
const handler = ipc.transformCallback(() => {
  if (++seen === count) finish(performance.now());
});
(async () => {
  const id = await ipc.invoke("plugin:event|listen", { event: "bench-event", target: { kind: "Any" }, handler });
  const start = performance.now();
  const calls = Array.from({ length: count }, (_, i) =>
    ipc.invoke("plugin:event|emit", { event: "bench-event", payload: { ...payload, message: payload.message + i } }));
  const end = await all;
  await Promise.all(calls);
  ipc.unregisterListener("bench-event", id);
  await ipc.invoke("plugin:event|unlisten", { event: "bench-event", eventId: id });
  done([(end - start) * 1000 / count, seen]);
})().catch((error) => done(String(error)));
"""


class Kind:
    """One program measured: how to start it and what its log says."""

    def __init__(self, name, label, argv, loaded, command, log_env=None, log_args=()):
        self.name, self.label, self.argv = name, label, argv
        self.loaded, self.command = loaded, command
        self.log_env = log_env or {}  # makes it log every command
        self.log_args = list(log_args)


# ---- processes ----

def webkit_cpu_seconds(root):
    """The CPU time (user and system, in seconds) WebKit's processes below
    root have used so far."""
    ticks = 0
    for pid, _ in process_tree(root)[1:]:
        if not command_name(pid).startswith("WebKit"):
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            fields = stat[stat.rindex(")") + 2:].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def steady_tree(root, timeout=15):
    """The process tree of root once only root and WebKit's processes are
    left in it: children a command started (the page's first scan starts
    login shells and package managers) have ended by then."""
    deadline = time.monotonic() + timeout
    while True:
        processes = process_tree(root)
        others = [pid for pid, _ in processes[1:] if not command_name(pid).startswith("WebKit")]
        if not others or time.monotonic() > deadline:
            return processes
        time.sleep(0.05)


def tree_memory(processes):
    """(process count, RSS KiB, PSS KiB, USS KiB) of the processes."""
    totals = {"Rss:": 0, "Pss:": 0, "Private_Clean:": 0, "Private_Dirty:": 0}
    for pid, _ in processes:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    key = line.split(" ", 1)[0]
                    if key in totals:
                        totals[key] += int(line.split()[1])
        except OSError:
            pass
    return (len(processes), totals["Rss:"], totals["Pss:"], totals["Private_Clean:"] + totals["Private_Dirty:"])


def stop_tree(p, processes):
    """Stops the started process and waits until every process of its tree
    (as listed before) has ended, so the next start meets none of them."""
    stop_process(p, 10)
    deadline = time.monotonic() + 20
    left = [(pid, t) for pid, t in processes if pid != p.pid]
    while left:
        left = [(pid, t) for pid, t in left if t is not None and start_time(pid) == t]
        if left and time.monotonic() > deadline:
            raise SystemExit(f"processes of the previous start still run: {[pid for pid, _ in left]}")
        if left:
            time.sleep(0.02)


class Output:
    """The non-blocking standard output of a started process."""

    def __init__(self, p):
        self.p, self.buf = p, b""
        os.set_blocking(p.stdout.fileno(), False)

    def drain(self):
        chunk = self.p.stdout.read()
        if chunk:
            self.buf += chunk
        return bool(chunk)


# ---- the install run's fake tools ----

class FloodTools:
    """A bin folder with a `node` new enough, an `npm` whose install runs the
    line child and then lays out Claude Code in its global prefix, and a
    login shell answering with the environment it got; the line child
    writes `lines` lines. Given `marks`, npm writes to that file the moments
    (ns since the epoch) its lines began and ended. `clean` removes the
    installed copy, so that every run installs anew."""

    def __init__(self, work, home, lines, marks=None):
        self.bin = os.path.join(work, "flood-bin")
        self.prefix = os.path.join(home, ".npm-global")
        package = os.path.join(work, "flood-package")
        os.makedirs(os.path.join(self.bin, "node_modules", "npm", "bin"))
        open(os.path.join(self.bin, "node_modules", "npm", "bin", "npm-cli.js"), "w").close()
        package_dir = os.path.join(package, "lib", "node_modules", "@anthropic-ai", "claude-code")
        os.makedirs(package_dir)
        os.makedirs(os.path.join(package, "bin"))
        with open(os.path.join(package_dir, "package.json"), "w") as f:
            f.write('{"name":"@anthropic-ai/claude-code","version":"2.1.0"}\n')
        write_tool(os.path.join(package, "bin"), "claude", 'echo "2.1.0 (Claude Code)"\n')
        self.child = write_tool(self.bin, "flood-lines", f"""exec awk 'BEGIN {{
  for (i = 1; i <= {lines}; i++)
    printf "{LINE_MARK}https://registry.npmjs.org/package-%d %dms (cache hit)\\n", i, i % 97
}}'
""")
        write_tool(self.bin, "node", f"""case "$1" in
  --version) echo v22.3.0 ;;
  -p) echo '{self.bin}/node' ;;
  */npm-cli.js) shift; exec '{self.bin}/npm' "$@" ;;
  *) exit 1 ;;
esac
""")
        lines_run = f"'{self.child}'"
        if marks:
            lines_run = f"date +%s%N > '{marks}' && {lines_run} && date +%s%N >> '{marks}'"
        write_tool(self.bin, "npm", f"""prefix='{self.prefix}'
case "$1" in
  prefix|root|config) echo "$prefix" ;;
  --version) echo 10.8.0 ;;
  install|i) {lines_run} && mkdir -p "$prefix" && cp -R '{package}/.' "$prefix" ;;
  *) exit 1 ;;
esac
""")
        self.shell = write_tool(self.bin, "login-shell", "exec env -0\n")

    def env(self):
        return {"PATH": self.bin + ":/usr/bin:/bin", "SHELL": self.shell}

    def clean(self):
        shutil.rmtree(self.prefix, ignore_errors=True)


# ---- start-up ----

def measure_start(kind, env, settle):
    """(seconds to load-finished, seconds to the first command, process
    count, RSS KiB, PSS KiB, USS KiB) of one start."""
    start = time.monotonic()
    p = subprocess.Popen(kind.argv + kind.log_args, env=dict(env, **kind.log_env), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    out = Output(p)
    loaded = first = None
    processes = []
    try:
        while loaded is None or first is None:
            if time.monotonic() > start + 60 or p.poll() is not None:
                raise SystemExit(f"{kind.label}: the page did not load and call the program")
            got = out.drain()
            now = time.monotonic()
            if loaded is None and kind.loaded in out.buf:
                loaded = now - start
            if first is None and kind.command in out.buf:
                first = now - start
            if not got:
                time.sleep(0.002)
        # Keep reading the log while waiting, so the pipe never fills.
        until = start + first + settle
        while time.monotonic() < until:
            if not out.drain():
                time.sleep(0.01)
            out.buf = out.buf[-4096:]
        processes = steady_tree(p.pid)
        memory = tree_memory(processes)
    finally:
        stop_tree(p, processes or process_tree(p.pid))
    return (loaded, first) + memory


# ---- IPC ----

def attach_driver(environment, port):
    """A WebKitWebDriver process and session for the process whose inspector
    server listens on `port`."""
    driver_port = free_port()
    process = environment.spawn(["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{port}"],
                                "driver.log")
    driver = WebDriver(driver_port)

    def try_start():
        try:
            return driver.start()
        except Exception:  # not listening yet
            return None

    wait_until(try_start, timeout=60, interval=0.2, what="a WebDriver session")
    wait_until(lambda: driver.run("return document.readyState") == "complete", what="the page")
    return process, driver


def start_driven(environment, argv, log, extra_env=None):
    """Starts argv with automation allowed and a driver attached; answers
    (process, driver process, driver)."""
    env = environment.program_env(automation=True, **(extra_env or {}))
    p = environment.spawn(argv, log, env=env)
    process, driver = attach_driver(environment, environment.inspector_port)
    return p, process, driver


def stop_driven(environment, p, driver_process, driver):
    driver.quit()
    for q in (driver_process, p):
        processes = process_tree(q.pid)
        stop_tree(q, processes)
        environment.procs.remove(q)


def run_events(kind, driver, tools):
    """[line events, all events, ms from the first line's event to the last
    one's, ms from the start to the completion, completion status, the first
    line event's payload] of one install run."""
    tools.clean()
    got = driver.run_async(EVENTS_SCRIPT, FLOOD_CHOICES, LINE_MARK)
    if not isinstance(got, list):
        raise SystemExit(f"{kind.label}: the install run failed: {got}")
    return got


def measure_ipc(environment, kind, calls, tools, sample):
    """(mean round trip ms, ms for `calls` calls at once, µs per event, events
    per second, the install run's line events, its completion status,
    1-minute load, ms from the install run's start to its completion, µs of
    WebKit's CPU per event) in one start."""
    try:
        p, driver_process, driver = start_driven(environment, kind.argv, f"ipc-{kind.name}.log", tools.env())
    except AssertionError as error:
        raise SystemExit(f"{kind.label}: {error}")
    try:
        time.sleep(SPLASH_GONE_AFTER_FIRST_COMMAND)  # the page's own start-up calls are done
        got = driver.run_async(IPC_SCRIPT, calls)
        if not isinstance(got, list):
            raise SystemExit(f"{kind.label}: the IPC calls failed: {got}")
        warmed = driver.run_async(EMIT_WARM_UP_SCRIPT, sample)
        if warmed is not True:
            raise SystemExit(f"{kind.label}: the warm-up calls failed: {warmed}")
        cpu_before = webkit_cpu_seconds(p.pid)
        emitted = driver.run_async(EMIT_SCRIPT, calls, sample)
        webkit_cpu = (webkit_cpu_seconds(p.pid) - cpu_before) * 1e6 / calls
        if not isinstance(emitted, list) or emitted[1] != calls:
            raise SystemExit(f"{kind.label}: the events did not all arrive: {emitted}")
        per_event = emitted[0]
        load = os.getloadavg()[0]
        lines, _, _, run_ms, status, _ = run_events(kind, driver, tools)
        return tuple(got) + (per_event, 1e6 / per_event, lines, status, load, run_ms, webkit_cpu)
    finally:
        stop_driven(environment, p, driver_process, driver)


# ---- recording the program's replies ----

def floor_calls(floor, env):
    """[(command, arguments)] the page calls in one start of the floor."""
    p = subprocess.Popen(floor.argv + floor.log_args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = Output(p)
    start = last = time.monotonic()
    processes = []
    try:
        while True:
            now = time.monotonic()
            if p.poll() is not None or now > start + 60:
                raise SystemExit("the floor's page did not load and call the program")
            if out.drain():
                last = now
            elif (b"\n" + out.buf).find(b"\ncommand ") >= 0 and now - last > QUIET_AFTER_CALLS:
                break
            else:
                time.sleep(0.01)
        processes = process_tree(p.pid)
    finally:
        stop_tree(p, processes or process_tree(p.pid))
    calls = []
    for line in out.buf.decode("utf-8", "replace").splitlines():
        if line.startswith("command "):
            cmd, _, args = line[len("command "):].partition(" ")
            calls.append((cmd, json.loads(args) if args else {}))
    return calls


def record_replies(environment, program, floor, path, tools):
    """Records the program's reply to every command the page calls at
    start-up (and to get_app_info) into `path`: the floor runs with the
    replies known so far and says what the page called; each new command is
    then called in the running program, until the page calls nothing new.
    Answers the commands recorded and the payload of the program's first
    line event of an install run."""
    replies = {}

    def save():
        with open(path, "w") as f:
            json.dump(replies, f, ensure_ascii=False, indent=1)

    save()
    p, driver_process, driver = start_driven(environment, [program], "record-program.log", tools.env())
    try:
        lines, _, _, _, status, sample = run_events(Kind("program", "korvane-desktop", [], b"", b""), driver, tools)
        if not lines or not isinstance(sample, dict):
            raise SystemExit(f"the program's install run sent no line event (it ended: {status})")
        # The floor appends each line to what the program's message holds before it.
        sample["message"] = sample["message"][:sample["message"].index(LINE_MARK)]
        pending = [("get_app_info", {})]
        for _ in range(10):
            for cmd, args in pending:
                if cmd in replies:
                    continue
                outcome = driver.invoke(cmd, args)
                ok = outcome[0] == "ok"
                replies[cmd] = {"ok": ok, "value": json.loads(outcome[1]) if ok else outcome[1]}
            save()
            pending = [(cmd, args) for cmd, args in floor_calls(floor, environment.env) if cmd not in replies]
            if not pending:
                break
        else:
            raise SystemExit(f"the page kept calling new commands: {pending}")
    finally:
        stop_driven(environment, p, driver_process, driver)
    return sorted(replies), sample


# ---- output ----

def spread(values, fmt):
    return " ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def print_table(title, kinds, results, columns):
    print(title)
    print(f"{'':26} {'min':>7} {'median':>7} {'max':>7}")
    for heading, index, scale, fmt in columns:
        print(heading)
        for kind in kinds:
            print(f"  {kind.label:24} {spread([r[index] * scale for r in results[kind.name]], fmt)}")
        for kind in kinds:
            if kind.name == "floor":
                continue
            ratios = [a[index] / b[index] for a, b in zip(results[kind.name], results["floor"]) if b[index]]
            if ratios:
                print(f"  {kind.name + ' / floor':24} {spread(ratios, '{:7.2f}')}")


def rotated(kinds, r):
    r %= len(kinds)
    return kinds[r:] + kinds[:r]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--floor-script", required=True)
    parser.add_argument("--dist", required=True, help="the built front end the floor serves")
    parser.add_argument("--replies", required=True, help="where the program's recorded replies are written")
    parser.add_argument("--bare")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--ipc-runs", type=int, default=5)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--lines", type=int, default=5000, help="lines the install run's npm writes")
    parser.add_argument("--settle", type=float, default=SPLASH_GONE_AFTER_FIRST_COMMAND,
                        help="seconds after the first command before memory is read")
    args = parser.parse_args()
    if args.runs < 1 or args.ipc_runs < 1 or args.calls < 1 or args.lines < 2:
        parser.error("--runs, --ipc-runs and --calls must be at least 1, --lines at least 2")
    if not os.path.isfile(os.path.join(args.dist, "index.html")):
        parser.error(f"{args.dist} holds no built front end")
    paths = {name: os.path.abspath(getattr(args, name)) for name in ("program", "floor", "floor_script", "dist",
                                                                     "replies")}
    reexec_with_private_tmp()
    work = tempfile.mkdtemp(prefix="korvane-bench-")
    environment = Environment(paths["program"], work)
    # The end-to-end runs force Mesa's software renderer; every start here is
    # measured with whatever renderer the display offers.
    environment.env.pop("LIBGL_ALWAYS_SOFTWARE", None)
    env = environment.env
    tools = FloodTools(work, env["HOME"], args.lines)
    program_logs = {"KORVANE_LOG": "debug"}  # the dispatcher logs each command at debug level
    kinds = [Kind("program", "korvane-desktop", [paths["program"]], b"[Korvane] page loaded", b"[Korvane] command ",
                  log_env=program_logs),
             Kind("floor", "floor", [paths["floor"], "--dist", paths["dist"], "--script", paths["floor_script"],
                                     "--replies", paths["replies"]], b"page loaded", b"command ",
                  log_args=["--log-calls"])]
    if args.bare:
        kinds.append(Kind("bare", "bare window", [os.path.abspath(args.bare)], b"page loaded", b"[Korvane] command ",
                          log_env=program_logs))
    floor = kinds[1]
    started = {k.name: [] for k in kinds}
    ipc = {k.name: [] for k in kinds}
    try:
        recorded, sample = record_replies(environment, paths["program"], floor, paths["replies"], tools)
        flood = ["--flood-child", tools.child, "--flood-event", json.dumps(sample, ensure_ascii=False)]
        event_payload = dict(sample, message=sample["message"] + LINE_MARK +
                             "https://registry.npmjs.org/package-1 1ms (cache hit)")
        for r in range(args.runs + 1):  # round 0 warms up and is not counted
            for kind in rotated(kinds, r):
                figures = measure_start(kind, env, args.settle)
                if r:
                    started[kind.name].append(figures)
        floor.argv += flood
        loads = [os.getloadavg()[0]]
        for r in range(args.ipc_runs):
            for kind in rotated(kinds, r):
                ipc[kind.name].append(measure_ipc(environment, kind, args.calls, tools, event_payload))
    finally:
        environment.close()
        shutil.rmtree(work, ignore_errors=True)

    print(f"replies recorded from the program: {', '.join(recorded)}")
    print_table(f"start-up: {args.runs} rounds after one warm-up, the order rotated every round; memory "
                f"{args.settle:.1f} s after the first command (the splash has gone)", kinds, started,
                (("to load-finished, ms", 0, 1000, "{:7.0f}"), ("to first command, ms", 1, 1000, "{:7.0f}"),
                 ("processes", 2, 1, "{:7.0f}"), ("private memory (USS), MiB", 5, 1 / 1024, "{:7.1f}"),
                 ("PSS, MiB", 4, 1 / 1024, "{:7.1f}"), ("RSS, MiB", 3, 1 / 1024, "{:7.1f}")))
    print_table(f"IPC: get_app_info from the page, {args.ipc_runs} starts each, the order rotated every round",
                kinds, ipc,
                ((f"mean round trip of {args.calls} in turn, ms", 0, 1, "{:7.3f}"),
                 (f"{args.calls} at once, ms", 1, 1, "{:7.1f}")))
    print_table(f"events: {args.calls} asked for at once from the page (plugin:event|emit, each carrying an "
                f"install-run progress payload), {args.ipc_runs} starts each (the same starts as IPC)", kinds, ipc,
                (("cost of one event (first request to last event), us", 2, 1, "{:7.1f}"),
                 ("events per second", 3, 1, "{:7.0f}"),
                 ("WebKit's CPU per event (its processes' user and system time), us", 8, 1, "{:7.0f}")))
    loads += [r[6] for runs in ipc.values() for r in runs]
    print(f"  machine load (1-minute average, {os.cpu_count()} cores) before IPC and after each start's events: "
          f"{spread(loads, '{:.1f}')}")
    print_table(f"an install run whose npm writes {args.lines} lines (the floor sends one event per line, the "
                f"program paces an item's lines)", kinds, ipc,
                (("start to completion in the page, ms", 7, 1, "{:7.0f}"),))
    for kind in kinds:
        runs = ipc[kind.name]
        print(f"  {kind.label}: line events {sorted(set(r[4] for r in runs))}, "
              f"completed {sorted(set(str(r[5]) for r in runs))}")


if __name__ == "__main__":
    main()
