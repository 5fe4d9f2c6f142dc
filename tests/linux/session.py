"""Runs a program inside a D-Bus session and reports its message boxes, read over AT-SPI.

Usage (inside dbus-run-session, with DISPLAY set): session.py PROGRAM [ARGS...]

Writes one JSON line per box to stdout, {"box": {...}} after MARK; the box stays until the rig
says "ok" on stdin. Other commands: "click NAME" clicks the program's button NAME with the pointer
({"clicked": NAME}), "window" waits for the program's window ({"window": {...}}), "quit" stops the
program. When the program has ended: {"exit": CODE}. The rig (rig.py) drives it; this side only
reads and presses, so it can run as any user.
"""

import json
import os
import selectors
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


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def visible_windows(pid):
    """The program's mapped top-level windows: X id, title, and the window it is transient for."""
    windows = []
    for window in run("xdotool", "search", "--onlyvisible", "--pid", str(pid)).split():
        transient = run("xprop", "-id", window, "WM_TRANSIENT_FOR").split("#")
        windows.append({
            "id": int(window),
            "title": run("xdotool", "getwindowname", window).rstrip("\n"),
            "transient_for": int(transient[1], 16) if len(transient) == 2 else None,
        })
    return windows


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
        "windows": visible_windows(pid),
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


def find_frame(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            app.clear_cache()
            for window in app:
                if (window is not None and window.getRoleName() in ("frame", "dialog")
                        and showing(window)):
                    return window
    return None


def extents(accessible):
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return [box.x, box.y, box.width, box.height]


def click(pid, name):
    """A real pointer click on the program's button called name (input a grab can stop, unlike
    an AT-SPI action)."""
    frame = find_frame(pid)
    for part in descendants(frame) if frame else ():
        if part.getRoleName() == "push button" and part.name == name:
            x, y, width, height = extents(part)
            run("xdotool", "mousemove", "--sync", str(x + width // 2), str(y + height // 2),
                "click", "1")
            return
    raise RuntimeError(f"no button {name!r} shown")


def wait_frame(pid, deadline):
    while time.monotonic() < deadline:
        frame = find_frame(pid)
        if frame is not None:
            return {"name": frame.name, "extents": extents(frame)}
        time.sleep(0.1)
    raise RuntimeError("the program shows no window")


def main():
    env = dict(os.environ)
    preload = env.pop("PROGRAM_LD_PRELOAD", None)  # for the program alone
    if preload:
        env["LD_PRELOAD"] = preload
    program = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, env=env)
    try:
        serve(program)
    except Exception as e:
        emit({"error": f"{type(e).__name__}: {e}"})
        program.terminate()
        raise


def serve(program):
    commands = selectors.DefaultSelector()
    commands.register(sys.stdin.fileno(), selectors.EVENT_READ)
    pending = b""
    alert = None  # the box shown and reported, until the rig has it pressed
    while True:
        code = program.poll()
        if alert is None:
            alert = find_alert(program.pid)
            if alert is not None:
                emit({"box": describe(alert, program.pid)})
            elif code is not None:
                emit({"exit": code})
                return
        if b"\n" not in pending:
            if not commands.select(0.1):
                continue
            chunk = os.read(sys.stdin.fileno(), 4096)
            if not chunk:  # the rig has gone
                program.terminate()
                return
            pending += chunk
            continue
        line, pending = pending.split(b"\n", 1)
        command = line.decode().split(maxsplit=1)
        if not command:
            continue
        if command[0] == "ok" and alert is not None:
            press_ok(alert)
            # Wait for this box to go before looking for the next.
            deadline = time.monotonic() + 30
            while showing(alert) and time.monotonic() < deadline:
                time.sleep(0.05)
            alert = None
        elif command[0] == "click":
            click(program.pid, command[1])
            emit({"clicked": command[1]})
        elif command[0] == "window":
            emit({"window": wait_frame(program.pid, time.monotonic() + 60)})
        elif command[0] == "quit":
            program.terminate()


if __name__ == "__main__":
    main()
