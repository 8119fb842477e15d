"""The benchmarks' view of a program's processes: the program and its
descendants only, read from /proc, never the other processes of the machine
(another user's, another copy of WebKit).

A pid is held together with its start time, so that a pid the kernel has
given to a new process since is not taken for the one listed."""

import os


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


def still_running(pid, started):
    """True while `pid` is still the process that was listed with `started`."""
    return started is not None and start_time(pid) == started


def webkit_processes(root):
    """[(pid, start time)] of WebKit's processes (web, network, ...) among root's descendants."""
    return [(pid, t) for pid, t in process_tree(root)[1:] if command_name(pid).startswith("WebKit")]
