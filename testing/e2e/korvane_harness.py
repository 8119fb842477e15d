"""The end-to-end harness for tests of the real program: Xvfb, a session bus,
optionally a window manager and a StatusNotifier watcher, the program itself,
and WebKitWebDriver attached to the program's own webview over the W3C
WebDriver protocol. The scenarios live beside the code they test
(desktop/tests/e2e/) and the benchmarks (bench/) start the program through it
too; each adds this folder to sys.path and imports it.

Each run gets its own X display (never :0), its own session bus, a temporary
HOME and always a private /tmp and /run/user, also when the tree itself lies
below /tmp (reexec_with_private_tmp); in that /run/user the run makes the
user's runtime folder, which holds the single-instance socket. Only
processes the harness started are signalled.
"""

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

# The single-instance socket's name in the user's runtime folder, and the
# program's own folder in its data folder (below the HOME) where it goes
# without a runtime folder of the user's alone; see Environment.
SOCKET_NAME = "dev_korvane_desktop_si.sock"
RUN_DIR = os.path.join(".korvane", "run")
# The id of the ordinary user a scenario may run the program as.
ORDINARY_USER = 65534
# An ordinary user as systems with user private groups make one: its primary group is a group of its own, of the same
# name and id, and it works under the umask 002, so the folders it makes are writable by that group. The run's own
# /etc/passwd and /etc/group add it (add_private_group_user).
PRIVATE_GROUP_USER = 4242
PRIVATE_GROUP_USER_NAME = "korvane-own"
# What the program logs when its tray icon is shown through a watcher's host, and when that ends.
TRAY_SHOWN = "[Korvane] the tray icon is shown through the StatusNotifier watcher"
TRAY_GONE = "[Korvane] the tray icon is no longer shown through a StatusNotifier watcher"
# What GLib logs when the indicator library asks for the watcher's proxy before it has its bus connection (its
# name watcher may answer first on a loaded machine): the icon then never registers while the program runs.
INDICATOR_WITHOUT_BUS = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"
PRIVATE_TMP_MARK = "KORVANE_E2E_PRIVATE_TMP"
# The exit status of a scenario this machine cannot run, which ctest counts as skipped.
SKIPPED = 77
# How long one step of a run may take to come about: the display or the window manager up, a WebDriver session,
# the page loaded, the program's window, its tray icon or a log line, a second launch answered, the program's
# exit. Seconds on an idle machine, minutes on a runner loaded many times over; a wait for such a step fails at
# once when the program has ended, and says what it saw at its end.
SLOW_STEP = 300


class Skip(Exception):
    """This machine cannot run the scenario; the text says why."""


def _tmp_entries_needed():
    """The entries right below the machine's /tmp that this run needs: the
    top folder of this harness, of the interpreter, of the working directory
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
    """Runs the calling script again in a mount namespace of its own with a fresh,
    private /tmp and /run/user, so that the program under test never meets
    another copy of itself through the single-instance socket (in
    /run/user/<uid>, or a fixed path in /tmp).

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
    lines += [f"umount {held}", f"rmdir {held}",
              # The machine may have no /run/user (a container); root makes one.
              "[ -d /run/user ] || mkdir -p /run/user", "mount -t tmpfs -o mode=0755 tmpfs /run/user", 'exec "$@"']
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


def add_private_group_user():
    """Binds copies of the machine's /etc/passwd and /etc/group that add PRIVATE_GROUP_USER and its private group over
    them, in this run's own mount namespace only (reexec_with_private_tmp); raises Skip where they cannot be bound."""
    if not os.environ.get(PRIVATE_TMP_MARK):
        raise AssertionError("a user of the run's own needs the run's own mount namespace")
    folder = tempfile.mkdtemp(prefix="korvane-accounts-")
    os.chmod(folder, 0o755)
    name, uid = PRIVATE_GROUP_USER_NAME, PRIVATE_GROUP_USER
    for file, line in (("passwd", f"{name}:x:{uid}:{uid}::/nonexistent:/bin/sh\n"), ("group", f"{name}:x:{uid}:\n")):
        copy = os.path.join(folder, file)
        shutil.copyfile(os.path.join("/etc", file), copy)
        with open(copy, "a") as f:
            f.write(line)
        os.chmod(copy, 0o644)
        bound = subprocess.run(["mount", "--bind", copy, os.path.join("/etc", file)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        if bound.returncode != 0:
            raise Skip(f"cannot add a user with a private group here: {bound.stderr.strip()}")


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
        deadline = time.monotonic() + SLOW_STEP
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
    """Ends a process the harness or its caller started: SIGTERM, and SIGKILL when it has
    not ended within `timeout` seconds."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def process_start_time(pid):
    """When process `pid` started (in clock ticks since boot), or None when there is no such process: a pid
    and its start time name one process, as a pid alone does not once it is reused."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=30.0, interval=0.05, what="condition"):
    """Asks `predicate` until it answers something true, and answers that. `what` names what is awaited in the
    failure; a callable is asked when the wait fails, so that it reads the state at the end of the wait."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")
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

    def request(self, method, path, body=None, timeout=SLOW_STEP):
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
        self.request("POST", f"/session/{self.session}/timeouts", {"script": 20000, "pageLoad": SLOW_STEP * 1000})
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

    def poll(self, script, *args):
        """Runs a script while the page may be leaving (after a script navigation or history.back()): a run
        cut short by the page's unload answers None, "not yet", for wait_until to ask again."""
        try:
            return self.run(script, *args)
        except AssertionError as e:
            if "'error': 'no such frame'" in str(e):
                return None
            raise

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


def with_variables(env, extra):
    """`env` with each variable of `extra` set, or removed where its value is None."""
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


class Environment:
    """Display, bus, window manager, the program and the driver."""

    def __init__(self, program, work, window_manager=False, bus=True, watcher=False, screen="1600x1000x24",
                 user=None):
        """`user`: the id of an ordinary user who runs the program and its second launches instead of the
        harness's own (the harness keeps the display, the bus, the driver and the watcher); the HOME and the
        runtime folder are that user's."""
        self.program_path = program
        self.work = work
        self.procs = []
        self.uid = os.geteuid() if user is None else user
        # Someone else than the program's user, whose things the program must leave alone.
        self.another_uid = ORDINARY_USER if self.uid == 0 else 0
        # How the program's processes are started: as the harness's user, or as `user` with its own group alone
        # (under the umask 002 for the user with a private group).
        self.as_user = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        if user == PRIVATE_GROUP_USER:
            add_private_group_user()
            self.as_user["umask"] = 0o002
        # The runtime folder each run gives the program, the one the system makes for a user's logins, in the
        # run's private /run/user, and the single-instance socket in it. Every launch of the user meets there,
        # whatever its XDG_RUNTIME_DIR; without that folder the socket goes to RUN_DIR below the HOME, and
        # only as the last resort to a name in /tmp that carries the user's id.
        self.runtime = f"/run/user/{self.uid}"
        self.socket = os.path.join(self.runtime, SOCKET_NAME)
        self.fallback_socket = f"/tmp/dev_korvane_desktop_si-{self.uid}.sock"
        self.env = dict(os.environ)
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_INSPECTOR_SERVER"):
            self.env.pop(k, None)
        if user is not None:
            try:
                os.chown(work, user, user)  # the user's HOME, and what its fake tools record, lie below
            except OSError as error:  # not root, or a user namespace that maps root alone
                raise Skip(f"cannot act as uid {user} here: {error}")
        home = os.path.join(work, "home")
        os.makedirs(home)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.give(home, self.runtime)
        self.env.update(HOME=home, XDG_RUNTIME_DIR=self.runtime, NO_COLOR="1", WEBKIT_DISABLE_DMABUF_RENDERER="1",
                        GDK_BACKEND="x11", LIBGL_ALWAYS_SOFTWARE="1")
        xvfb, self.display = start_display(screen)
        self.procs.append(xvfb)
        self.env["DISPLAY"] = self.display
        if bus:
            self.start_bus(any_user=user is not None)
        self.watcher = None
        if watcher:
            self.watcher = TrayWatcher(self.env["DBUS_SESSION_BUS_ADDRESS"])
        if window_manager:
            self.spawn(["openbox", "--sm-disable"], "openbox.log")
            wait_until(lambda: subprocess.run(["wmctrl", "-m"], env=self.env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL).returncode == 0,
                       timeout=SLOW_STEP, what="the window manager")
        self.program = None
        self.driver = None

    def give(self, *paths):
        """Makes `paths` the program's user's own (nothing to do when that is the harness's user)."""
        if not self.as_user:
            return
        for path in paths:
            os.chown(path, self.uid, self.uid)

    def spawn(self, argv, log, env=None, cwd=None, **popen):
        out = open(os.path.join(self.work, log), "wb")
        p = subprocess.Popen(argv, env=env or self.env, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, cwd=cwd, **popen)
        self.procs.append(p)
        return p

    def start_bus(self, any_user=False):
        """A session bus of the run's own; with `any_user`, one that every user of the machine may use (the
        program runs as another user than the harness's watcher)."""
        config = "--session"
        if any_user:
            path = os.path.join(self.work, "bus.conf")
            with open(path, "w") as f:
                f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                        '<busconfig><include>/usr/share/dbus-1/session.conf</include>'
                        '<policy context="default"><allow user="*"/></policy></busconfig>\n')
            config = f"--config-file={path}"
        out = subprocess.run(["dbus-daemon", config, "--fork", "--print-address=1", "--print-pid=1"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True,
                             text=True)
        address, pid = out.stdout.split("\n")[:2]
        self.bus_pid = int(pid)
        self.bus_started = process_start_time(self.bus_pid)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.strip()

    def program_env(self, automation=True, **extra):
        env = dict(self.env)
        if automation:
            self.inspector_port = free_port()
            env["KORVANE_WEBVIEW_AUTOMATION"] = "1"
            env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{self.inspector_port}"
        return with_variables(env, extra)

    def start_program(self, driver=True, cwd=None, **extra):
        self.program = self.spawn([self.program_path], "program.log", env=self.program_env(automation=driver, **extra),
                                  cwd=cwd, **self.as_user)
        if driver:
            self.attach_driver()
        return self.program

    def attach_driver(self):
        port = free_port()
        self.spawn(["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{self.inspector_port}"], "driver.log")
        self.driver = WebDriver(port)

        def try_start():
            self.check_running("a WebDriver session")
            try:
                return self.driver.start()
            except (urllib.error.URLError, ConnectionError, AssertionError):
                return None  # the driver or the program's web view not listening yet

        def loaded():
            self.check_running("the page")
            return self.driver.run("return document.readyState") == "complete"

        wait_until(try_start, timeout=SLOW_STEP, interval=0.2, what="a WebDriver session")
        wait_until(loaded, timeout=SLOW_STEP, what="the page")

    def check_running(self, what):
        """Fails at once when the program has ended while the harness waits for `what`."""
        status = self.program.poll() if self.program else None
        if status is not None:
            raise AssertionError(f"the program ended (status {status}) while waiting for {what}")

    def log(self, name="program.log"):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_log(self, text, count=1, timeout=SLOW_STEP):
        """Waits until the program's log holds `text` `count` times; fails at once when the program has ended
        without."""
        def logged():
            ended = self.program is not None and self.program.poll() is not None
            log = self.log()
            if log.count(text) >= count:
                return True
            if text == TRAY_SHOWN and INDICATOR_WITHOUT_BUS in log:
                raise AssertionError("the tray icon cannot be shown: the indicator library asked for the watcher's "
                                     "proxy before it had its bus connection")
            if ended:
                raise AssertionError(f"the program ended (status {self.program.returncode}) with {text!r} in its "
                                     f"log {log.count(text)} of {count} times")
            return False

        wait_until(logged, timeout=timeout, what=lambda: f"{text!r} in the program's log {count} times "
                   f"({self.log().count(text)} so far)")

    def close_window(self):
        """Closes the window as its frame's close button does: the window manager sends it WM_DELETE_WINDOW."""
        subprocess.run(["wmctrl", "-c", "Korvane"], env=self.env, check=True)

    def run_second_launch(self, *args, **extra):
        """Launches the program again, with `extra` over the run's environment (None removes a variable)."""
        env = with_variables(dict(self.env), extra)
        return subprocess.run([self.program_path, *args], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=SLOW_STEP, **self.as_user)

    def quit_from_tray(self, label):
        """Quits the program with its tray menu's entry `label` and checks that it exits 0; the next start
        registers its icon anew."""
        w = self.watcher
        wait_until(lambda: any(entry == label for _, entry, _ in w.menu()), timeout=SLOW_STEP,
                   what=lambda: f"{label!r} in the tray menu ({w.menu()!r})")
        try:
            w.click(label)
        except Exception as error:  # the program may exit before it answers the click
            if "NoReply" not in str(error):
                raise
        check_equal(self.program.wait(SLOW_STEP), 0, "exit status")
        w.items.clear()

    def close(self):
        if self.driver:
            self.driver.quit()
        if self.watcher:
            self.watcher.stop()
        for p in reversed(self.procs):
            stop_process(p, 5)
        # The bus forked away from the harness: signalled only while its pid is still the same process.
        if getattr(self, "bus_pid", 0) >= 2 and process_start_time(self.bus_pid) == self.bus_started:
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
                                     self.Gio.DBusCallFlags.NONE, SLOW_STEP * 1000, None)
        return result.unpack() if result is not None else None

    def item(self):
        return wait_until(lambda: self.items[0] if self.items else None, timeout=SLOW_STEP,
                          what="the tray icon to register")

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
        """Clicks the top-level entry `label`. The indicator builds its menu anew, with new ids, when it
        registers again (a host that appears makes it do so): a click on an id of the menu before is refused
        without being taken, and is made again on the menu as it is now."""
        deadline = time.monotonic() + 10
        while True:
            bus, _ = self.item()
            menu_path = self.item_property("Menu")
            ids = [cid for cid, l, _ in self.menu() if l == label]
            if not ids:
                raise AssertionError(f"no tray menu item {label!r} in {self.menu()}")
            try:
                self.call(bus, menu_path, "com.canonical.dbusmenu", "Event",
                          self.GLib.Variant("(isvu)", (ids[0], "clicked", self.GLib.Variant("s", ""), 0)), None)
                return
            except self.GLib.Error as error:
                if "does not refer to a menu item we have" not in str(error) or time.monotonic() > deadline:
                    raise
            time.sleep(0.1)



def run_in_work_folder(program, prefix, options, body, keep=False):
    """Runs body(env) in a fresh environment and work folder; prints the program's
    and the driver's logs when it fails. Answers whether it passed."""
    work = tempfile.mkdtemp(prefix=prefix)
    env = None
    ok = False
    skipped = None
    try:
        env = Environment(os.path.abspath(program), work, **options)
        body(env)
        ok = True
    except Skip as why:
        ok, skipped = True, str(why)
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
    if skipped is not None:
        print(f"skipped: {skipped}")
        raise SystemExit(SKIPPED)
    return ok


