"""Runs a program inside a D-Bus session and reports its message boxes, read over AT-SPI.

Usage (inside dbus-run-session, with DISPLAY set): session.py PROGRAM [ARGS...]

Writes one JSON line per box to stdout, {"box": {...}} after MARK, then waits for a line on stdin before it
presses the box's OK button ("ok"); when the program has ended, writes {"exit": CODE}. The rig
(rig.py) drives it; this side only reads and presses, so it can run as any user.
"""

import json
import os
import subprocess
import sys
import time


def a11y_bus_address():
    # Ask our own session bus (which starts the launcher), so every session uses its own
    # accessibility bus whatever the display's root window says.
    deadline = time.monotonic() + 60
    while True:
        result = subprocess.run(
            ["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply=literal",
             "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
            capture_output=True, text=True, timeout=60)
        address = result.stdout.strip()
        if result.returncode == 0 and address:
            return address
        if time.monotonic() > deadline:
            sys.exit("session.py: no accessibility bus: " + result.stderr.strip())
        time.sleep(0.2)


os.environ["AT_SPI_BUS_ADDRESS"] = a11y_bus_address()

import pyatspi  # noqa: E402  (needs the address above)


def descendants(accessible):
    for child in accessible:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def showing(accessible):
    try:
        return accessible.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def find_alert(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            if app.get_process_id() != pid:
                continue
            app.clear_cache()
            for window in app:
                if window is not None and window.getRoleName() == "alert" and showing(window):
                    return window
        except Exception:
            # Objects go away while we look: look again on the next round.
            continue
    return None


def visible_window_titles(pid):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                           capture_output=True, text=True, timeout=30)
    titles = []
    for window in found.stdout.split():
        name = subprocess.run(["xdotool", "getwindowname", window],
                              capture_output=True, text=True, timeout=30)
        titles.append(name.stdout.rstrip("\n"))
    return titles


def peak_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def describe(alert, pid):
    parts = list(descendants(alert))
    labels = [a.name for a in parts if a.getRoleName() == "label" and a.name]
    icons = [{"name": a.name, "description": a.description}
             for a in parts if a.getRoleName() == "icon"]
    buttons = [a.name for a in parts if a.getRoleName() == "push button"]
    return {
        "type": alert.name,
        "text": "\n".join(labels),
        "icons": icons,
        "buttons": buttons,
        "titles": visible_window_titles(pid),
        "peak_rss_kib": peak_rss_kib(pid),
    }


def press_ok(alert):
    for part in descendants(alert):
        if part.getRoleName() == "push button" and part.name == "OK":
            part.queryAction().doAction(0)
            return
    raise RuntimeError("the box has no OK button")


# Daemons of the session share our stdout; our lines are the marked ones.
MARK = "@clipexport-session "


def emit(message):
    sys.stdout.write(MARK + json.dumps(message) + "\n")
    sys.stdout.flush()


def main():
    program = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL)
    while True:
        code = program.poll()
        alert = find_alert(program.pid)
        if alert is None:
            if code is not None:
                emit({"exit": code})
                return
            time.sleep(0.1)
            continue
        emit({"box": describe(alert, program.pid)})
        sys.stdin.readline()  # the rig's go-ahead (or its end)
        press_ok(alert)
        # Wait for this box to go before looking for the next.
        deadline = time.monotonic() + 30
        while showing(alert) and time.monotonic() < deadline:
            time.sleep(0.05)


if __name__ == "__main__":
    main()
