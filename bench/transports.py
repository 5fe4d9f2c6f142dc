"""The transports the benchmark drives the program through, its one varying part: X11 (a private
Xvfb), Wayland (a headless sway of its own, the Wayland tests' rig) and Wine (the exe in the
caller's Wine rig). Each says how its display starts, how a block is offered, how the program is
started, pressed and its box seen, which peers it is measured against, and what its report says
of them; bench.py runs the same cases, rounds, file systems and report through each.

A dialog (Transport.dialog) is the program started in a folder, where it saves: .pid, and
.export(path, size, on_box=None), the seconds from the press to the box that ends the export,
which fails unless the file has SIZE bytes when the box shows (-1: no file); on_box() is called
while the box is up, before it is dismissed."""

import json
import os
import select
import shutil
import statistics
import subprocess
import tempfile
import time

import files
import figures
import x11
from figures import fmt_ms, fmt_ratio, para, timed, verdict
from files import MODES, Failed, say, size_of
from rig.procs import stop_pid as stop

TITLE = "Save the clipboard to a file"
# The most one write is asked for by both programs (vcl/posix/Files.cpp, vcl/win32/Files.cpp);
# the peers that write "the same way" use it too.
PIECE = 256 * 1024
# Client points of the three buttons' middles at 96 dpi.
BUTTONS = {"Rich Text Format": (221, 28), "HTML Format": (221, 59), "Quzelle Format": (221, 90)}
FILES = {"Rich Text Format": "Clipboard.rtf", "HTML Format": "Clipboard.html",
         "Quzelle Format": "Clipboard.qzf"}


class Transport:
    """What every transport has: its name, the format it exports, the cases and measurements it
    takes, and the parts of the report made the same way for each."""

    name = ""
    target = ""
    cases = MODES
    # What bench.py measures on it (besides the exports): small, memory, startup, pieces.
    measures = ()
    filesystems = None  # None: those asked for
    traces = True  # whether the program's export is traced (strace) at the largest size
    press = "Press"  # what starts an export's clock
    floor = ""  # the peer that is the transport's floor
    limits = {}  # program / peer at most, by case: (peer, limit) pairs
    how = ""  # how the exports are timed, for the report

    def __init__(self, args):
        self.args = args

    @property
    def file(self):
        return FILES[self.target]

    def close(self):
        pass

    def sizes(self):
        return self.args.sizes

    def columns(self):
        """The exports' table: the runners shown, and the peers the program is divided by."""
        return self.all_peers(), self.ratio_peers()

    def floor_run(self, path):
        """The floor's run into path, timed (see figures.timed)."""
        raise NotImplementedError

    def memory_peers(self, path):
        """The other peers' runs into path, timed, beside the first size's memory."""
        return []

    def extra(self):
        """What only this transport measures, after the rest: lines of the report."""
        return []

    # The report: each part from what bench.py measured (r: rows, notes, traced, small, memory,
    # startup, extra; None where not measured), its lines and its targets.
    def report(self, r):
        out, targets = [], []
        for part in (self.export_section, self.small_section, self.memory_section,
                     self.startup_section):
            lines, met = part(r)
            out += lines
            targets += met
        return out + (r.extra or []), targets

    def export_section(self, r):
        if not r.rows:
            return [], []
        out = [f"## {self.name}: export through the dialog, on each file system\n", para(self.how)]
        out += [f"- {note}" for note in r.notes] + ([""] if r.notes else [])
        shown, divided = self.columns()
        out += figures.export_table(r.rows, ["program"] + shown, divided)
        out += self.explained(r.rows)
        out += figures.trace_table(r.traced)
        return out, figures.export_targets(r.rows, self.name, self.limits)

    def explained(self, rows):
        return []

    def small_section(self, r):
        if not r.small:
            return [], []
        return figures.small_report(r.small, self.name, self.floor, self.small_how(), self.press,
                                    self.args.today_label)

    def memory_section(self, r):
        if not r.memory:
            return [], []
        return figures.memory_report(r.memory, self.name)

    def startup_section(self, r):
        return [], []


def window_moved(env, window, slot):
    """A window of the program's moved to its slot, side by side: a click goes to the window on
    top where it lands."""
    subprocess.run(["xdotool", "windowmove", "--sync", str(window), str(600 * slot), "0"],
                   env=env, check=True, timeout=30)


class XDialog:
    """The program in a folder, and an xdrive of its own there (the program saves into its
    current folder), on an X display; its button clicked with XTEST, its box seen by the map of
    a top-level window."""

    def __init__(self, transport, folder, argv, slot=None):
        self.transport = transport
        self.drive = x11.XDrive(os.path.join(transport.args.peers, "xdrive"), transport.env,
                                folder)
        self.pid = None
        try:
            self.pid, self.window, _ = self.drive.spawn(TITLE, argv)
            if slot is not None:
                window_moved(transport.env, self.window, slot)
            time.sleep(0.3)
        except BaseException:
            self.close()
            raise

    def export(self, path, size, on_box=None):
        x, y = BUTTONS[self.transport.target]
        self.drive.click(self.window, x, y)
        box, micros, title = self.drive.box(self.window)
        got = size_of(path)
        if on_box:
            on_box()
        self.drive.dismiss(box)
        if got != size:
            raise Failed(f"{path}: {got} bytes of {size} when the box {title!r} showed")
        return micros / 1e6

    def close(self):
        if self.pid:
            stop(self.pid)
        self.drive.close()


class X11(Transport):
    """GDK on X11 on a private Xvfb; xclip owns the clipboard."""

    name = "X11"
    target = "HTML Format"
    measures = ("small", "memory", "startup", "pieces")
    press = "Click"
    floor = "floor requestor"
    limits = {"new file": (("floor requestor", 1.2), ("xclip -o", 0.5)),
              "existing file": (("floor requestor", 1.2), ("xclip -o", 0.5)),
              "in place": (("floor requestor", 2.0),)}
    how = ("Click to the success box mapped, with the file complete and then compared with its "
           "source, against peers run from exec to exit, all writing into the same folder, each "
           "case in turn on one path: into a new file; over the file the first left (a plain "
           "file: the second press); over a file with a second hard link, which must stay the "
           "same file (in place). The floor requestor writes each INCR chunk as it comes, over an "
           "existing file as a shell's redirection does (truncated, the same file); \"transfer "
           "only\" is the floor writing to /dev/null. Milliseconds: median (min–max); ratios of "
           "times in the same round, median (min–max).")
    EXPLAINED = ["whole-block requestor", "transfer into one block", "write in pieces",
                 "write once"]

    def __init__(self, args, work):
        super().__init__(args)
        self.xvfb = x11.Xvfb()
        self.server = self.xvfb.pid
        self.env = dict(os.environ, DISPLAY=self.xvfb.display, GDK_BACKEND="x11",
                        NO_AT_BRIDGE="1")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.work = work
        try:
            self.drive = x11.XDrive(self.tool("xdrive"), self.env, work)
        except BaseException:
            self.xvfb.stop()
            raise

    def tool(self, name):
        return os.path.join(self.args.peers, name)

    def close(self):
        try:
            self.drive.close()
        finally:
            self.xvfb.stop()

    def owner(self, target, path):
        return x11.XclipOwner(target, path, self.env)

    def dialog(self, folder, program=None, slot=None):
        return XDialog(self, folder, [program or self.args.program], slot)

    def lean(self, *words):
        return timed([self.tool("lean-requestor"), *words], self.env)

    def xclip(self, path, target=None):
        return timed(["xclip", "-selection", "clipboard", "-t", target or self.target, "-o"],
                     self.env, stdout=path)

    def floor_run(self, path):
        return self.lean(self.target, path)

    def all_peers(self):
        return ["floor requestor", "xclip -o", "transfer only"]

    def ratio_peers(self):
        return ["floor requestor", "xclip -o"]

    def peers(self, folder, source, size_mib):
        t = self.target
        runs = {
            "floor requestor": (MODES, os.path.join(folder, "lean.out"),
                                lambda p: self.lean(t, p)[0], False),
            "xclip -o": (MODES[:2], os.path.join(folder, "xclip.out"),
                         lambda p: self.xclip(p)[0], False),
            # The transfer alone: what the floor pays besides its writes.
            "transfer only": (MODES[:1], None, lambda p: self.lean(t, "/dev/null")[0], False),
        }
        if self.args.explain:
            # The parts of an export that holds the whole block before writing it.
            write = os.path.join(folder, "write.out")
            runs.update({
                "whole-block requestor": (MODES, os.path.join(folder, "whole.out"),
                                          lambda p: self.lean("--whole", "--piece", str(PIECE),
                                                              t, p)[0], False),
                "transfer into one block": (MODES[:1], None, lambda p: self.lean(
                    "--whole", t, "/dev/null")[0], False),
                "write in pieces": (MODES[:1], write,
                                    lambda p: write_only(self.args, source, PIECE, p), False),
                "write once": (MODES[:1], write, lambda p: write_only(self.args, source, 0, p),
                               False),
            })
        return runs

    def explained(self, rows):
        rows = [r for r in rows if ("whole-block requestor", "new file") in r[2].values]
        if not rows:
            return []
        return [para(
            "The parts of an export that holds the whole block (`--explain`): the whole-block "
            "requestor gathers the block in one mapping and writes it at the end in "
            f"{PIECE // 1024} KiB pieces; \"transfer into one block\" is the same into "
            "/dev/null; \"write in pieces\" and \"write once\" write a resident block in "
            f"{PIECE // 1024} KiB pieces and with one write() call.")] + figures.export_table(
                rows, self.EXPLAINED, ["whole-block requestor"])

    def memory_peers(self, path):
        return [("xclip -o", self.xclip(path)),
                ("xclip -o asking for TARGETS only", self.xclip("/dev/null", "TARGETS"))]

    def small_how(self):
        return (f"The program and today's (`--today`: {self.args.today_name}), each in a folder "
                "of its own on the disk, the same owner, taking turns with the floor requestor, "
                "each case as above,")

    def memory_section(self, r):
        out, targets = super().memory_section(r)
        if r.memory and r.memory["sizes"] and r.memory["sizes"][0].get("peers"):
            m = r.memory["sizes"][0]
            peers = dict(m["peers"])
            xclip, floor = peers["xclip -o"], peers[self.floor]
            out.append(para(
                f"X server CPU during the {m['size_mib']} MiB export: {m['server'] * 1000:.0f}",
                f"ms; xclip -o's CPU {xclip[2] * 1000:.0f} ms ({xclip[3]} minor faults), the",
                f"floor's {floor[2] * 1000:.0f} ms ({floor[3]})."))
        return out, targets

    # Start-up: exec to the map of the window, against today's program and a minimal GTK one.
    startup_rss = True

    def startup_programs(self):
        programs = {"program": (TITLE, [self.args.program])}
        if self.args.today:
            programs[self.args.today_label] = (TITLE, [self.args.today])
        programs["minimal GTK"] = ("Minimal GTK window", [self.tool("minimal-gtk")])
        return programs

    def instructions(self, programs):
        """Instructions of each program's start-up, counted by callgrind, on the X server the
        clock figures were taken on (warmed up): from exec until the window is up, has drawn
        and has gone quiet (the count stops when it is stopped two seconds after its map).
        "NAME in main" counts only what runs inside main() on its thread, once a program."""
        counts = figures.Series()

        def count(name, extra):
            title, argv = programs[name]
            path = os.path.join(self.work, "callgrind.out")
            pid, _, _ = self.drive.spawn(title, ["valgrind", "-q", "--tool=callgrind",
                                                 f"--callgrind-out-file={path}"] + extra + argv,
                                         seconds=180)
            time.sleep(2)
            stop(pid, 60)
            with open(path) as f:
                summary = [line for line in f if line.startswith("summary:")]
            os.unlink(path)
            if not summary:
                raise Failed(f"callgrind counted nothing for {name}")
            return int(summary[0].split()[1])

        names = list(programs)
        for r in range(self.args.callgrind_rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                counts.add(name, count(name, []))
        for name in programs:
            counts.add(f"{name} in main", count(name, ["--toggle-collect=main"]))
        return counts

    def startup_section(self, r):
        if not r.startup:
            return [], []
        times, rss, counts = r.startup
        names = list(times.values)
        today = self.args.today_label
        out = ["## X11: start-up\n", para(
            f"Exec to the MapNotify of the window, {len(times.values['program'])} runs each,",
            "taking turns, after one warm-up each; RSS 0.3 s after the map. Instructions:",
            "callgrind's count of each program's own instructions from exec until it is stopped",
            "two seconds after its map (drawn and quiet),",
            f"{len(counts.values['program'])} runs each on the same warmed-up X server.")]
        out.append("| | " + " | ".join(names) + " | " +
                   " | ".join(f"program / {n}" for n in names[1:]) + " |")
        out.append("|---|" + "---|" * (2 * len(names) - 1))

        def millions(s):
            return f"{s[0] / 1e6:.2f} ({s[1] / 1e6:.2f}–{s[2] / 1e6:.2f})"

        def row(title, cells, ratios):
            out.append(f"| {title} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")

        row("ms", [fmt_ms(times.spread(n)) for n in names],
            [fmt_ratio(times.ratio("program", n)) for n in names[1:]])
        row("instructions, millions", [millions(counts.spread(n)) for n in names],
            [f"{counts.ratio('program', n)[0]:.3f}" for n in names[1:]])
        inside = {n: counts.median(f"{n} in main") for n in names}
        outside = {n: counts.median(n) - inside[n] for n in names}
        row("of these in main(), millions", [f"{inside[n] / 1e6:.2f}" for n in names],
            [f"{inside['program'] / inside[n]:.3f}" for n in names[1:]])
        row("of these outside main() (loading, constructors, other threads), millions",
            [f"{outside[n] / 1e6:.2f}" for n in names],
            [f"{outside['program'] / outside[n]:.3f}" for n in names[1:]])
        row("RSS MiB", [f"{rss.median(n) / 1024:.1f}" for n in names],
            [fmt_ratio(rss.ratio("program", n)) for n in names[1:]])
        out.append("")

        targets = []
        if today in names:
            r = times.ratio("program", today)[0]
            targets.append((f"X11 start-up on the clock ≤ 1.05 × {today}", f"{r:.2f}",
                            verdict(r, 1.05)))
            r = counts.ratio("program", today)[0]
            targets.append((f"X11 start-up in instructions ≤ 1.05 × {today}", f"{r:.3f}",
                            verdict(r, 1.05)))
        r = counts.ratio("program", "minimal GTK")[0]
        targets.append(("(start-up in instructions / minimal GTK)", f"{r:.3f}", "—"))
        r = rss.ratio("program", "minimal GTK")[0]
        targets.append(("(start-up RSS / minimal GTK)", f"{r:.2f}", "—"))
        return out, targets


def write_only(args, source, piece, path):
    """writeonce: a resident block written into path in pieces (0: one call), in seconds."""
    answer = subprocess.run([os.path.join(args.peers, "writeonce"), "--piece", str(piece), source,
                             path], capture_output=True, text=True, check=True)
    return float(answer.stdout)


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
        import wlrig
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
        import wlrig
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
        import wlrig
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


class WineDialog(XDialog):
    """The exe under Wine in a folder, its button clicked by clickbox.exe, which times the click
    to the box inside Wine."""

    def export(self, path, size, on_box=None):
        x, y = BUTTONS[self.transport.target]
        answer = subprocess.run(
            ["wine", self.transport.tool("clickbox.exe"), TITLE, str(x), str(y),
             self.transport.win(path), str(size)], env=self.transport.env, capture_output=True,
            text=True, timeout=300)
        if answer.returncode != 0:
            raise Failed(f"ClipExport.exe: {answer.stderr.strip()}")
        return int(answer.stdout.split()[0]) / 1e6


class WineOwner:
    """seed.exe, ours: a Win32 owner that puts one block on the clipboard and stays its owner."""

    def __init__(self, transport, target, path):
        self.process = subprocess.Popen(
            ["wine", transport.tool("seed.exe"), target, transport.win(path)],
            env=transport.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.stop()
            raise Failed("the Win32 owner did not put its block on the clipboard")

    def stop(self):
        stop(self.process.pid)
        self.process.wait()


class Wine(Transport):
    """The exe under Wine, in the caller's rig (tests/wine/rig.sh: DISPLAY and WINEPREFIX), into
    new files on the disk, against a minimal Win32 client."""

    name = "Wine"
    target = "HTML Format"
    cases = MODES[:1]
    measures = ("startup",)
    filesystems = ["disk"]
    traces = False
    startup_rss = False

    def __init__(self, args, work):
        super().__init__(args)
        self.env = dict(os.environ)
        self.work = work
        self.client_whole = {}  # the minimal client's whole runs by size, Wine's start included
        self.drive = x11.XDrive(os.path.join(args.peers, "xdrive"), self.env, work)

    def close(self):
        self.drive.close()

    def sizes(self):
        return self.args.wine_sizes

    def win(self, path):
        return "Z:" + path.replace("/", "\\")

    def tool(self, name):
        return os.path.join(self.args.win_peers, name)

    def owner(self, target, path):
        return WineOwner(self, target, path)

    def dialog(self, folder, program=None, slot=None):
        return WineDialog(self, folder, ["wine", program or self.args.program], slot)

    def peers(self, folder, source, size_mib):
        whole = self.client_whole.setdefault(size_mib, [])

        def client(path):
            start = time.perf_counter()
            answer = subprocess.run(
                ["wine", self.tool("minclient.exe"), self.target, self.win(path), str(PIECE)],
                env=self.env, capture_output=True, text=True, timeout=300)
            seconds = time.perf_counter() - start
            if answer.returncode != 0:
                raise Failed(f"the minimal Win32 client failed: {answer.stderr.strip()}")
            whole.append(seconds)
            return int(answer.stdout.split()[0]) / 1e6

        return {"minimal client": (MODES[:1], os.path.join(folder, "minclient.out"), client,
                                   True)}

    def startup_programs(self):
        return {"program": (TITLE, ["wine", self.args.program]),
                "minimal Win32": ("Minimal Win32 window", ["wine", self.tool("minwindow.exe")])}

    def export_section(self, r):
        """Wine's exports and start-up in one table."""
        rows = r.rows or []
        times = r.startup[0] if r.startup else None
        if not rows and not times:
            return [], []
        place = rows[0][0] if rows else ""
        out = ["## Windows under Wine\n", para(
            f"Exports offered by a Win32 owner, written to {place}: the exe from the button's",
            "click to its box shown with the file complete, against a minimal Win32 client's",
            f"GetClipboardData and WriteFile in {PIECE // 1024} KiB pieces (as the exe writes),",
            "timed inside the client from before it opens the clipboard until the file is closed",
            "(its whole run, Wine's process start included, is shown apart). Start-up: exec of",
            "`wine PROGRAM` to the MapNotify of its window,"
            if times else "",
            f"{len(times.values['program'])} runs each after one warm-up each." if times else "")]
        out.append("| | program ms | minimal ms | program / minimal | minimal client's whole run "
                   "ms |")
        out.append("|---|---|---|---|---|")
        case = MODES[0]
        for _, size_mib, series in rows:
            out.append(f"| export {size_mib} MiB | {fmt_ms(series.spread(('program', case)))} | "
                       f"{fmt_ms(series.spread(('minimal client', case)))} | "
                       f"{fmt_ratio(series.ratio(('program', case), ('minimal client', case)))} | "
                       f"{statistics.median(self.client_whole[size_mib]) * 1000:.0f} |")
        if times:
            out.append(f"| start-up | {fmt_ms(times.spread('program'))} | "
                       f"{fmt_ms(times.spread('minimal Win32'))} | "
                       f"{fmt_ratio(times.ratio('program', 'minimal Win32'))} | |")
        out.append("")
        targets = []
        for _, size_mib, series in rows:
            r = series.ratio(("program", case), ("minimal client", case))[0]
            limit = "≤ 1.1 ×" if size_mib == 512 else "(reference)"
            targets.append((f"Wine export {size_mib} MiB {limit} minimal Win32 client",
                            f"{r:.2f}", verdict(r, 1.1) if size_mib == 512 else "—"))
        return out, targets


TRANSPORTS = {"x11": X11, "wayland": Wayland, "wine": Wine}
