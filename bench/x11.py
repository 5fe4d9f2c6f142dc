"""X11 for the benchmark and the soak: a private X server (the Linux tests' rig starts it), the
xdrive tool, xclip as a clipboard owner; and the transport (see transports.py): the program's
button clicked with XTEST, its box seen by the map of a top-level window, against the floor
requestor and `xclip -o`."""

import os
import subprocess
import time

import figures
import files
import rig as xrig
from figures import fmt_ms, fmt_ratio, para, timed, verdict
from files import MODES, Failed, size_of
from rig.procs import stop_pid as stop
from transports import BUTTONS, PIECE, TITLE, Transport, write_only


class Xvfb:
    """A private X server, started by the Linux tests' rig (on a display number of its own
    choosing); stopping it also stops whatever was left behind by processes started here."""

    def __init__(self):
        self.rig = xrig.Rig()
        self.rig.__enter__()
        self.display = self.rig.display
        self.pid = self.rig.xvfb.pid

    def stop(self):
        self.rig.__exit__(None, None, None)


class XDrive:
    """The xdrive tool: clicks, spawns and waits for windows, timed from the X server's side."""

    def __init__(self, tool, env, cwd):
        self.process = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env, cwd=cwd, text=True, bufsize=1)

    def ask(self, *words):
        self.process.stdin.write("\t".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().split()
        if not answer or answer[0] != "ok":
            raise files.Failed(f"xdrive {words[0]}: {' '.join(answer) or 'no answer'}")
        return answer[1:]

    def spawn(self, title, argv, seconds=60):
        pid, window, micros = self.ask("spawn", title, int(seconds * 1000), *argv)
        return int(pid), int(window), int(micros)

    def click(self, window, x, y):
        self.ask("click", window, x, y)

    def box(self, window, seconds=120):
        """The next top-level window mapped since the click: its id, the microseconds from the
        click, and its title."""
        self.process.stdin.write(f"box\t{window}\t{int(seconds * 1000)}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().rstrip("\n").split(" ", 3)
        if answer[0] != "ok":
            raise files.Failed("xdrive box: " + " ".join(answer))
        return int(answer[1]), int(answer[2]), answer[3] if len(answer) > 3 else ""

    def dismiss(self, box, seconds=10):
        self.ask("dismiss", box, int(seconds * 1000))

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            stop(self.process.pid)
            self.process.wait()


class XclipOwner:
    """xclip serving one file under one target of CLIPBOARD, in the foreground, until stopped."""

    def __init__(self, target, path, env):
        self.env = env
        self.process = subprocess.Popen(
            ["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=env)
        self.pid = self.process.pid

        def offered():
            targets = subprocess.run(
                ["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"],
                capture_output=True, env=env, timeout=30).stdout.decode(errors="replace")
            return target in targets.splitlines()

        if not files.wait_for(offered, 60, 0.05):
            self.stop()
            raise files.Failed(f"xclip does not offer {target}")

    def stop(self):
        stop(self.process.pid)
        self.process.wait()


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
        self.drive = XDrive(os.path.join(transport.args.peers, "xdrive"), transport.env,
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
        self.xvfb = Xvfb()
        self.server = self.xvfb.pid
        self.env = dict(os.environ, DISPLAY=self.xvfb.display, GDK_BACKEND="x11",
                        NO_AT_BRIDGE="1")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.work = work
        try:
            self.drive = XDrive(self.tool("xdrive"), self.env, work)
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
        return XclipOwner(target, path, self.env)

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
