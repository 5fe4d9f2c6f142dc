"""Wayland for the benchmark (see transports.py): GDK on Wayland on a headless sway of its own
(the Wayland tests' rig), our owner (wlowner) serving the block through data control, our virtual
keyboard (vkbd) pressing the program's first button, its box seen by sway's window events; against
a splice floor of ours and `wl-paste`. Where Xwayland runs too, the two transports the program
could take, side by side."""

import json
import os
import select
import shutil
import statistics
import subprocess
import tempfile
import time

import files
import wlrig
from figures import fmt_ms, para, timed
from files import MODES, Failed, say, size_of
from transports import FILES, TITLE, Transport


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
                raise Failed("gave up waiting for " + what)
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                raise Failed("swaymsg's events ended waiting for " + what)
            self.buffer += chunk


def wait(what, probe, timeout, interval):
    """As the rig's wait_until, failing as the benchmark's runs do."""
    if not files.wait_for(probe, timeout, interval):
        raise Failed("gave up waiting for " + what)


class WaylandDialog:
    """The program in cwd, its first button pressed with the seat's keyboard; an export is over
    when the box that ends it is made (shown once the file is written and closed)."""

    def __init__(self, transport, cwd, env, program=None, as_compositor_user=False):
        self.rig = rig = transport.rig
        self.events = transport.events
        self.cwd = cwd
        command = [program or transport.args.program]
        if as_compositor_user:
            # The compositor's Xwayland lets in its own user's clients only.
            os.chmod(cwd, 0o777)
            command = wlrig.as_compositor_user(command)
        log = os.path.join(rig.dir, "program.log")
        self.process = rig.start(command, cwd=cwd, env=rig.compositor.env(env),
                                 stdout=open(log, "ab"), stderr=subprocess.STDOUT)
        # The program's own pid (under setpriv it is the same process, exec'd).
        self.pid = self.process.pid
        try:
            wait("the dialog", lambda: any(w.get("focused") and w.get("name") == TITLE
                                           for w in rig.compositor.windows(self.pid)), 60, 0.05)
        except Failed:
            say(self.process.poll(), rig.compositor.windows())
            with open(log) as f:
                say(f.read()[-2000:])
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
            raise Failed("vkbd failed on " + name)

    def export(self, path, size, on_box=None):
        """Space on the first button; the box is dismissed and the dialog has the focus again on
        return."""
        self.take_focus()
        self.events.drain()
        start = time.monotonic()
        self.key("space")
        end, event = self.events.wait("the box", self.is_box)
        got = size_of(path)
        if on_box:
            on_box()
        box = event["container"]["id"]
        self.events.wait("the box's focus", lambda e: e["change"] == "focus" and
                         e["container"]["id"] == box, 60)
        self.dismiss(box)
        if got != size:
            raise Failed(f"{path}: {got} bytes of {size} when the box showed")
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
            except Failed:
                if attempt == 9:
                    raise
        try:
            wait("the dialog's focus", self.has_focus, 2, 0.01)
        except Failed:
            self.take_focus()

    def take_focus(self):
        if not self.has_focus():
            self.rig.compositor.swaymsg(f"[con_id={self.id}]", "focus")
            wait("the dialog's focus", self.has_focus, 30, 0.01)
            time.sleep(0.1)

    def outcome(self):
        """What an export that may fail ends with: the box's caption and the file's size."""
        path = os.path.join(self.cwd, FILES[Wayland.target])
        self.rig.keyboard.key("space")
        wait("a box", lambda: self.focused() not in (TITLE, None), 300, 0.05)
        time.sleep(0.5)
        box = self.focused()
        self.rig.keyboard.key("Return")
        wait("the box to go", lambda: self.focused() == TITLE, 300, 0.05)
        return box, size_of(path)

    def close(self):
        self.process.kill()
        self.process.wait()


def box_kind(caption):
    """The saved and absent boxes carry the system's caption, the failures the program's."""
    return {"Error": "saved", "clipexport": "failure"}.get(caption, repr(caption))


class Wayland(Transport):
    """GDK on Wayland on a headless sway of its own (the Wayland tests' rig): our owner
    (wlowner) serves the block through data control, our virtual keyboard (vkbd) presses."""

    name = "Wayland"
    target = "Rich Text Format"
    measures = ("small", "memory")
    press = "Key press"
    floor = "splice floor"
    # The X11 bench's in-place limit for the kept file.
    limits = {"new file": (("wl-paste", 0.9), ("splice floor", 1.2)),
              "existing file": (("wl-paste", 0.9), ("splice floor", 1.2)),
              "in place": (("splice floor", 2.0),)}
    how = ("On a headless sway 1.7 of its own, GDK on Wayland, our owner (wlowner) serving the "
           "block: the program's export from the key press (Space on its first button, from our "
           "virtual keyboard) to the box's window made (sway's window event), against peers run "
           "from exec to exit, all writing into the same folder, each case in turn on one path as "
           "in the X11 table. `wl-paste --type T > file` streams the pipe to the file through "
           "user space; the splice floor (`wl-splice`, ours) enlarges the pipe to 1 MiB and "
           "splices it into the file; \"transfer only\" is the splice floor into /dev/null. "
           "Milliseconds: median (min–max); ratios of times in the same round.")
    # The dialog's environment: no accessibility bus to wait for.
    DIALOG_ENV = {"NO_AT_BRIDGE": "1"}

    def __init__(self, args, work):
        super().__init__(args)
        os.environ.update(CLIPEXPORT=args.program, WLOWNER=self.tool("wlowner"),
                          VKBD=self.tool("vkbd"))
        # GDK wants a runtime folder of the user's own, as a session gives it.
        self.runtime = tempfile.mkdtemp(prefix="clipexport-bench-runtime-")
        os.environ["XDG_RUNTIME_DIR"] = self.runtime
        self.work = work
        self.rig = None
        try:
            self.rig = wlrig.Rig(xwayland=not args.no_xwayland).__enter__()
            self.events = Events(self.rig)
            self.env = self.rig.compositor.env()
        except BaseException:
            self.close()
            raise

    def tool(self, name):
        return os.path.join(self.args.peers, name)

    def close(self):
        try:
            if self.rig:
                self.rig.__exit__(None, None, None)
        finally:
            shutil.rmtree(self.runtime, ignore_errors=True)

    def owner(self, target, path, *more):
        return self.rig.owner("--type", target, "--file", path, *more)

    def dialog(self, folder, program=None, slot=None):
        return WaylandDialog(self, folder, self.DIALOG_ENV, program)

    def splice(self, path):
        return timed([self.tool("wl-splice"), self.target, path], self.env)

    def paste(self, path):
        return timed(["wl-paste", "--no-newline", "--type", self.target], self.env, stdout=path)

    def floor_run(self, path):
        return self.splice(path)

    def all_peers(self):
        return ["splice floor", "wl-paste", "transfer only"] + self.explaining()

    def ratio_peers(self):
        return ["splice floor", "wl-paste"] + self.explaining()

    def explaining(self):
        return ["wl-reader"] if self.args.explain else []

    def peers(self, folder, source, size_mib):
        runs = {
            "splice floor": (MODES, os.path.join(folder, "splice.out"),
                             lambda p: self.splice(p)[0], False),
            "wl-paste": (MODES[:2], os.path.join(folder, "paste.out"),
                         lambda p: self.paste(p)[0], False),
            # The transfer alone: the floor splicing into /dev/null.
            "transfer only": (MODES[:1], None, lambda p: self.splice("/dev/null")[0], False),
        }
        if self.args.explain:
            # The pipe read into memory, then one write: an export that holds the block.
            reader = self.tool("wl-reader")
            runs["wl-reader"] = (MODES, os.path.join(folder, "reader.out"),
                                 lambda p: timed([reader, self.target, p], self.env)[0], False)
        return runs

    def memory_peers(self, path):
        return [("wl-paste", self.paste(path))]

    def small_how(self):
        return (f"The program and today's ({self.args.today_name}), each in a folder of its own "
                "on the disk, taking turns with the splice floor (the keyboard focus given to "
                "each before its press, not timed),")

    def extra(self, rounds=None, size=64 * files.MiB):
        """GDK on Wayland against GDK on X11 through Xwayland, on the same compositor and
        owner: time, and what each makes of an owner killed mid-transfer."""
        if self.args.no_xwayland:
            return []
        rounds = rounds or self.args.rounds
        rig = self.rig
        lines = ["## Wayland: where Xwayland runs too, which transport\n", para(
                 "The program in a folder of the compositor's user under /tmp, GDK on Wayland",
                 "and GDK on X11 through Xwayland, the same owner;",
                 f"{rounds} exports each, then an owner killed after 3 MiB of 8 MiB."),
                 "| transport | 64 MiB ms | owner killed after 3 MiB of 8 MiB: box, file |",
                 "|---|---|---|"]
        for n, (name, env, x) in enumerate((
                ("Wayland (GDK on Wayland)", self.DIALOG_ENV, False),
                ("X11 through Xwayland (GDK on X11)",
                 {**self.DIALOG_ENV, "GDK_BACKEND": "x11", **rig.compositor.x_display()}, True))):
            work = rig.folder(f"work-{n}")
            program = WaylandDialog(self, work, env, as_compositor_user=x)
            source = files.random_file(os.path.join(self.work, "block"), size)
            owner = self.owner(self.target, source)
            path = os.path.join(work, self.file)
            times = []
            failed = None
            for r in range(rounds):
                say(f"{name} round {r + 1}")
                try:
                    times.append(program.export(path, size))
                except Failed as e:
                    failed = str(e)
                    break
            owner.stop()
            os.unlink(source)
            # What the broken transfer leaves where no earlier file was.
            files.remove_run(path)
            small = files.random_file(os.path.join(self.work, "small"), 8 * files.MiB)
            dying = self.owner(self.target, small, "--die-after", str(3 * files.MiB))
            box, saved = program.outcome()
            dying.stop()
            os.unlink(small)
            shown = (fmt_ms((statistics.median(times), min(times), max(times))) if not failed else
                     f"wrong: {failed.split(': ', 1)[-1]}")
            lines.append(f"| {name} | {shown} | {box_kind(box)} box, {max(saved, 0)} bytes |")
            program.close()
        lines.append("")
        return lines
