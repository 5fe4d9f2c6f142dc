"""The compositors' clipboard bridges between X11 and Wayland, measured: for mutter and KWin
(headless, with Xwayland, the desktops' rig of the Wayland tests), an X11 owner that stalls or
dies, read by a Wayland client through the bridge, and a Wayland owner that stalls or dies, read
by an X11 client through Xwayland: how long until the data ends, how it ends (a normal end, a
refusal, nothing), how many bytes came, and what the clipboard offers right after (whether the
bridge's end can be told from the owner's).

  /usr/bin/python3 bench/bridges.py --build build/linux-asan

Prints a markdown table. The figures pin the program's idle limit below the shortest wait of a
bridge (tests/wayland/test_desktops.py).
"""

import argparse
import os
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wayland"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "linux"))

MiB = 1 << 20
TARGET = "Quzelle Format"
# Longer than any bridge was seen to wait.
CAP = 30.0
DBUS_MARK = "CLIPEXPORT_BRIDGES_SESSION"


def wayland_read(rig, cap=CAP):
    """wl-paste reads TARGET: (how it ended, seconds, bytes)."""
    start = time.monotonic()
    process = rig.start(["wl-paste", "--no-newline", "--type", TARGET], stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
    got = 0
    deadline = start + cap
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            took = time.monotonic() - start
            process.kill()
            process.wait()
            return "nothing more", took, got
        chunk = os.read(process.stdout.fileno(), 1 << 20)
        if not chunk:
            took = time.monotonic() - start
            code = process.wait()
            return f"end of data (wl-paste {code})", took, got
        got += len(chunk)


def x11_read(env, cap=CAP):
    """An X11 requestor of ours, with a window of its own shown and focused (KWin offers the
    Wayland clipboard to X11 only while an X11 window is active), reads TARGET: (how it ended,
    seconds, bytes)."""
    from Xlib import X, display as xdisplay
    os.environ["XAUTHORITY"] = env.get("XAUTHORITY", "")
    d = xdisplay.Display(env["DISPLAY"])
    root = d.screen().root
    w = root.create_window(0, 0, 64, 64, 0, X.CopyFromParent,
                           event_mask=X.PropertyChangeMask)
    w.set_wm_name("bridges-reader")
    w.map()
    d.sync()
    for _ in range(100):
        if d.get_input_focus().focus == w:
            break
        time.sleep(0.05)
    selection, target = d.intern_atom("CLIPBOARD"), d.intern_atom(TARGET)
    prop, incr = d.intern_atom("BRIDGES_READ"), d.intern_atom("INCR")
    w.convert_selection(selection, target, prop, X.CurrentTime)
    d.flush()
    start = time.monotonic()
    got, incremental, last = 0, False, start
    try:
        while time.monotonic() - start < cap:
            if not d.pending_events() and not select.select([d.fileno()], [], [], 0.2)[0]:
                continue
            event = d.next_event()
            now = time.monotonic()
            if event.type == X.SelectionNotify:
                if event.property == X.NONE:
                    return "refused", now - start, got
                p = w.get_full_property(prop, X.AnyPropertyType)
                w.delete_property(prop)
                d.flush()
                if p is not None and p.property_type == incr:
                    incremental = True
                    continue
                return "whole in one", now - start, len(p.value) if p else 0
            if (incremental and event.type == X.PropertyNotify and event.atom == prop
                    and event.state == X.PropertyNewValue):
                p = w.get_full_property(prop, X.AnyPropertyType)
                w.delete_property(prop)
                d.flush()
                size = len(p.value) if p else 0
                if size == 0:
                    return "end of INCR", now - start, got
                got += size
                last = now
        return f"nothing more (last chunk at {last - start:.1f} s)", time.monotonic() - start, got
    finally:
        d.close()


def offered_after(rig, kind):
    """What the clipboard shows right after: Wayland types (data control, KWin), X11 targets
    (mutter)."""
    seen = []
    if kind == "kwin":
        try:
            result = rig.run(["wl-paste", "--list-types"], capture_output=True, text=True,
                             timeout=10)
            seen.append("wl: " + (", ".join(result.stdout.splitlines()) or "none"))
        except subprocess.TimeoutExpired:
            seen.append("wl: no answer in 10 s")
        # KWin offers X11 clients nothing while no X11 window is active: xclip would see none.
        return "; ".join(seen)
    seen.append("x11: " + (", ".join(t for t in rig.x11_targets() if t != "TARGETS")
                           or "none"))
    return "; ".join(seen)


def measure(compositor):
    import deskrig
    kind = compositor.NAME
    with deskrig.Rig(compositor) as rig:
        source = rig.write("block", os.urandom(8 * MiB))
        show = ["--show"] if kind == "kwin" else []
        x11_cases = [
            ("X11 owner silent from the start", ["--stall"]),
            ("X11 owner silent after 2 INCR chunks", ["--stall-after-chunks", "2"]),
            ("X11 owner dies after 2 INCR chunks", ["--die-after-chunks", "2"]),
        ]
        for what, modifiers in x11_cases:
            owner = rig.x11_owner(*show, "--target", TARGET, "--file", source, *modifiers)
            ended, took, got = wayland_read(rig)
            report((kind, what, "Wayland (wl-paste)", ended, took, got,
                    offered_after(rig, kind)))
            owner.stop()
        if kind == "kwin":
            wl_cases = [
                ("Wayland owner silent from the start", ["--stall-after", "0"]),
                ("Wayland owner silent after 3 MiB", ["--stall-after", str(3 * MiB)]),
                ("Wayland owner dies after 3 MiB", ["--die-after", str(3 * MiB)]),
            ]
            for what, modifiers in wl_cases:
                owner = rig.wl_owner("--type", TARGET, "--file", source, *modifiers)
                ended, took, got = x11_read(rig.compositor.env())
                report((kind, what, "X11 (ours)", ended, took, got, offered_after(rig, kind)))
                owner.stop()
        else:
            # No data control: wl-copy, stalled by SIGSTOP, or killed while stalled.
            for what, kill in (("Wayland owner (wl-copy) silent from the start", False),
                               ("Wayland owner (wl-copy) killed while asked", True)):
                owner = rig.wl_copy(TARGET, source)
                owner.stall()
                if kill:
                    # Killed a moment after the request reaches it.
                    owner.die_in(2)
                ended, took, got = x11_read(rig.compositor.env())
                report((kind, what, "X11 (ours)", ended, took, got, offered_after(rig, kind)))
                owner.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "linux-asan"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("CLIPOWNER", os.path.join(build, "tests", "linux", "clipowner"))
    os.environ.setdefault("WLOWNER", os.path.join(build, "tests", "wayland", "wlowner"))
    import deskrig
    if os.environ.get(deskrig.NAMESPACE_MARK) != "1":
        deskrig.main()  # execs this script again in namespaces of its own
    if os.environ.get(DBUS_MARK) != "1":
        os.environ[DBUS_MARK] = "1"
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv])
    print("| compositor | owner | read by | how the data ended | after s | bytes |"
          " offered right after |")
    print("|---|---|---|---|---|---|---|", flush=True)
    for compositor in (deskrig.Mutter, deskrig.KWin):
        measure(compositor)


def report(row):
    kind, what, reader, ended, took, got, after = row
    print(f"| {kind} | {what} | {reader} | {ended} | {took:.1f} | {got} | {after} |",
          flush=True)


if __name__ == "__main__":
    main()
