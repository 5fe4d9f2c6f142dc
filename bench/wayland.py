"""The Wayland benchmarks, apart from bench.py's: on a headless sway of its own (the Wayland
tests' rig), the program's export with GDK on Wayland on each file system and in each case of
its file (new, existing, in place), against wl-paste and a splice floor of ours (wl-splice), the
programs taking turns, as ratios of one run; the growth of the program's peak memory over an
export; a 1 MiB export against today's program; and, with Xwayland running, the two transports
the program could take (GDK on Wayland, or GDK on X11 through the compositor's bridge): time,
and what each makes of an owner killed mid-transfer.

  bash bench/build && /usr/bin/python3 bench/wayland.py \
      --program build/bench-linux/app/clipexport --peers build/bench-linux/peers

Prints a markdown report, its targets last (bench/run runs it and merges the report with
bench.py's).
"""

import argparse
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The Wayland tests' rig, and the Linux tests' rig package it stands on; ours after them
# (bench/rig.py is not the package "rig").
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wayland"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "linux"))
sys.path.append(HERE)

import files  # noqa: E402
import wlrig  # noqa: E402
from figures import (ABSENT, TODAY, MiB, export_table, export_targets, fmt_ms,  # noqa: E402
                     memory_report, say, small_report, take_turns, timed, trace_table,
                     traced_cases, use_runpeak)
from rig.procs import cpu, status  # noqa: E402

TYPE = "Rich Text Format"
FILE = "Clipboard.rtf"
DIALOG = "Save the clipboard to a file"
# Program / peer at most, by case (the X11 bench's in-place limit for the kept file).
LIMITS = {"new file": (("wl-paste", 0.9), ("splice floor", 1.2)),
          "existing file": (("wl-paste", 0.9), ("splice floor", 1.2)),
          "in place": (("splice floor", 2.0),)}


def write_block(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            piece = min(left, 8 * MiB)
            f.write(os.urandom(piece))
            left -= piece
    return path


def wait(what, probe, timeout=300.0, interval=0.002):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError("gave up waiting for " + what)
        time.sleep(interval)


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


class Events:
    """sway's window events as they come (swaymsg subscribe), so that an export's end is seen
    when the box's window is made, not at the next look at the tree."""

    def __init__(self, rig):
        self.process = rig.start(["swaymsg", "-s", rig.compositor.ipc, "-r", "-m", "-t",
                                  "subscribe", '["window"]'], stdout=subprocess.PIPE)
        self.buffer = b""

    def drain(self):
        """Forgets the events so far: what is asked for next comes after this."""
        fd = self.process.stdout.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
        self.buffer = b""

    def wait(self, what, predicate, timeout=300.0):
        """The first event from now on for which predicate holds: (monotonic time it was read,
        the event)."""
        deadline = time.monotonic() + timeout
        fd = self.process.stdout.fileno()
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                if not line.strip():
                    continue
                event = json.loads(line)
                if "change" in event and predicate(event):
                    return time.monotonic(), event
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError("gave up waiting for " + what)
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                raise RuntimeError("swaymsg's events ended waiting for " + what)
            self.buffer += chunk


class Dialog:
    """The program in cwd, its first button pressed with the seat's keyboard; an export is over
    when the box that ends it is made (shown once the file is written and closed)."""

    def __init__(self, rig, events, cwd, env, program=None, as_compositor_user=False):
        self.rig = rig
        self.events = events
        self.cwd = cwd
        command = [program or os.environ["CLIPEXPORT"]]
        if as_compositor_user:
            # The compositor's Xwayland lets in its own user's clients only.
            os.chmod(cwd, 0o777)
            command = wlrig.as_compositor_user(command)
        self.process = rig.start(command, cwd=cwd,
                                 env=rig.compositor.env(env),
                                 stdout=open(os.path.join(rig.dir, "program.log"), "ab"),
                                 stderr=subprocess.STDOUT)
        # The program's own pid (under setpriv it is the same process, exec'd).
        self.pid = self.process.pid
        try:
            wait("the dialog", lambda: any(w.get("focused") and w.get("name") == DIALOG
                                           for w in rig.compositor.windows(self.pid)),
                 timeout=60, interval=0.05)
        except RuntimeError:
            say(self.process.poll(), self.rig.compositor.windows())
            with open(os.path.join(rig.dir, "program.log")) as log:
                say(log.read()[-2000:])
            raise
        self.id = [w for w in rig.compositor.windows(self.pid) if w.get("focused")][0]["id"]

    def focused(self):
        for w in self.rig.compositor.windows():
            if w.get("focused"):
                return w.get("name")
        return None

    def key(self, name):
        keyboard = self.rig.keyboard.process
        keyboard.stdin.write((name + "\n").encode())
        keyboard.stdin.flush()
        if wlrig._line(keyboard, "the key " + name) != "ok":
            raise RuntimeError("vkbd failed on " + name)

    def export(self, path, size):
        """Seconds from the key press to the box's window; the file must be whole by then. The
        box is dismissed and the dialog has the focus again on return."""
        self.take_focus()
        self.events.drain()
        start = time.monotonic()
        self.key("space")
        end, event = self.events.wait("the box", self.is_box)
        got = size_of(path)
        box = event["container"]["id"]
        self.events.wait("the box's focus", lambda e: e["change"] == "focus" and
                         e["container"]["id"] == box, 60)
        self.dismiss(box)
        if got != size:
            raise files.Failed(f"{path}: {got} bytes of {size} when the box showed")
        return end - start

    def is_box(self, event):
        """Whether a window event is the making of one of the program's boxes."""
        c = event["container"]
        return event["change"] == "new" and c["id"] != self.id and c.get("pid") == self.pid

    def has_focus(self):
        return any(w.get("focused") and w["id"] == self.id for w in self.rig.compositor.windows())

    def dismiss(self, box):
        """Return into the box, and the keyboard focus back on the dialog (where another dialog
        took it, given back), with the offer that comes with it."""
        # A key that comes with the box's focus can come before its button takes it.
        for attempt in range(10):
            time.sleep(0.03)
            self.key("Return")
            try:
                self.events.wait("the box to close", lambda e: e["change"] == "close" and
                                 e["container"]["id"] == box, 2)
                break
            except RuntimeError:
                if attempt == 9:
                    raise
        try:
            wait("the dialog's focus", self.has_focus, timeout=2, interval=0.01)
        except RuntimeError:
            self.take_focus()

    def take_focus(self):
        if not self.has_focus():
            self.rig.compositor.swaymsg(f"[con_id={self.id}]", "focus")
            wait("the dialog's focus", self.has_focus, timeout=30, interval=0.01)
            time.sleep(0.1)

    def outcome(self):
        """What an export that may fail ends with: the box's caption and the file's size."""
        path = os.path.join(self.cwd, FILE)
        self.rig.keyboard.key("space")
        wait("a box", lambda: self.focused() not in (DIALOG, None), interval=0.05)
        time.sleep(0.5)
        box = self.focused()
        self.rig.keyboard.key("Return")
        wait("the box to go", lambda: self.focused() == DIALOG, interval=0.05)
        return box, size_of(path)

    def close(self):
        self.process.kill()
        self.process.wait()


def box_kind(caption):
    """The saved and absent boxes carry the system's caption, the failures the program's."""
    return {"Error": "saved", "clipexport": "failure"}.get(caption, repr(caption))


class WaylandBench:
    def __init__(self, args, rig):
        self.args = args
        self.rig = rig
        self.events = Events(rig)
        self.env = rig.compositor.env()
        self.peers = args.peers
        self.work = tempfile.mkdtemp(prefix="clipexport-bench-wl.", dir="/dev/shm")
        self.places = None
        self.traced = []  # (file system, MiB, traced_cases()) of the largest size
        try:
            self.places = files.Places(args, self.work)
        except BaseException:
            shutil.rmtree(self.work, ignore_errors=True)
            raise

    def close(self):
        try:
            if self.places:
                self.places.close()
        finally:
            shutil.rmtree(self.work, ignore_errors=True)

    def runners(self, dialog, folder, size):
        splice = os.path.join(self.peers, "wl-splice")
        paste = ["wl-paste", "--no-newline", "--type", TYPE]
        runs = {
            "program": (files.MODES, os.path.join(folder, FILE),
                        lambda p: dialog.export(p, size), True),
            "splice floor": (files.MODES, os.path.join(folder, "splice.out"),
                             lambda p: timed([splice, TYPE, p], self.env)[0], False),
            "wl-paste": (files.MODES[:2], os.path.join(folder, "paste.out"),
                         lambda p: timed(paste, self.env, stdout=p)[0], False),
            # The transfer alone: the floor splicing into /dev/null.
            "transfer only": (files.MODES[:1], None,
                              lambda p: timed([splice, TYPE, "/dev/null"], self.env)[0], False),
        }
        if self.args.explain:
            # The pipe read into memory, then one write: an export that holds the block.
            reader = os.path.join(self.peers, "wl-reader")
            runs["wl-reader"] = (files.MODES, os.path.join(folder, "reader.out"),
                                 lambda p: timed([reader, TYPE, p], self.env)[0], False)
        return runs

    def exports(self):
        """Every size on every file system: rows of (file system, MiB, Series)."""
        rows = []
        for size_mib in self.args.sizes:
            size = size_mib * MiB
            source = write_block(os.path.join(self.work, "block"), size)
            owner = self.rig.owner("--type", TYPE, "--file", source)
            try:
                for label, folder in self.places.folders:
                    dialog = Dialog(self.rig, self.events, folder, {"NO_AT_BRIDGE": "1"})
                    try:
                        runs = self.runners(dialog, folder, size)
                        rows.append((label, size_mib, take_turns(
                            runs, source, self.args.rounds, f"Wayland {label} {size_mib} MiB",
                            self.args.settled)))
                        if self.args.trace and size_mib == max(self.args.sizes):
                            self.traced.append((label, size_mib,
                                                traced_cases(runs, source, dialog.pid)))
                    finally:
                        dialog.close()
            finally:
                owner.stop()
                os.unlink(source)
        return rows

    def small(self):
        """A 1 MiB export by the program and by today's, in folders of their own on the disk."""
        size = MiB
        disk = self.places.disk_folder(self.args)
        source = write_block(os.path.join(self.work, "small"), size)
        owner = self.rig.owner("--type", TYPE, "--file", source)
        dialogs = []
        runs_dialogs = {}
        try:
            runs = {}
            for name, program in (("program", self.args.program), (TODAY, self.args.today)):
                folder = os.path.join(disk, "wayland-" + name.replace("'", "").replace(" ", "-"))
                os.makedirs(folder, exist_ok=True)
                dialogs.append(Dialog(self.rig, self.events, folder, {"NO_AT_BRIDGE": "1"},
                                      program=program))
                runs[name] = (files.MODES, os.path.join(folder, FILE),
                              lambda p, d=dialogs[-1]: d.export(p, size), True)
                runs_dialogs[name] = dialogs[-1]
            # What the dialog adds to a transfer this small: the floor beside.
            splice = os.path.join(self.peers, "wl-splice")
            runs["splice floor"] = (files.MODES, os.path.join(disk, "splice.out"),
                                    lambda p: timed([splice, TYPE, p], self.env)[0], False)
            series = take_turns(runs, source, self.args.small_rounds, "Wayland 1 MiB")
            # The dialog alone: a press with the format absent fetches and writes nothing (the
            # file stays absent: size -1).
            owner.stop()
            owner = self.rig.owner("--type", "text/plain", "--file", source)
            for r in range(self.args.small_rounds + 1):
                for name in list(runs)[:2][::1 if r % 2 else -1]:
                    seconds = runs_dialogs[name].export(runs[name][1], -1)
                    if r > 0:
                        series.add((name, ABSENT), seconds)
            return series
        finally:
            for d in dialogs:
                d.close()
            owner.stop()
            os.unlink(source)

    def memory(self):
        """As bench.py's: one program on the disk, after a first small export; for each size,
        the growth of its peak over the export, its RSS with the box up and after."""
        folder = self.places.disk_folder(self.args)
        path = os.path.join(folder, FILE)
        dialog = Dialog(self.rig, self.events, folder, {"NO_AT_BRIDGE": "1"})
        try:
            small = write_block(os.path.join(self.work, "small"), 4096)
            owner = self.rig.owner("--type", TYPE, "--file", small)
            try:
                dialog.export(path, 4096)
                files.remove_run(path)
            finally:
                owner.stop()
                os.unlink(small)
            results = []
            for size_mib in self.args.memory_sizes:
                size = size_mib * MiB
                source = write_block(os.path.join(self.work, "block"), size)
                owner = self.rig.owner("--type", TYPE, "--file", source)
                try:
                    time.sleep(0.3)
                    files.clear_peak(dialog.pid)
                    before = status(dialog.pid)
                    cpu0, faults0 = cpu(dialog.pid)
                    self.events.drain()
                    start = time.monotonic()
                    dialog.key("space")
                    end, event = self.events.wait("the box", dialog.is_box)
                    shown = status(dialog.pid)
                    box = event["container"]["id"]
                    self.events.wait("the box's focus", lambda e: e["change"] == "focus" and
                                     e["container"]["id"] == box, 60)
                    dialog.dismiss(box)
                    cpu1, faults1 = cpu(dialog.pid)
                    time.sleep(0.2)
                    later = status(dialog.pid)
                    files.after_run(path, "new file", source)
                    files.remove_run(path)
                    facts = dict(size_mib=size_mib, seconds=end - start, before=before,
                                 box=shown, later=later, cpu=cpu1 - cpu0,
                                 faults=faults1 - faults0)
                    out = os.path.join(folder, "peer.out")
                    # The floor at every size, for the export's time beside.
                    floor = timed([os.path.join(self.peers, "wl-splice"), TYPE, out], self.env)
                    facts["floor"] = floor[0]
                    files.after_run(out, "new file", source, full=False)
                    files.remove_run(out)
                    if not results:
                        paste = timed(["wl-paste", "--no-newline", "--type", TYPE], self.env,
                                      stdout=out)
                        files.after_run(out, "new file", source, full=False)
                        files.remove_run(out)
                        facts["peers"] = [("wl-paste", paste[1]), ("splice floor", floor[1])]
                    results.append(facts)
                finally:
                    owner.stop()
                    os.unlink(source)
            return dict(sizes=results, place=files.fs_type(folder))
        finally:
            dialog.close()

    def transports(self, rounds, size):
        """GDK on Wayland against GDK on X11 through Xwayland, on the same compositor and
        owner."""
        rig = self.rig
        x11 = rig.compositor.x_display()
        lines = ["## Wayland: where Xwayland runs too, which transport\n",
                 "The program in a folder of the compositor's user under /tmp, GDK on Wayland "
                 "and GDK on X11 through Xwayland, the same owner; "
                 f"{rounds} exports each, then an owner killed after 3 MiB of 8 MiB.\n",
                 "| transport | 64 MiB ms | owner killed after 3 MiB of 8 MiB: box, file |",
                 "|---|---|---|"]
        for n, (name, env, x) in enumerate((
                ("Wayland (GDK on Wayland)", {"NO_AT_BRIDGE": "1"}, False),
                ("X11 through Xwayland (GDK on X11)",
                 {"NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11", **x11}, True))):
            work = rig.folder(f"work-{n}")
            program = Dialog(rig, self.events, work, env, as_compositor_user=x)
            source = write_block(os.path.join(self.work, "block"), size)
            owner = rig.owner("--type", TYPE, "--file", source)
            times = []
            failed = None
            for r in range(rounds):
                say(f"{name} round {r + 1}")
                path = os.path.join(work, FILE)
                try:
                    times.append(program.export(path, size))
                except files.Failed as e:
                    failed = str(e)
                    break
            owner.stop()
            os.unlink(source)
            # What the broken transfer leaves where no earlier file was.
            files.remove_run(os.path.join(work, FILE))
            small = write_block(os.path.join(self.work, "small"), 8 * MiB)
            dying = rig.owner("--type", TYPE, "--file", small, "--die-after", str(3 * MiB))
            box, saved = program.outcome()
            dying.stop()
            os.unlink(small)
            shown = (fmt_ms((statistics.median(times), min(times), max(times))) if not failed else
                     f"wrong: {failed.split(': ', 1)[-1]}")
            lines.append(f"| {name} | {shown} | {box_kind(box)} box, {max(saved, 0)} bytes |")
            program.close()
        lines.append("")
        return lines


def report(bench, rows, small, memory, transports):
    args = bench.args
    out = ["## Wayland: export through the dialog, on each file system\n"]
    out.append("On a headless sway 1.7 of its own, GDK on Wayland, our owner (wlowner) serving "
               "the block: the program's export from the key press (Space on its first button, "
               "from our virtual keyboard) to the box's window made (sway's window event), "
               "against peers run from exec to exit, all writing into the same folder, each "
               "case in turn on one path as in the X11 table. `wl-paste --type T > file` streams "
               "the pipe to the file through user space; the splice floor (`wl-splice`, ours) "
               "enlarges the pipe to 1 MiB and splices it into the file; \"transfer only\" is "
               "the splice floor into /dev/null. Milliseconds: median (min–max); ratios of "
               "times in the same round.\n")
    for note in bench.places.notes:
        out.append(f"- {note}")
    if bench.places.notes:
        out.append("")
    columns = ["program", "splice floor", "wl-paste", "transfer only"]
    if args.explain:
        columns.append("wl-reader")
    out += export_table(rows, columns, ["splice floor", "wl-paste"] +
                        (["wl-reader"] if args.explain else []))
    out += trace_table(bench.traced)
    targets = export_targets(rows, "Wayland", LIMITS)
    if small:
        text, met = small_report(
            small, "Wayland", "splice floor",
            f"The program and today's ({args.today_name}), each in a folder of its own on the "
            "disk, taking turns with the splice floor (the keyboard focus given to each before "
            "its press, not timed),")
        out += text
        targets += met
    text, met = memory_report(memory, "Wayland")
    out += text
    targets += met
    out += transports
    out.append("## Targets\n")
    out.append("| target | measured | |")
    out.append("|---|---|---|")
    out += [f"| {t} | {v} | {ok} |" for t, v, ok in targets]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--today", help="the program it replaces, for the 1 MiB export")
    parser.add_argument("--today-name", default="")
    parser.add_argument("--peers", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--small-rounds", type=int, default=25)
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 512])
    parser.add_argument("--memory-sizes", type=int, nargs="+", default=[512, 2048])
    parser.add_argument("--filesystems", nargs="+", choices=files.KINDS,
                        default=list(files.KINDS))
    parser.add_argument("--disk-dir", default=os.path.expanduser("~"))
    parser.add_argument("--explain", action="store_true",
                        help="also wl-reader: the pipe into memory, then one write")
    parser.add_argument("--no-xwayland", action="store_true")
    parser.add_argument("--settled", action="store_true",
                        help="the earlier file written back (fsync) before each export over it")
    parser.add_argument("--no-trace", dest="trace", action="store_false",
                        help="leave out the export under strace (where its time goes)")
    parser.add_argument("--report", help="also write the report here")
    parser.add_argument("--only", help="as bench.py's: export, small or memory measures only "
                        "that; any other, nothing here")
    # bench/run hands bench.py's options to both.
    args, _ = parser.parse_known_args()
    if args.only and args.only not in ("export", "small", "memory"):
        if args.report:
            open(args.report, "w").close()
        return
    for name in ("program", "today", "peers", "disk_dir"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    use_runpeak(args.peers)
    os.environ["CLIPEXPORT"] = args.program
    os.environ["WLOWNER"] = os.path.join(args.peers, "wlowner")
    os.environ["VKBD"] = os.path.join(args.peers, "vkbd")

    # Stopped from outside, it still unmounts and removes what it made.
    def stopped(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("stopped: cleaning up")
        sys.exit(143)
    signal.signal(signal.SIGTERM, stopped)
    # GDK wants a runtime folder of the user's own, as a session gives it.
    runtime = tempfile.mkdtemp(prefix="clipexport-bench-runtime-")
    os.environ["XDG_RUNTIME_DIR"] = runtime
    rig = bench = None
    try:
        rig = wlrig.Rig(xwayland=not args.no_xwayland).__enter__()
        bench = WaylandBench(args, rig)
        only = args.only
        rows = bench.exports() if only in (None, "export") else []
        small = bench.small() if args.today and only in (None, "small") else None
        memory = bench.memory() if only in (None, "memory") else dict(sizes=[], place="")
        transports = ([] if args.no_xwayland or only else
                      bench.transports(args.rounds, 64 * MiB))
    finally:
        try:
            if bench:
                bench.close()
        finally:
            if rig:
                rig.__exit__(None, None, None)
            shutil.rmtree(runtime, ignore_errors=True)
    text = report(bench, rows, small, memory, transports)
    print(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
