"""A program's processes as the end-to-end tests and the benchmarks see them:
the program and its descendants only, read from /proc, never the other
processes of the machine (another user's, another copy of WebKit).

A pid is held together with its start time, so that a pid the kernel has
given to a new process since is not taken for the one listed."""

import os
import signal


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def children_of():
    """{parent pid: [child pid]} of every process of the machine."""
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def start_time(pid):
    """The process's start time in clock ticks after boot, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return int(stat[stat.rindex(")") + 2:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def process_tree(root):
    """[(pid, start time)] of root and all its descendants, root first."""
    tree = children_of()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append((pid, start_time(pid)))
        todo.extend(tree.get(pid, []))
    return out


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def is_same_process(pid, started):
    """True while `pid` is still the process that was listed with `started`."""
    return started is not None and start_time(pid) == started


def webkit_processes(root):
    """[(pid, start time)] of WebKit's processes (web, network, ...) among root's descendants."""
    return [(pid, t) for pid, t in process_tree(root)[1:] if command_name(pid).startswith("WebKit")]


def processes_below(root):
    """{pid: start time} of every process below root (its children, theirs, ...)."""
    parents, started = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = _stat_fields(entry)
        if fields is None:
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
        fields = _stat_fields(pid)
        if fields is not None and fields[19] == start and fields[0] != "Z":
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


def kill_processes_naming(folder):
    """Ends what is left of a run: the processes whose command line names the run's own folder, which only the
    run's own processes do."""
    for pid in processes_naming(folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
