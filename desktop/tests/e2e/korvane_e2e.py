#!/usr/bin/python3
"""End-to-end tests of the real program: Xvfb, a session bus, optionally a
window manager, the program itself, and WebKitWebDriver attached to the
program's own webview over the W3C WebDriver protocol.

    korvane_e2e.py --program build/desktop/korvane-desktop <scenario>

Each run gets its own X display (never :0), its own session bus, a temporary
HOME and runtime folder (which holds the single-instance socket) and always a
private /tmp, also when the tree itself lies below /tmp. Only
processes this script started are signalled.
"""

import argparse
import json
import os
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

# The runtime folder each run gives the program, at a fixed place in the run's
# private /tmp, and the single-instance socket in it; without a usable runtime
# folder the socket goes to a name in /tmp that carries the user's id.
RUNTIME = "/tmp/korvane-e2e-runtime"
SOCKET = os.path.join(RUNTIME, "dev_korvane_desktop_si.sock")
FALLBACK_SOCKET = f"/tmp/dev_korvane_desktop_si-{os.geteuid()}.sock"
# What the program logs when its tray icon is shown through a watcher's host, and when that ends.
TRAY_SHOWN = "[Korvane] the tray icon is shown through the StatusNotifier watcher"
TRAY_GONE = "[Korvane] the tray icon is no longer shown through a StatusNotifier watcher"
PRIVATE_TMP_MARK = "KORVANE_E2E_PRIVATE_TMP"


def _tmp_entries_needed():
    """The entries right below the machine's /tmp that this run needs: the
    top folder of this script, of the interpreter, of the working directory
    and of every path on the command line, where they lie below /tmp (as a
    clone in CI's /tmp does)."""
    paths = [os.path.abspath(__file__), sys.executable, os.getcwd()]
    paths += [os.path.abspath(a) for a in sys.argv if os.path.exists(a)]
    entries = set()
    for p in paths:
        for q in (p, os.path.realpath(p)):
            parts = q.split(os.sep)
            if len(parts) > 2 and parts[0] == "" and parts[1] == "tmp" and parts[2]:
                entries.add(os.path.join("/tmp", parts[2]))
    return sorted(entries)


def reexec_with_private_tmp():
    """Runs this script again in a mount namespace of its own with a fresh,
    private /tmp, so that the program under test never meets another copy of
    itself through the single-instance socket (a fixed path in /tmp).

    What this run needs from the machine's /tmp (the tree, when it lies
    there) is bound into the fresh /tmp at the same paths; nothing else of
    the machine's /tmp is visible. When no private /tmp can be made the run
    stops with an error: it never falls back to the machine's /tmp."""
    machine_tmp = str(os.stat("/tmp").st_dev) + ":" + str(os.stat("/tmp").st_ino)
    mark = os.environ.get(PRIVATE_TMP_MARK)
    if mark:
        if mark == machine_tmp:
            raise SystemExit(f"{PRIVATE_TMP_MARK} is set but /tmp is the machine's own")
        return
    if not shutil.which("unshare"):
        raise SystemExit("cannot give the program a private /tmp: unshare is not installed")
    # The machine's /tmp is reached once more through a handle taken before
    # it is covered, and only the entries this run needs are bound from it.
    held = "/tmp/.korvane-machine-tmp"
    lines = ["set -e", "exec 3</tmp", "mount -t tmpfs -o mode=1777 tmpfs /tmp", f"mkdir {held}",
             f"mount --no-canonicalize --bind /proc/self/fd/3 {held}", "exec 3<&-"]
    for entry in _tmp_entries_needed():
        q = shlex.quote(entry)
        lines.append(f"mkdir -p {q}" if os.path.isdir(entry) else f": > {q}")
        lines.append(f"mount --rbind {shlex.quote(held + entry[len('/tmp'):])} {q}")
    lines += [f"umount {held}", f"rmdir {held}", 'exec "$@"']
    script = "\n".join(lines)
    env = dict(os.environ, **{PRIVATE_TMP_MARK: machine_tmp})
    # Temporary files of this run go to the private /tmp as well.
    if os.path.realpath(env.get("TMPDIR", "/tmp")).startswith("/tmp/"):
        env["TMPDIR"] = "/tmp"
    errors = []
    for flags in (["--mount"], ["--user", "--map-root-user", "--mount"]):
        unshare = ["unshare", *flags, "--propagation", "private"]
        probe = subprocess.run(unshare + ["sh", "-c", script, "sh", "true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        if probe.returncode == 0:
            os.execvpe("unshare", unshare + ["sh", "-c", script, "sh", sys.executable] + sys.argv, env)
        errors.append(f"{' '.join(unshare)}: {probe.stderr.strip()}")
    raise SystemExit("cannot give the program a private /tmp:\n  " + "\n  ".join(errors))


def _display_in_use(number):
    """Whether an X server holds display `number`: its lock or socket file in
    this /tmp, or its abstract socket, which all /tmp namespaces share."""
    if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
        return True
    try:
        with open("/proc/net/unix") as f:
            return f"@/tmp/.X11-unix/X{number}\n" in f.read()
    except OSError:
        return False


def start_display(screen="1600x1000x24"):
    """Starts Xvfb on a display of its own, never :0 nor any display that is
    in use, with one screen of `screen` (width x height x depth); answers
    (process, ":N")."""
    first = 100 + os.getpid() % 800
    for i in range(200):
        number = 100 + (first - 100 + i) % 800
        if _display_in_use(number):
            continue
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(w), "-screen", "0", screen,
                              "-nolisten", "tcp"],
                             pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        data = b""
        deadline = time.monotonic() + 20
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                p.kill()
                p.wait()
                os.close(r)
                raise AssertionError("Xvfb did not start")
            chunk = os.read(r, 64)
            if not chunk:
                break  # it ended: the display was taken meanwhile
            data += chunk
        os.close(r)
        if data.endswith(b"\n") and data.decode().strip() == str(number):
            return p, f":{number}"
        p.wait()
    raise AssertionError("no free X display number")


def stop_process(p, timeout):
    """Ends a process this script started: SIGTERM, and SIGKILL when it has
    not ended within `timeout` seconds."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=30.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def write_tool(folder, name, body):
    """A small sh script standing in for a tool; returns its path."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def fake_opener(folder, record):
    """An xdg-open in `folder` that appends each address it gets to `record`."""
    write_tool(folder, "xdg-open", f"printf '%s\\n' \"$1\" >> '{record}'\n")


def check_equal(actual, expected, what=""):
    if actual != expected:
        raise AssertionError(f"{what}: expected {expected!r}, got {actual!r}")


class WebDriver:
    """A small W3C WebDriver client (standard library only)."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                reply = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            reply = json.loads(e.read() or b"{}")
            raise AssertionError(f"WebDriver {method} {path}: {reply}")
        return reply.get("value")

    def start(self):
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": "/bin/true"}}}})
        self.session = value["sessionId"]
        self.request("POST", f"/session/{self.session}/timeouts", {"script": 20000, "pageLoad": 20000})
        return value

    def s(self, path):
        return f"/session/{self.session}{path}"

    def url(self):
        return self.request("GET", self.s("/url"))

    def navigate(self, url):
        return self.request("POST", self.s("/url"), {"url": url})

    def run(self, script, *args):
        # WebKit's driver now and then answers a script with an "unknown
        # error" that carries no message at all, without having run it (a
        # script error or a time-out always says what it was). Ask again,
        # a few times.
        for attempt in range(4):
            try:
                return self.request("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})
            except AssertionError as e:
                if attempt == 3 or "'error': 'unknown error', 'message': ''" not in str(e):
                    raise
                time.sleep(0.1)

    def run_async(self, script, *args):
        return self.request("POST", self.s("/execute/async"), {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls window.__KORVANE_IPC__.invoke in the page; answers
        ("ok", result as JSON text) or ("err", rejection, its typeof)."""
        script = """
            const [cmd, args, done] = arguments;
            window.__KORVANE_IPC__.invoke(cmd, args === null ? undefined : args).then(
              (v) => done(["ok", JSON.stringify(v)]),
              (e) => done(["err", e, typeof e]));
        """
        return self.run_async(script, cmd, args)

    def find_css(self, selector):
        value = self.request("POST", self.s("/element"), {"using": "css selector", "value": selector})
        return next(iter(value.values()))

    def click(self, element):
        return self.request("POST", self.s(f"/element/{element}/click"), {})

    def quit(self):
        if self.session:
            try:
                self.request("DELETE", self.s(""), timeout=10)
            except Exception:
                pass
            self.session = None


def reload_with_storage(driver, url, **items):
    """Stores each item where the page keeps its own (localStorage "korvane.<name>"), then loads `url`."""
    for name, value in items.items():
        driver.run("localStorage.setItem(arguments[0], arguments[1])", f"korvane.{name}", value)
    driver.navigate(url)


class Environment:
    """Display, bus, window manager, the program and the driver."""

    def __init__(self, program, work, window_manager=False, bus=True, watcher=False, screen="1600x1000x24"):
        self.program_path = program
        self.work = work
        self.procs = []
        self.env = dict(os.environ)
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_INSPECTOR_SERVER"):
            self.env.pop(k, None)
        home = os.path.join(work, "home")
        runtime = RUNTIME
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env.update(HOME=home, XDG_RUNTIME_DIR=runtime, NO_COLOR="1", WEBKIT_DISABLE_DMABUF_RENDERER="1",
                        GDK_BACKEND="x11", LIBGL_ALWAYS_SOFTWARE="1")
        xvfb, self.display = start_display(screen)
        self.procs.append(xvfb)
        self.env["DISPLAY"] = self.display
        if bus:
            self.start_bus()
        self.watcher = None
        if watcher:
            self.watcher = TrayWatcher(self.env["DBUS_SESSION_BUS_ADDRESS"])
        if window_manager:
            self.spawn(["openbox", "--sm-disable"], "openbox.log")
            wait_until(lambda: subprocess.run(["wmctrl", "-m"], env=self.env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL).returncode == 0,
                       what="the window manager")
        self.program = None
        self.driver = None

    def spawn(self, argv, log, env=None, cwd=None):
        out = open(os.path.join(self.work, log), "wb")
        p = subprocess.Popen(argv, env=env or self.env, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, cwd=cwd)
        self.procs.append(p)
        return p

    def start_bus(self):
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True, text=True)
        address, pid = out.stdout.split("\n")[:2]
        self.bus_pid = int(pid)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.strip()

    def program_env(self, automation=True, **extra):
        env = dict(self.env)
        if automation:
            self.inspector_port = free_port()
            env["KORVANE_WEBVIEW_AUTOMATION"] = "1"
            env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{self.inspector_port}"
        env.update(extra)
        return env

    def start_program(self, driver=True, cwd=None, **extra):
        self.program = self.spawn([self.program_path], "program.log", env=self.program_env(automation=driver, **extra),
                                  cwd=cwd)
        if driver:
            self.attach_driver()
        return self.program

    def attach_driver(self):
        port = free_port()
        self.spawn(["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{self.inspector_port}"], "driver.log")
        self.driver = WebDriver(port)

        def try_start():
            try:
                return self.driver.start()
            except (urllib.error.URLError, ConnectionError, AssertionError):
                return None

        wait_until(try_start, timeout=60, interval=0.2, what="a WebDriver session")
        wait_until(lambda: self.driver.run("return document.readyState") == "complete", what="the page")

    def log(self, name="program.log"):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_log(self, text, count=1, timeout=30):
        """Waits until the program's log holds `text` `count` times."""
        wait_until(lambda: self.log().count(text) >= count, timeout=timeout, what=repr(text))

    def close_window(self):
        """Closes the window as its frame's close button does: the window manager sends it WM_DELETE_WINDOW."""
        subprocess.run(["wmctrl", "-c", "Korvane"], env=self.env, check=True)

    def run_second_launch(self, *args):
        env = dict(self.env)
        return subprocess.run([self.program_path, *args], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=30)

    def quit_from_tray(self, label):
        """Quits the program with its tray menu's entry `label` and checks that it exits 0; the next start
        registers its icon anew."""
        w = self.watcher
        wait_until(lambda: any(entry == label for _, entry, _ in w.menu()), what="the tray menu")
        try:
            w.click(label)
        except Exception as error:  # the program may exit before it answers the click
            if "NoReply" not in str(error):
                raise
        check_equal(self.program.wait(15), 0, "exit status")
        w.items.clear()

    def close(self):
        if self.driver:
            self.driver.quit()
        if self.watcher:
            self.watcher.stop()
        for p in reversed(self.procs):
            stop_process(p, 5)
        if getattr(self, "bus_pid", 0) >= 2:
            try:
                os.kill(self.bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass


class TrayWatcher:
    """A StatusNotifier watcher on the session bus, so the program's tray
    icon registers; reads and clicks its menu over the dbusmenu interface.
    With `host` false it says that no host draws the icons it holds, until
    register_host()."""

    XML = """
    <node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
        <signal name="StatusNotifierHostRegistered"/>
      </interface>
    </node>"""

    def __init__(self, address, host=True):
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.items = []
        self.host = host
        self.host_asked = threading.Event()
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        ready = threading.Event()

        def run():
            self.context.push_thread_default()
            self.conn = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            node = Gio.DBusNodeInfo.new_for_xml(self.XML)
            self.conn.register_object("/StatusNotifierWatcher", node.interfaces[0], self.on_call, self.on_get, None)
            self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                None, Gio.DBusCallFlags.NONE, -1, None)
            ready.set()
            self.loop.run()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        ready.wait(10)

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            item = params.unpack()[0]
            # An item registers by object path (then the sender is its bus name) or by bus name.
            self.items.append((sender, item) if item.startswith("/") else (item, "/StatusNotifierItem"))
        invocation.return_value(None)

    def on_get(self, conn, sender, path, iface, prop):
        GLib = self.GLib
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [f"{b}{p}" for b, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            self.host_asked.set()
            return GLib.Variant("b", self.host)
        return GLib.Variant("i", 0)

    def stop(self):
        self.loop.quit()

    def register_host(self):
        self.host = True
        self.conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                              "StatusNotifierHostRegistered", None)

    def release(self):
        """Gives up the watcher's name: for the program the watcher is gone."""
        self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                  self.GLib.Variant("(s)", ("org.kde.StatusNotifierWatcher",)), "(u)")

    def call(self, bus, path, iface, method, params, reply_type=None):
        result = self.conn.call_sync(bus, path, iface, method, params,
                                     self.GLib.VariantType.new(reply_type) if reply_type else None,
                                     self.Gio.DBusCallFlags.NONE, 10000, None)
        return result.unpack() if result is not None else None

    def item(self):
        return wait_until(lambda: self.items[0] if self.items else None, what="the tray icon to register")

    def item_property(self, name):
        bus, path = self.item()
        return self.call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                         self.GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def menu(self):
        """[(id, label, type)] of the top-level entries."""
        bus, _ = self.item()
        menu_path = self.item_property("Menu")
        _, layout = self.call(bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in layout[2]:
            cid, props, _ = child
            entries.append((cid, props.get("label", ""), props.get("type", "standard")))
        return entries

    def click(self, label):
        bus, _ = self.item()
        menu_path = self.item_property("Menu")
        ids = [cid for cid, l, _ in self.menu() if l == label]
        if not ids:
            raise AssertionError(f"no tray menu item {label!r} in {self.menu()}")
        self.call(bus, menu_path, "com.canonical.dbusmenu", "Event",
                  self.GLib.Variant("(isvu)", (ids[0], "clicked", self.GLib.Variant("s", ""), 0)), None)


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
    check_equal(os.path.exists(SOCKET), True, "socket while running")
    env.driver.quit()
    env.quit_from_tray("退出")
    check_equal(os.path.exists(SOCKET), False, "socket after exit")
    log = env.log()
    check_equal(log.count("[child-registry] kill_all: "), 1, "exit hook runs once")
    # A scan the page started may still be running its probes at the Quit: the exit hook ends each of them
    # (one line each) and nothing else.
    registry_lines = [line for line in log.splitlines() if "[child-registry]" in line]
    check_equal([line for line in registry_lines[1:] if " killed id=" not in line or " kind=Tool " not in line], [],
                "exit hook lines besides the probes it ended")
    check_equal("[preview]" in log, False, "no preview ports to clean")


def processes_below(root):
    """{pid: start time} of every process below root (its children, theirs, ...)."""
    parents, started = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents.setdefault(int(fields[1]), []).append(int(entry))
        started[int(entry)] = fields[19]
    below, todo = {}, list(parents.get(root, []))
    while todo:
        pid = todo.pop()
        below[pid] = started[pid]
        todo.extend(parents.get(pid, []))
    return below


def still_running(processes):
    """The processes of processes_below() that still run (the same process: same start time, no zombie)."""
    left = []
    for pid, start in processes.items():
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[19] == start and fields[0] != "Z":
            left.append(pid)
    return left


def processes_naming(text):
    """The pids of the live processes (no zombies) whose command line holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if text.encode() in cmdline and state != "Z":
            found.append(int(entry))
    return found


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
            for pid in processes_naming(work):  # ours: their command line names this run's folder
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        check_equal(env.log().count("[child-registry] kill_all: "), 1, f"run {run}: the exit hook runs once")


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
    d.quit()
    env.driver = None
    env.close_window()
    try:
        try:
            status = env.program.wait(30)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program still runs after its window was closed with no tray")
        check_equal(status, 0, "exit status")
        wait_until(lambda: not processes_naming(work) and not still_running(below), timeout=20,
                   what="every process of the program to end")
    finally:
        for pid in processes_naming(work):  # ours: their command line names this run's folder
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    log = env.log()
    check_equal(log.count("[Korvane] no tray shows the icon, so closing the window quits"), 1, "the close's line")
    check_equal(log.count("[child-registry] kill_all: "), 1, "the exit hook runs once")
    check_equal(os.path.exists(SOCKET), False, "socket after exit")

    # A watcher that holds the icon while no host draws it shows nothing either.
    env.watcher = TrayWatcher(env.env["DBUS_SESSION_BUS_ADDRESS"], host=False)
    env.start_program(driver=False)
    env.watcher.item()
    wait_until(env.watcher.host_asked.is_set, what="the program to ask the watcher for a host")
    wait_until(lambda: subprocess.run(["wmctrl", "-l"], env=env.env, stdout=subprocess.PIPE,
                                      text=True).stdout.count("Korvane") == 1, what="the window")
    env.close_window()
    try:
        check_equal(env.program.wait(30), 0, "exit status after a close with a watcher but no host")
    except subprocess.TimeoutExpired:
        raise AssertionError("the program still runs after its window was closed with a watcher but no host")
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
    env.driver.quit()
    env.driver = None
    env.close_window()
    try:
        check_equal(env.program.wait(30), 0, "exit status after a close with the watcher gone")
    except subprocess.TimeoutExpired:
        raise AssertionError("the program still runs after its window was closed with the watcher gone")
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
    env.driver.quit()
    env.driver = None
    env.close_window()
    try:
        check_equal(env.program.wait(30), 0, "exit status after a close with the X tray gone")
    except subprocess.TimeoutExpired:
        raise AssertionError("the program still runs after its window was closed with the X tray gone")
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
    """Fatal start-up paths exit 101 with their messages."""
    no_display = dict(env.env)
    no_display.pop("DISPLAY")
    p = subprocess.run([env.program_path], env=no_display, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    check_equal(p.returncode, 101, "no display: status")
    if not p.stderr.decode().startswith("error while building Korvane: "):
        raise AssertionError(f"no display: stderr {p.stderr!r}")
    check_equal(os.path.exists(SOCKET), False, "no display: socket")

    bad = dict(env.env, XDG_RUNTIME_DIR=os.path.join(env.work, "missing", "runtime"))
    p = subprocess.run([env.program_path], env=bad, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    check_equal(p.returncode, 101, "tray failure: status")
    prefix = "Failed to setup app: error encountered during setup hook: creating the tray icon folder "
    if not p.stderr.decode().startswith(prefix):
        raise AssertionError(f"tray failure: stderr {p.stderr!r}")
    check_equal(os.path.exists(FALLBACK_SOCKET), False, "tray failure: socket removed")


SCENARIOS = {
    "window": (scenario_window, {}),
    "navigation": (scenario_navigation, {}),
    "ipc": (scenario_ipc, {}),
    "events": (scenario_events, {}),
    "onboarding": (scenario_onboarding, {}),
    "close_and_second_launch": (scenario_close_and_second_launch, {"window_manager": True, "watcher": True}),
    "close_without_tray": (scenario_close_without_tray, {"window_manager": True}),
    "close_follows_the_tray": (scenario_close_follows_the_tray, {"window_manager": True, "watcher": True}),
    "close_follows_the_x_tray": (scenario_close_follows_the_x_tray, {"window_manager": True}),
    "tray": (scenario_tray, {"window_manager": True, "watcher": True}),
    "fatal": (scenario_fatal, {}),
    "no_home": (scenario_no_home, {}),
    "quit_during_scans": (scenario_quit_during_scans, {"watcher": True}),
    "reply_stress": (scenario_reply_stress, {}),
}


def run_in_work_folder(program, prefix, options, body, keep=False):
    """Runs body(env) in a fresh environment and work folder; prints the program's
    and the driver's logs when it fails. Answers whether it passed."""
    work = tempfile.mkdtemp(prefix=prefix)
    env = None
    ok = False
    try:
        env = Environment(os.path.abspath(program), work, **options)
        body(env)
        ok = True
    except Exception:
        traceback.print_exc()
    finally:
        if env:
            env.close()
        if not ok:
            for name in ("program.log", "driver.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print(f"---- {name}")
                    print(open(path, "rb").read().decode("utf-8", "replace")[-6000:])
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    return ok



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
