"""Processes by id, from /proc: whether one lives, its memory and CPU figures, its children,
and stopping one that we started. Shared by the Linux tests' rig and the benchmarks."""

import os
import signal
import time


def wait_for(predicate, seconds, step=0.02):
    """Whether predicate() became true within seconds (asked once more at the end)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def stop_pid(pid, seconds=10):
    """Stops one process that we started, by its id, harder if it will not go."""
    if not pid or not alive(pid):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if not wait_for(lambda: not alive(pid), seconds):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_for(lambda: not alive(pid), seconds)


def status(pid):
    """/proc/PID/status as a dict of kB figures (VmRSS, VmHWM, ...)."""
    facts = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            parts = value.split()
            if len(parts) == 2 and parts[1] == "kB":
                facts[key] = int(parts[0])
    return facts


def cpu(pid):
    """CPU seconds (user + system) and minor page faults of a live process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().split(") ", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks, int(fields[7])


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def children(parent):
    """The ids of the processes whose parent is parent now."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == parent:
                found.append(int(entry))
    return found
