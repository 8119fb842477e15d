#!/usr/bin/python3
"""End-to-end tests of the real program's window, tray and exit, on the
harness of testing/e2e/korvane_harness.py (Xvfb, a session bus, optionally a
window manager, the program itself, and WebKitWebDriver attached to the
program's own webview over the W3C WebDriver protocol).

    korvane_e2e.py --program build/desktop/korvane-desktop <scenario>

Each run gets its own X display (never :0), its own session bus, a temporary
HOME and runtime folder (which holds the single-instance socket) and always a
private /tmp, also when the tree itself lies below /tmp. Only
processes this script started are signalled.
"""

import argparse
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "e2e"))
from korvane_harness import (ORDINARY_USER, PRIVATE_GROUP_USER, RUN_DIR, SLOW_STEP, SOCKET_NAME, TRAY_GONE,  # noqa: E402
                             TRAY_SHOWN,
                             TrayWatcher, check_equal,
                             fake_opener, reexec_with_private_tmp, reload_with_storage, run_in_work_folder,
                             stop_process, wait_until, write_tool)
from korvane_processes import kill_processes_naming, processes_below, processes_naming, still_running  # noqa: E402


# ---------------------------------------------------------------- scenarios

def scenario_window(env):
    """The window opens at its size and serves the embedded front end."""
    env.start_program()
    d = env.driver
    # The window opens at "/"; the page shows the onboarding wizard there on a first start.
    check_equal(d.run("return performance.getEntriesByType('navigation')[0].name"), "korvane://localhost/",
                "start url")
    wait_until(lambda: d.url() == "korvane://localhost/onboarding", what="the wizard on a first start")
    check_equal(d.run("return [window.innerWidth, window.innerHeight]"), [1024, 720], "window size")
    check_equal(d.run("return document.title"), "Korvane", "title")
    fetch = """
        const [path, done] = arguments;
        fetch(path).then(async (r) => done([r.status, r.headers.get("content-type"), (await r.text()).length]),
                         (e) => done(["error", String(e)]));
    """
    index = d.run_async(fetch, "/index.html")
    check_equal(index[:2], [200, "text/html"], "/index.html")
    for path in ["/", "/index", "/onboarding", "/onboarding/", "/brand/missing.svg", "/%6Fnboarding"]:
        check_equal(d.run_async(fetch, path), index, path)
    check_equal(d.run_async(fetch, "/brand/korvane-mark.svg")[:2], [200, "image/svg+xml"], "svg")
    scripts = d.run("return Array.from(document.scripts).map((s) => s.getAttribute('src')).filter(Boolean)")
    for src in scripts:
        check_equal(d.run_async(fetch, src)[:2], [200, "text/javascript"], src)
    # A path the page routes on is served the start page.
    d.navigate("korvane://localhost/onboarding")
    wait_until(lambda: d.run("return document.readyState") == "complete", what="/onboarding")
    check_equal(d.run("return [location.pathname, document.title]"), ["/onboarding", "Korvane"], "onboarding")
    check_equal(d.invoke("get_settings"), ["ok", "{}"], "IPC on /onboarding")


def scenario_navigation(env):
    """Outside addresses never load in the window; IPC answers only our pages."""
    fake_bin = os.path.join(env.work, "bin")
    os.makedirs(fake_bin)
    opened = os.path.join(env.work, "opened.txt")
    fake_opener(fake_bin, opened)
    env.start_program(PATH=fake_bin + ":" + env.env["PATH"])
    d = env.driver
    # The page settles on its start path (the wizard, on a first start) first.
    start = wait_until(lambda: d.run("return document.getElementById('splash') ? null : location.href"),
                       what="the page's start path")
    # A script navigation to an outside address is refused and not opened.
    d.run("location.href = 'https://example.invalid/'")
    time.sleep(1)
    check_equal(d.url(), start, "after a script navigation")
    check_equal(os.path.exists(opened), False, "opened by a script navigation")
    # A link the user clicks goes to the system opener, and the page stays.
    d.run("""const a = document.createElement('a'); a.id = 'out'; a.href = 'https://example.invalid/page?q=1';
             a.textContent = 'outside'; document.body.prepend(a);""")
    d.click(d.find_css("#out"))
    wait_until(lambda: os.path.exists(opened), what="the opener")
    time.sleep(0.3)
    check_equal(open(opened).read(), "https://example.invalid/page?q=1\n", "opened URL")
    check_equal(d.url(), start, "after the click")
    # window.open opens no window.
    check_equal(d.run("return window.open('korvane://localhost/x') === null"), True, "window.open")
    check_equal(len(d.request("GET", d.s("/window/handles"))), 1, "window handles")
    # A page that is not ours gets no answer.
    d.navigate("about:blank")
    answer = d.run_async("""
        const done = arguments[0];
        if (!window.__KORVANE_IPC__) { done("no bridge"); return; }
        window.__KORVANE_IPC__.invoke('get_app_info').then((v) => done('answered'), (e) => done('rejected'));
        setTimeout(() => done('no answer'), 1500);
    """)
    check_equal(answer, "no answer", "IPC from about:blank")


def scenario_back_and_forth(env):
    """A page gone back to (history.back()) is loaded afresh, its bridge counting with the program from the
    start: a call made then is answered. (A page restored from WebKit's back/forward cache would keep the count
    of its first load while the program counts anew for each page, and every call would wait for ever.)"""
    env.start_program()
    d = env.driver
    wait_until(lambda: d.run("return document.getElementById('splash') ? null : location.href"),
               what="the page's start path")
    reload_with_storage(d, "korvane://localhost/", environmentConfigured="1")
    wait_until(lambda: d.run("return document.readyState === 'complete' && !document.getElementById('splash')"),
               what="the landing page")
    for _ in range(3):
        check_equal(d.invoke("get_settings"), ["ok", "{}"], "a call before leaving")
    d.run("window.__korvaneE2ePage = 'first'")
    d.run("location.href = 'korvane://localhost/elsewhere'")
    wait_until(lambda: d.poll("return location.pathname === '/elsewhere' && document.readyState === 'complete'"),
               what="the other page")
    check_equal(d.invoke("get_settings"), ["ok", "{}"], "a call on the other page")
    d.run("window.__korvaneE2ePage = 'second'")
    d.run("history.back()")
    wait_until(lambda: d.poll("return location.pathname === '/' && document.readyState === 'complete' && "
                             "window.__korvaneE2ePage !== 'second'"), what="the page gone back to")
    answer = d.run_async("""
        const done = arguments[0];
        window.__KORVANE_IPC__.invoke('get_app_info').then((v) => done(['ok', v.version]), (e) => done(['err', e]));
        setTimeout(() => done(['no answer']), 15000);
    """)
    check_equal(answer, ["ok", "0.7.12"], "a call after going back")
    check_equal(d.run("return window.__korvaneE2ePage === undefined"), True, "the page gone back to was loaded anew")


def scenario_ipc(env):
    """invoke round-trips with exact results and plain-text rejections."""
    env.start_program()
    d = env.driver
    cases = [
        ("get_app_info", None, ["ok", '{"version":"0.7.12","os":"linux","arch":"x86_64"}']),
        ("get_settings", {}, ["ok", "{}"]),
        ("get_desktop_app_entries", {}, ["ok", "null"]),
        ("set_ui_locale", {"locale": "  ZH-Hans\n"}, ["ok", "null"]),
        ("set_ui_locale", {"locale": "zh-TW"}, ["err", "unsupported locale: zh-TW", "string"]),
        ("nope", {}, ["err", "Command nope not found", "string"]),
        ("GET_APP_INFO", {}, ["err", "Command GET_APP_INFO not found", "string"]),
        ("open_external_url", {"url": "HTTPS://example.com"},
         ["err", "refused to open non-http URL: HTTPS://example.com", "string"]),
        ("open_external_url", {},
         ["err", "invalid args `url` for command `open_external_url`: command open_external_url missing required "
                 "key url", "string"]),
        ("open_external_url", {"url": 5},
         ["err", "invalid args `url` for command `open_external_url`: invalid type: integer, expected a string at "
                 "line 1 column 9", "string"]),
        ("startkit_scan", {},
         ["err", "invalid args `settings` for command `startkit_scan`: command startkit_scan missing required key "
                 "settings", "string"]),
        ("plugin:dialog|message", {}, ["err", "Command plugin:dialog|message not allowed by ACL", "string"]),
        ("plugin:window|close", {}, ["err", "Command plugin:window|close not allowed by ACL", "string"]),
        ("plugin:app|version", {}, ["ok", '"0.7.12"']),
    ]
    for cmd, args, expected in cases:
        check_equal(d.invoke(cmd, args), expected, cmd)
    # A byte payload is an argument error.
    got = d.run_async("""
        const done = arguments[0];
        window.__KORVANE_IPC__.invoke('open_external_url', new Uint8Array([1, 2])).then((v) => done(['ok', v]),
                                                                                        (e) => done(['err', e]));
    """)
    check_equal(got, ["err", "invalid args `url` for command `open_external_url`: command open_external_url expected "
                             "a value for key url but the IPC call used a bytes payload"], "bytes payload")
    # The bridge is installed before the page's own scripts and cannot be replaced.
    check_equal(d.run("""window.__KORVANE_IPC__ = null; return typeof window.__KORVANE_IPC__.invoke"""),
                "function", "bridge")


def scenario_onboarding(env):
    """The onboarding commands answer through the page's IPC (no network:
    only ids without an installed copy are checked)."""
    env.start_program()
    d = env.driver
    agents = d.invoke("list_agents")
    check_equal(agents[0], "ok", "list_agents")
    check_equal([a["id"] for a in json.loads(agents[1])], ["claude", "codex"], "agents on this platform")
    check_equal(json.loads(agents[1])[1],
                {"id": "codex", "display_name": "Codex CLI", "description": "OpenAI Codex CLI", "install_type": "npm",
                 "pty_command": "codex", "direct_only": False, "download_url": None}, "codex summary")
    apps = d.invoke("rescan_desktop_app_entries")
    check_equal(apps[0], "ok", "rescan_desktop_app_entries")
    doc = json.loads(apps[1])
    check_equal(list(doc.keys()), ["schemaVersion", "platform", "scannedAtUnixMs", "apps"], "detection file keys")
    check_equal((doc["schemaVersion"], doc["platform"], doc["apps"]), (1, "linux", {}), "detection file")
    check_equal(d.invoke("finish_onboarding"), ["ok", "null"], "finish_onboarding")
    check_equal(d.invoke("check_agent_updates", {"request": {"agentIds": [], "choices": {}}}), ["ok", "[]"],
                "no ids")
    check_equal(d.invoke("check_agent_updates", {"request": [["nobody"], {"source": "global"}]}), ["ok", "[]"],
                "unknown id")
    check_equal(d.invoke("check_agent_updates", {"request": {"agentIds": ["codex"]}}),
                ["err", "invalid args `request` for command `check_agent_updates`: missing field `choices` at line 1 "
                        "column 12", "string"], "missing choices")


def scenario_events(env):
    """Events arrive in order, never after the reply of the command that sent
    them, and stop after unlisten."""
    env.start_program()
    d = env.driver
    got = d.run_async("""
        const done = arguments[0];
        const ipc = window.__KORVANE_IPC__;
        const seen = [];
        const handler = ipc.transformCallback((e) => seen.push(['event', e.event, e.payload.n]));
        (async () => {
          const id = await ipc.invoke('plugin:event|listen', {event: 'ping', target: {kind: 'Any'}, handler});
          for (let n = 1; n <= 5; n++) {
            ipc.invoke('plugin:event|emit', {event: 'ping', payload: {n}}).then(() => seen.push(['reply', n]));
          }
          await ipc.invoke('plugin:event|emit', {event: 'other', payload: {n: 99}});
          await new Promise((r) => setTimeout(r, 300));
          ipc.unregisterListener('ping', id);
          await ipc.invoke('plugin:event|unlisten', {event: 'ping', eventId: id});
          await ipc.invoke('plugin:event|emit', {event: 'ping', payload: {n: 6}});
          await new Promise((r) => setTimeout(r, 300));
          done(seen);
        })().catch((e) => done(['failed', String(e)]));
    """)
    expected = []
    for n in range(1, 6):
        expected += [["event", "ping", n], ["reply", n]]
    check_equal(got, expected, "event order")


def scenario_close_and_second_launch(env):
    """With a tray, closing hides the window; a second launch exits 0 and brings it back."""
    env.start_program()
    d = env.driver
    visible = lambda: d.run("return document.visibilityState")
    check_equal(visible(), "visible", "at start")
    env.wait_for_log(TRAY_SHOWN)
    env.close_window()
    wait_until(lambda: visible() == "hidden", what="the window to hide")
    check_equal(env.program.poll(), None, "program after close")
    second = env.run_second_launch("--some-flag", "/a/file")
    check_equal(second.returncode, 0, "second launch status")
    check_equal(second.stdout.decode(errors="replace").count("Another instance"), 0, "second launch output")
    wait_until(lambda: visible() == "visible", what="the window to come back")
    line = "[Korvane] \u26a0\ufe0f  Another instance tried to start, focusing existing window"
    wait_until(lambda: line in env.log(), what="the second-launch log line")
    check_equal(env.log().count(line), 1, "log line count")
    check_equal(env.program.poll(), None, "program after the second launch")


def scenario_tray(env):
    """The tray menu relabels in Chinese; Quit exits 0 running the exit hook once."""
    env.start_program()
    w = env.watcher
    check_equal(w.item_property("Title"), "Korvane", "tray title")
    check_equal(w.menu(), [(w.menu()[0][0], "Show Window", "standard"), (w.menu()[1][0], "", "separator"),
                           (w.menu()[2][0], "Quit", "standard")], "English menu")
    # The page tells the program its language when it boots and whenever the
    # user switches; switch it the way the page keeps it and reload.
    reload_with_storage(env.driver, env.driver.url(), locale="zh-CN")
    wait_until(lambda: [l for _, l, _ in w.menu()] == ["显示窗口", "", "退出"], what="the Chinese menu")
    # Show Window brings a hidden window back.
    env.wait_for_log(TRAY_SHOWN)
    env.close_window()
    wait_until(lambda: env.driver.run("return document.visibilityState") == "hidden", what="hide")
    w.click("显示窗口")
    wait_until(lambda: env.driver.run("return document.visibilityState") == "visible", what="show from the tray")
    check_equal(os.path.exists(env.socket), True, "socket while running")
    env.driver.quit()
    env.quit_from_tray("退出")
    check_equal(os.path.exists(env.socket), False, "socket after exit")
    log = env.log()
    check_equal(log.count("[child-registry] kill_all: "), 1, "exit hook runs once")
    # A scan the page started may still be running its probes at the Quit: the exit hook ends each of them
    # (one line each) and nothing else.
    registry_lines = [line for line in log.splitlines() if "[child-registry]" in line]
    check_equal([line for line in registry_lines[1:] if " killed id=" not in line or " kind=Tool " not in line], [],
                "exit hook lines besides the probes it ended")
    check_equal("[preview]" in log, False, "no preview ports to clean")


def scenario_quit_during_scans(env):
    """Quitting (from the tray, and by SIGTERM), several times in a row, while rescans run version probes that
    never answer (30 copies of codex, more than the program runs at once, with four rescans asked without
    waiting) and a probe has left a background child: the program exits 0 and nothing of it is left, neither
    a probe nor anything a probe started."""
    work = os.path.join(env.work, "machine")
    os.makedirs(work)
    never = os.path.join(work, "never")
    os.mkfifo(never)
    # Every process of the fake machine is a script below `work` (its command line names it) that blocks
    # opening a FIFO nobody writes: nothing of it runs under another name.
    hang = write_tool(work, "hang", f"read line < '{never}'\n")
    write_tool(work, "background", f"read line < '{never}'\n")
    copies = []
    first = os.path.join(work, "copy-bg")
    os.makedirs(first)
    write_tool(first, "codex", f"'{work}/background' >/dev/null 2>&1 &\necho $! >> '{work}/background.pids'\n"
                               "echo 'codex 1.0'\n")
    copies.append(first)
    for i in range(30):
        folder = os.path.join(work, f"copy-{i}")
        os.makedirs(folder)
        write_tool(folder, "codex", f"echo $$ >> '{work}/probe.pids'\nexec '{hang}'\n")
        copies.append(folder)
    shell = write_tool(work, "loginshell",
                       f"PATH='{':'.join(copies)}:/usr/bin:/bin'\nexport PATH\nexec /bin/sh -c \"$2\"\n")

    def lines(name):
        try:
            with open(os.path.join(work, name)) as f:
                return [int(x) for x in f.read().split()]
        except OSError:
            return []

    for run, how in enumerate(["tray", "terminate"] * 3):
        for name in ("probe.pids", "background.pids"):
            if os.path.exists(os.path.join(work, name)):
                os.remove(os.path.join(work, name))
        env.watcher.items.clear()  # the tray icon of the previous start
        env.start_program(SHELL=shell)
        d = env.driver
        d.run("for (let i = 0; i < 4; i++) window.__KORVANE_IPC__.invoke('rescan_agent_entries').catch(() => {});")
        wait_until(lambda: len(lines("probe.pids")) >= 10 and lines("background.pids"), timeout=60,
                   what=f"run {run}: hanging probes and a probe's background child")
        below = processes_below(env.program.pid)
        d.quit()
        env.driver = None
        if how == "tray":
            env.quit_from_tray("Quit")
        else:
            check_equal(env.program.poll(), None, f"run {run}: the program before SIGTERM")
            os.kill(env.program.pid, signal.SIGTERM)
            check_equal(env.program.wait(15), 0, f"run {run}: exit status")
        try:
            wait_until(lambda: not processes_naming(work) and not still_running(below), timeout=20,
                       what=f"run {run} ({how}): every process of the program to end")
            # A child started while the program exited would show up a little later.
            time.sleep(1)
            check_equal(processes_naming(work), [], f"run {run} ({how}): processes of the program after exit")
        finally:
            kill_processes_naming(work)
        check_equal(env.log().count("[child-registry] kill_all: "), 1, f"run {run}: the exit hook runs once")


def close_quits(env, after):
    """Closes the window as a window manager does (the page's WebDriver session, if any, let go of first) and
    waits for the program to end with status 0."""
    if env.driver is not None:
        env.driver.quit()
        env.driver = None
    env.close_window()
    try:
        status = env.program.wait(30)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the program still runs after its window was closed {after}")
    check_equal(status, 0, f"exit status after a close {after}")


def scenario_close_without_tray(env):
    """With no tray on the desktop (no StatusNotifier watcher on the session bus, no X system tray), closing the
    window quits as the tray's Quit does: exit 0, the exit hook once, and a version probe the program is still
    waiting for ended with it. A watcher with no host to draw the icon is no tray either."""
    work = os.path.join(env.work, "machine")
    os.makedirs(os.path.join(work, "copy"))
    never = os.path.join(work, "never")
    os.mkfifo(never)
    # A codex whose version probe never answers; its command line names `work`.
    hang = write_tool(work, "hang", f"read line < '{never}'\n")
    write_tool(os.path.join(work, "copy"), "codex", f"echo $$ >> '{work}/probe.pids'\nexec '{hang}'\n")
    shell = write_tool(work, "loginshell", f"PATH='{work}/copy:/usr/bin:/bin'\nexport PATH\nexec /bin/sh -c \"$2\"\n")
    env.start_program(SHELL=shell)
    d = env.driver
    check_equal(d.run("return document.visibilityState"), "visible", "at start")
    d.run("window.__KORVANE_IPC__.invoke('rescan_agent_entries').catch(() => {});")
    wait_until(lambda: os.path.exists(os.path.join(work, "probe.pids")), timeout=60, what="the hanging probe")
    below = processes_below(env.program.pid)
    try:
        close_quits(env, "with no tray")
        wait_until(lambda: not processes_naming(work) and not still_running(below), timeout=20,
                   what="every process of the program to end")
    finally:
        kill_processes_naming(work)
    log = env.log()
    check_equal(log.count("[Korvane] no tray shows the icon, so closing the window quits"), 1, "the close's line")
    check_equal(log.count("[child-registry] kill_all: "), 1, "the exit hook runs once")
    check_equal(os.path.exists(env.socket), False, "socket after exit")

    # A watcher that holds the icon while no host draws it shows nothing either.
    env.watcher = TrayWatcher(env.env["DBUS_SESSION_BUS_ADDRESS"], host=False)
    env.start_program(driver=False)
    env.watcher.item()
    wait_until(env.watcher.host_asked.is_set, what="the program to ask the watcher for a host")
    wait_until(lambda: subprocess.run(["wmctrl", "-l"], env=env.env, stdout=subprocess.PIPE,
                                      text=True).stdout.count("Korvane") == 1, what="the window")
    close_quits(env, "with a watcher but no host")
    check_equal(TRAY_SHOWN in env.log(), False, "tray shown with no host")


def scenario_close_follows_the_tray(env):
    """Closing hides the window while a watcher's host shows the tray icon and quits once the watcher has gone;
    a watcher that appears after the start, and a host that registers with it later still, count as well."""
    visible = lambda: env.driver.run("return document.visibilityState")
    # A watcher from the start, which then goes away.
    env.start_program()
    env.wait_for_log(TRAY_SHOWN)
    env.close_window()
    wait_until(lambda: visible() == "hidden", what="the window to hide")
    check_equal(env.program.poll(), None, "program after a close with a tray")
    env.watcher.release()
    env.wait_for_log(TRAY_GONE)
    check_equal(env.program.poll(), None, "program after the watcher went away")
    check_equal(env.run_second_launch().returncode, 0, "second launch status")
    wait_until(lambda: visible() == "visible", what="the window to come back")
    close_quits(env, "with the watcher gone")
    check_equal(env.log().count("[child-registry] kill_all: "), 1, "the exit hook runs once")
    env.watcher.stop()
    env.watcher = None

    # No watcher at the start; one appears later.
    env.start_program()
    check_equal(TRAY_SHOWN in env.log(), False, "tray shown with no watcher")
    env.watcher = TrayWatcher(env.env["DBUS_SESSION_BUS_ADDRESS"], host=False)
    wait_until(env.watcher.host_asked.is_set, what="the program to ask the watcher for a host")
    # ... and a host registers with it after that.
    env.watcher.register_host()
    env.wait_for_log(TRAY_SHOWN)
    env.close_window()
    wait_until(lambda: visible() == "hidden", what="the window to hide")
    check_equal(env.program.poll(), None, "program after a close with a watcher and host that came later")
    env.driver.quit()
    env.driver = None
    env.quit_from_tray("Quit")


# An X system tray as the indicator's fallback icon finds one: a client that owns the screen's tray manager
# selection. It docks nothing; what counts for the program is that the selection has an owner.
X_TRAY = """
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
screen = Gdk.Screen.get_default()
selection = Gdk.Atom.intern("_NET_SYSTEM_TRAY_S%d" % screen.get_number(), False)
Gtk.Clipboard.get_for_display(Gdk.Display.get_default(), selection).set_text("tray", -1)
print("owned", flush=True)
Gtk.main()
"""


def scenario_close_follows_the_x_tray(env):
    """With no StatusNotifier watcher, closing hides the window while an X system tray is there (the indicator's
    fallback icon docks in it) and quits once the tray has ended."""
    tray = subprocess.Popen([sys.executable, "-c", X_TRAY], env=env.env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
    env.procs.append(tray)
    check_equal(tray.stdout.readline().strip(), "owned", "the X tray's selection")
    env.start_program()
    visible = lambda: env.driver.run("return document.visibilityState")
    env.close_window()
    wait_until(lambda: visible() == "hidden", what="the window to hide")
    check_equal(env.program.poll(), None, "program after a close with an X tray")
    stop_process(tray, 5)
    check_equal(env.run_second_launch().returncode, 0, "second launch status")
    wait_until(lambda: visible() == "visible", what="the window to come back")
    close_quits(env, "with the X tray gone")
    check_equal(env.log().count("[child-registry] kill_all: "), 1, "the exit hook runs once")


def scenario_no_home(env):
    """With HOME empty (no home at all) the web view keeps its website data and cache in folders of the
    program's own below its data directory (the private fallback in /tmp), not in the ones WebKit derives from
    HOME, which an empty HOME puts below the working directory."""
    cwd = os.path.join(env.work, "cwd")
    os.makedirs(cwd)
    env.start_program(cwd=cwd, HOME="")
    d = env.driver
    wait_until(lambda: d.url() == "korvane://localhost/onboarding", what="the wizard on a first start")
    check_equal(d.invoke("get_settings"), ["ok", "{}"], "IPC")
    # Website data the page keeps, and a request through the page's cache.
    d.run("localStorage.setItem('korvane.e2e', 'kept')")
    fetch = "const done = arguments[0]; fetch('/index.html').then((r) => done(r.status), (e) => done(String(e)));"
    check_equal(d.run_async(fetch), 200, "fetch")
    data = "/tmp/.korvane/webview"
    wait_until(lambda: os.path.isdir(os.path.join(data, "data")) and os.path.isdir(os.path.join(data, "cache")),
               what="the web view's folders below the data directory")
    d.quit()
    env.driver = None
    os.kill(env.program.pid, signal.SIGTERM)
    check_equal(env.program.wait(15), 0, "exit status")
    check_equal(sorted(set(os.listdir(cwd)) & {".cache", ".local"}), [], "the working directory after the run")
    st = os.lstat("/tmp/.korvane")
    check_equal((st.st_uid, oct(st.st_mode & 0o777)), (os.geteuid(), "0o700"), "the data directory")


STRESS_SCRIPT = """
const [bigBytes, overBytes, smallCalls, manyIds, refusal] = arguments;
const ipc = window.__KORVANE_IPC__;
const state = { sent: 0, settled: 0, wrong: [] };
window.__korvaneStress = state;
const shown = (v) => (typeof v === "string" ? v : JSON.stringify(v) || String(v)).slice(0, 300);
const track = (name, call, want) => {
  state.sent++;
  call.then((v) => ["ok", v], (e) => ["err", e]).then(([kind, value]) => {
    state.settled++;
    if (!want(kind, value)) state.wrong.push([name, kind, shown(value)]);
  });
};
const reports = (count) => (kind, v) =>
  kind === "ok" && Array.isArray(v) && v.length === count && v.every((r) => r.id === "agents.codex.cli" || r.id === "agents.claude.cli");
// Long commands that reply late: the fake codex answers its version probe
// only after a delay.
track("scan", ipc.invoke("scan_agent_install_status",
                         { settings: {}, choices: { agents: ["codex", "claude", "codex"], source: "global" } }),
      reports(3));
track("rescan", ipc.invoke("rescan_agent_entries"), (kind, v) => kind === "ok" && v !== null && typeof v === "object");
// A late reply of a few MiB: one report per requested id.
track("many ids", ipc.invoke("scan_agent_install_status",
                             { settings: {}, choices: { agents: Array(manyIds).fill("codex"), source: "global" } }),
      reports(manyIds));
// Large calls: one just below the bound is answered, one above it refused.
track("large", ipc.invoke("get_settings", { pad: "x".repeat(bigBytes) }),
      (kind, v) => kind === "ok" && JSON.stringify(v) === "{}");
track("over the bound", ipc.invoke("get_settings", { pad: "x".repeat(overBytes) }),
      (kind, v) => kind === "err" && v === refusal);
track("large task", ipc.invoke("startkit_scan", { settings: { pad: "y".repeat(bigBytes) }, choices: "not choices" }),
      (kind, v) => kind === "err" && typeof v === "string" && v.startsWith("invalid args `choices` for command `startkit_scan`"));
for (let i = 0; i < smallCalls; i++) {
  track("small", ipc.invoke("get_app_info"), (kind, v) => kind === "ok" && v.version === "0.7.12");
}
return state.sent;
"""


def scenario_reply_stress(env):
    """Rounds of large and small calls beside long commands that reply late (a
    fake codex whose version probe answers seconds later, a fake npm that
    answers slowly), with quiet spells longer than WebKit keeps a message's
    script context while those replies are owed: the program stays alive and
    every call is answered, the one over the message bound with its error."""
    work = os.path.join(env.work, "machine")
    home_bin = os.path.join(env.env["HOME"], ".local", "bin")
    os.makedirs(home_bin)
    os.makedirs(work)
    delay = os.path.join(work, "delay")
    write_tool(work, "npm", "sleep 2\necho \"$HOME/.npm-global\"\n")
    write_tool(work, "node", "sleep 2\necho v22.0.0\n")
    write_tool(home_bin, "codex", f"sleep \"$(cat '{delay}')\"\necho 'codex-cli 1.0.0'\n")
    shell = write_tool(work, "loginshell",
                       f"PATH='{home_bin}:{work}:/usr/bin:/bin'\nexport PATH\nexec /bin/sh -c \"$2\"\n")
    env.start_program(SHELL=shell)
    d = env.driver
    refusal = "IPC call refused: its message is larger than 4 MiB, more than any call of this program carries"
    # Each round's replies come late by the probe's delay; the long ones outlast WebKit's idle time for a
    # message's script context with nothing else posted meanwhile.
    for round_no, late in enumerate([3, 14, 1, 14, 5, 0]):
        with open(delay, "w") as f:
            f.write(f"{late}\n")
        sent = d.run(STRESS_SCRIPT, (4 << 20) - (64 << 10), 5 << 20, 200, 20000, refusal)

        def settled():
            check_equal(env.program.poll(), None, f"round {round_no}: the program")
            return d.run("return window.__korvaneStress.settled") == sent

        wait_until(settled, timeout=late + 90, interval=0.5, what=f"round {round_no}: every call answered")
        check_equal(d.run("return window.__korvaneStress.wrong"), [], f"round {round_no}: wrong answers")
    check_equal(d.invoke("get_app_info")[0], "ok", "a call after the rounds")
    check_equal(env.program.poll(), None, "the program after the rounds")
    log = env.log()
    for bad in ("pas panic", "Segmentation fault"):
        check_equal(bad in log, False, f"{bad!r} in the program's log")


def scenario_fatal(env):
    """Fatal start-up paths exit 101 with their messages and leave no socket: no display at all, and a
    display that no X server holds."""
    no_display = dict(env.env)
    no_display.pop("DISPLAY")
    number = 100
    while os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
        number += 1
    for name, program_env in (("no display", no_display), ("a display no server holds", dict(env.env, DISPLAY=f":{number}"))):
        p = subprocess.run([env.program_path], env=program_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        check_equal(p.returncode, 101, f"{name}: status")
        if not p.stderr.decode().startswith("error while building Korvane: cannot open display"):
            raise AssertionError(f"{name}: stderr {p.stderr!r}")
        for socket_path in (env.socket, env.fallback_socket):
            check_equal(os.path.exists(socket_path), False, f"{name}: {socket_path}")


def scenario_any_runtime_folder(env):
    """An XDG_RUNTIME_DIR that cannot be used (missing, relative, another user's folder) ends nothing: the
    program starts with its window and its tray icon, puts the icon's folder and its socket in the user's own
    runtime folder (without one of the user's alone, in its own folder in the data folder), writes nothing into
    another user's folder nor makes a missing one, and removes the icon's folder at exit. As root (whom no
    folder's rights stop) and as an ordinary user (whom another user's folder refuses)."""
    other = os.path.join(env.work, "another-users-runtime")
    os.makedirs(other)
    os.chmod(other, 0o755)
    try:
        os.chown(other, env.another_uid, env.another_uid)
    except OSError:
        other = None  # no second user to give it to (a user namespace)
    missing = os.path.join(env.work, "missing", "runtime")
    # A home whose path leaves room for the socket's address (at most 108 bytes).
    short_home = "/tmp/korvane-home"
    os.makedirs(short_home)
    env.give(short_home)
    own_run_dir = os.path.join(short_home, RUN_DIR)
    runtime = env.runtime
    cases = [("missing", missing, runtime), ("relative", "relative/runtime", runtime),
             ("another user's folder", other, runtime), ("unset", None, runtime),
             ("relative, and no runtime folder of the user's", "relative/runtime", own_run_dir)]
    for name, value, place in cases:
        if name == "another user's folder" and other is None:
            continue
        if place == own_run_dir:
            os.chmod(runtime, 0o777)  # no longer the user's alone
        env.start_program(cwd=env.work, XDG_RUNTIME_DIR=value, HOME=short_home)
        d = env.driver
        wait_until(lambda: d.run("return document.visibilityState") == "visible", timeout=SLOW_STEP,
                   what=f"{name}: the window")
        env.wait_for_log(TRAY_SHOWN)
        icon_in = place
        check_equal(os.path.exists(missing), False, f"{name}: the missing runtime folder made")
        check_equal(len(glob.glob(os.path.join(icon_in, "korvane-tray-*", "korvane-tray.png"))), 1,
                    f"{name}: the tray icon in {icon_in}")
        check_equal(os.path.exists(os.path.join(place, SOCKET_NAME)), True, f"{name}: the socket in {place}")
        if other is not None:
            check_equal(os.listdir(other), [], f"{name}: another user's folder")
        check_equal(env.program.poll(), None, f"{name}: the program")
        d.quit()
        env.driver = None
        env.quit_from_tray("Quit")
        check_equal(glob.glob(os.path.join(icon_in, "korvane-tray-*")), [], f"{name}: the icon's folder after exit")
        if place == own_run_dir:
            os.chmod(runtime, 0o700)


def scenario_second_launch_any_environment(env):
    """A launch whose environment names the runtime folder (the desktop's) and one whose environment names none
    (a terminal after `su -l`, ssh, cron) meet, in either order: the second exits 0 at once and the first
    shows its window; only one program runs. As root and as an ordinary user."""
    runtime = env.runtime
    for first, second in ((runtime, None), (None, runtime), (runtime, "relative/runtime")):
        what = f"first XDG_RUNTIME_DIR={first}, second XDG_RUNTIME_DIR={second}"
        env.start_program(driver=False, XDG_RUNTIME_DIR=first)
        env.wait_for_log(TRAY_SHOWN)
        wait_until(lambda: os.path.exists(env.socket), timeout=SLOW_STEP, what=f"{what}: the socket")
        second_launch = env.run_second_launch(XDG_RUNTIME_DIR=second)
        check_equal(second_launch.returncode, 0, f"{what}: second launch status")
        line = "[Korvane] \u26a0\ufe0f  Another instance tried to start, focusing existing window"
        wait_until(lambda: line in env.log(), timeout=SLOW_STEP, what=f"{what}: the first instance's log line")
        check_equal(env.program.poll(), None, f"{what}: the first instance")
        os.kill(env.program.pid, signal.SIGTERM)
        check_equal(env.program.wait(SLOW_STEP), 0, f"{what}: exit status")
        env.watcher.items.clear()


def scenario_second_launch_own_places(env):
    """While another user holds the name in /tmp that is the guard's last resort, a second launch meets the first in
    a place of the user's own: the runtime folder of the user's logins, or without one the program's folder in the
    data folder, which the program made under the user's umask (writable by the user's group where that group is the
    user's alone), also below a home of 112 characters, too long for a socket's address. The second launch exits 0
    at once, the first shows its window, and one program runs. As root and as a user with a private group and the
    umask 002."""
    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    held.bind(env.fallback_socket)
    held.listen(4)
    os.chown(env.fallback_socket, env.another_uid, env.another_uid)
    # A home whose path leaves room for the socket's address (at most 108 bytes), and one that does not.
    short_home = "/tmp/korvane-home"
    long_home = os.path.join(env.work, "long-home-")
    long_home += "h" * (112 - len(long_home))
    line = "[Korvane] \u26a0\ufe0f  Another instance tried to start, focusing existing window"
    try:
        for runtime_folder, home in ((True, short_home), (False, short_home), (False, long_home)):
            what = f"{'with' if runtime_folder else 'without'} /run/user/{env.uid}, HOME of {len(home)} characters"
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(home)
            env.give(home)
            if runtime_folder:
                os.makedirs(env.runtime, mode=0o700, exist_ok=True)
                env.give(env.runtime)
            else:
                shutil.rmtree(env.runtime, ignore_errors=True)
            env.start_program(driver=False, HOME=home, XDG_RUNTIME_DIR=None)
            env.wait_for_log(TRAY_SHOWN)
            place = env.runtime if runtime_folder else os.path.join(home, RUN_DIR)
            wait_until(lambda: os.path.exists(os.path.join(place, SOCKET_NAME)), what=f"{what}: the socket in {place}")
            if env.uid == PRIVATE_GROUP_USER:
                data = os.stat(os.path.join(home, ".korvane")).st_mode & 0o777
                check_equal(oct(data), oct(0o775), f"{what}: the data folder")
            second = env.run_second_launch(HOME=home, XDG_RUNTIME_DIR=None)
            check_equal(second.returncode, 0, f"{what}: the second launch's status")
            wait_until(lambda: line in env.log(), what=f"{what}: the first instance's log line")
            check_equal(env.program.poll(), None, f"{what}: the first instance")
            os.kill(env.program.pid, signal.SIGTERM)
            check_equal(env.program.wait(15), 0, f"{what}: exit status")
            env.watcher.items.clear()
    finally:
        held.close()


SCENARIOS = {
    "window": (scenario_window, {}),
    "navigation": (scenario_navigation, {}),
    "ipc": (scenario_ipc, {}),
    "back_and_forth": (scenario_back_and_forth, {}),
    "events": (scenario_events, {}),
    "onboarding": (scenario_onboarding, {}),
    "close_and_second_launch": (scenario_close_and_second_launch, {"window_manager": True, "watcher": True}),
    "close_without_tray": (scenario_close_without_tray, {"window_manager": True}),
    "close_follows_the_tray": (scenario_close_follows_the_tray, {"window_manager": True, "watcher": True}),
    "close_follows_the_x_tray": (scenario_close_follows_the_x_tray, {"window_manager": True}),
    "tray": (scenario_tray, {"window_manager": True, "watcher": True}),
    "fatal": (scenario_fatal, {}),
    "any_runtime_folder": (scenario_any_runtime_folder, {"watcher": True}),
    "second_launch_any_environment": (scenario_second_launch_any_environment, {"watcher": True}),
    "any_runtime_folder_ordinary_user": (scenario_any_runtime_folder, {"watcher": True, "user": ORDINARY_USER}),
    "second_launch_any_environment_ordinary_user": (scenario_second_launch_any_environment,
                                                    {"watcher": True, "user": ORDINARY_USER}),
    "second_launch_own_places": (scenario_second_launch_own_places, {"watcher": True}),
    "second_launch_own_places_private_group": (scenario_second_launch_own_places,
                                               {"watcher": True, "user": PRIVATE_GROUP_USER}),
    "no_home": (scenario_no_home, {}),
    "quit_during_scans": (scenario_quit_during_scans, {"watcher": True}),
    "reply_stress": (scenario_reply_stress, {}),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    reexec_with_private_tmp()
    fn, options = SCENARIOS[args.scenario]
    ok = run_in_work_folder(args.program, f"korvane-e2e-{args.scenario}-", options, fn, keep=args.keep)
    print(f"{args.scenario}: {'passed' if ok else 'FAILED'}")
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
