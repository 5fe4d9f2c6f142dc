"""The benchmarks: the program against its peers, as ratios measured in one run with the
programs taking turns, and prints a markdown report. Run by bench/run, which builds what this
needs; see BENCHMARKS.md for what each figure means."""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
from figures import (ABSENT, TODAY, Series, export_table, export_targets,  # noqa: E402
                     fmt_ms, fmt_ratio, memory_report, say, small_report, take_turns, timed,
                     trace_table, traced_cases, use_runpeak, verdict)

MiB = 1 << 20
TITLE = "Save the clipboard to a file"
# Client points of the three buttons' middles at 96 dpi.
BUTTONS = {"Rich Text Format": (221, 28), "HTML Format": (221, 59), "Quzelle Format": (221, 90)}
FILES = {"Rich Text Format": "Clipboard.rtf", "HTML Format": "Clipboard.html",
         "Quzelle Format": "Clipboard.qzf"}
TARGET = "HTML Format"
# The most one write is asked for by both programs (vcl/posix/Files.cpp, vcl/win32/Files.cpp);
# the peers that write "the same way" use it too.
PIECE = 256 * 1024
KINDS = rig.KINDS
# The build of the program it replaces (bench/run: the main branch's), where one is given.
# The piece sizes measured for choosing PIECE.
PIECES = [64 * 1024, 128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024, 4096 * 1024]


class LinuxBench:
    def __init__(self, args):
        self.args = args
        self.work = rig.temp_dir("clipexport-bench.", "/dev/shm")
        self.out = os.path.join(self.work, "out")
        os.mkdir(self.out)
        self.xvfb = self.drive = self.program = self.places = None
        self.others = []  # more programs and drives started, stopped by close()
        self.traced = []  # (file system, MiB, traced_cases()) of the largest size
        try:
            self.places = rig.Places(args, self.work)
            self.xvfb = rig.Xvfb(self.work)
            self.env = dict(os.environ, DISPLAY=self.xvfb.display, GDK_BACKEND="x11",
                            NO_AT_BRIDGE="1")
            self.env.pop("WAYLAND_DISPLAY", None)
            self.drive = rig.XDrive(os.path.join(args.peers, "xdrive"), self.env, self.out)
        except BaseException:
            self.close()
            raise

    def close(self):
        # Every step, whatever an earlier one raised: the mounts above all.
        steps = [lambda: rig.stop(self.program) if self.program else None,
                 self.stop_others,
                 lambda: self.drive.close() if self.drive else None,
                 lambda: self.xvfb.stop() if self.xvfb else None,
                 lambda: self.places.close() if self.places else None,
                 lambda: shutil.rmtree(self.work, ignore_errors=True)]
        first = None
        for step in steps:
            try:
                step()
            except BaseException as e:  # noqa: B902 - the rest must still run
                first = first or e
        if first:
            raise first

    def stop_others(self):
        for thing in reversed(self.others):
            if isinstance(thing, int):
                rig.stop(thing)
            else:
                thing.close()
        self.others = []

    def dialog(self, folder, program=None):
        """A program started in folder (it saves there) and an xdrive for it: (drive, pid,
        window), stopped by stop_others()."""
        drive = rig.XDrive(os.path.join(self.args.peers, "xdrive"), self.env, folder)
        self.others.append(drive)
        pid, window, _ = drive.spawn(TITLE, [program or self.args.program])
        self.others.append(pid)
        time.sleep(0.3)
        return drive, pid, window

    # The program under test, started once in each folder and clicked for every export, as a
    # user would.
    def start_program(self):
        pid, window, _ = self.drive.spawn(TITLE, [self.args.program])
        self.program, self.window = pid, window
        time.sleep(0.3)

    def click_export(self, drive, window, path, size):
        """One export through the dialog: seconds from the click to the box; the file must be
        complete when the box shows."""
        x, y = BUTTONS[TARGET]
        drive.click(window, x, y)
        box, micros, title = drive.box(window)
        got = os.path.getsize(path) if os.path.exists(path) else -1
        drive.dismiss(box)
        if got != size:
            raise rig.Failed(f"{path}: {got} bytes of {size} when the box {title!r} showed")
        return micros / 1e6

    def runners(self, size, source, drive, window):
        """What takes turns in one folder: name -> (cases, path, run(path) -> seconds, whether
        its file is compared byte for byte every time; the peers' are in the warm-up)."""
        out = self.out
        lean = os.path.join(self.args.peers, "lean-requestor")
        xclip = ["xclip", "-selection", "clipboard", "-t", TARGET, "-o"]
        runs = {
            "program": (rig.MODES, os.path.join(out, FILES[TARGET]),
                        lambda p: self.click_export(drive, window, p, size), True),
            "floor requestor": (rig.MODES, os.path.join(out, "lean.out"),
                                lambda p: timed([lean, TARGET, p], self.env)[0], False),
            "xclip -o": (rig.MODES[:2], os.path.join(out, "xclip.out"),
                         lambda p: timed(xclip, self.env, stdout=p)[0], False),
            # The transfer alone: what the floor pays besides its writes.
            "transfer only": (rig.MODES[:1], None,
                              lambda p: timed([lean, TARGET, "/dev/null"], self.env)[0], False),
        }
        if self.args.explain:
            # The parts of an export that holds the whole block before writing it.
            runs.update({
                "whole-block requestor": (rig.MODES, os.path.join(out, "whole.out"),
                                          lambda p: timed([lean, "--whole", "--piece",
                                                           str(PIECE), TARGET, p],
                                                          self.env)[0], False),
                "transfer into one block": (rig.MODES[:1], None, lambda p: timed(
                    [lean, "--whole", TARGET, "/dev/null"], self.env)[0], False),
                "write in pieces": (rig.MODES[:1], os.path.join(out, "write.out"),
                                    lambda p: self.write_only(source, PIECE, p), False),
                "write once": (rig.MODES[:1], os.path.join(out, "write.out"),
                               lambda p: self.write_only(source, 0, p), False),
            })
        return runs

    def write_only(self, source, piece, path):
        answer = subprocess.run([os.path.join(self.args.peers, "writeonce"), "--piece",
                                 str(piece), source, path],
                                capture_output=True, text=True, check=True)
        return float(answer.stdout)

    def check(self, seconds, path, source):
        if not rig.same_file(path, source):
            raise rig.Failed(f"{path} differs from its source")
        os.unlink(path)
        return seconds

    def export_sizes(self):
        """Every size on every file system: rows of (file system, MiB, Series keyed by
        (runner, case))."""
        rows = []
        home = self.out
        try:
            for size_mib in self.args.sizes:
                size = size_mib * MiB
                source = os.path.join(self.work, f"source-{size_mib}")
                rig.random_file(source, size)
                owner = rig.XclipOwner(TARGET, source, self.env)
                try:
                    for label, folder in self.places.folders:
                        # The program saves into the folder it was started in.
                        self.out = folder
                        try:
                            drive, pid, window = self.dialog(folder)
                            runs = self.runners(size, source, drive, window)
                            rows.append((label, size_mib, take_turns(
                                runs, source, self.args.rounds, f"{label} {size_mib} MiB",
                                self.args.settled)))
                            if self.args.trace and size_mib == max(self.args.sizes):
                                self.traced.append((label, size_mib,
                                                    traced_cases(runs, source, pid)))
                        finally:
                            self.stop_others()
                            self.out = home
                finally:
                    owner.stop()
                    os.unlink(source)
        finally:
            self.out = home
        return rows

    def small(self):
        """A 1 MiB export by the program and by today's, each in a folder of its own on the
        disk, taking turns: a Series keyed by (program, case)."""
        size = MiB
        disk = self.places.disk_folder(self.args)
        source = os.path.join(self.work, "source-small")
        rig.random_file(source, size)
        owner = rig.XclipOwner(TARGET, source, self.env)
        absent = {}
        try:
            runs = {}
            for n, (name, program) in enumerate((("program", self.args.program),
                                                 (TODAY, self.args.today))):
                folder = os.path.join(disk, name.replace("'", "").replace(" ", "-"))
                os.makedirs(folder, exist_ok=True)
                drive, _, window = self.dialog(folder, program)
                # Side by side: a click goes to the window on top where it lands.
                subprocess.run(["xdotool", "windowmove", "--sync", str(window), str(600 * n),
                                "0"], env=self.env, check=True, timeout=30)
                runs[name] = (rig.MODES, os.path.join(folder, FILES[TARGET]),
                              lambda p, d=drive, w=window: self.click_export(d, w, p, size),
                              True)
                absent[name] = drive, window
            # What the dialog adds to a transfer this small: the floor beside.
            lean = os.path.join(self.args.peers, "lean-requestor")
            runs["floor requestor"] = (rig.MODES, os.path.join(disk, "lean.out"),
                                       lambda p: timed([lean, TARGET, p], self.env)[0], False)
            series = take_turns(runs, source, self.args.small_rounds, "1 MiB")
            # The dialog alone: a press with the format absent fetches and writes nothing.
            owner.stop()
            owner = rig.XclipOwner("text/plain", source, self.env)
            for r in range(self.args.small_rounds + 1):
                for name in list(runs)[:2][::1 if r % 2 else -1]:
                    path = runs[name][1]
                    drive, window = absent[name]
                    x, y = BUTTONS[TARGET]
                    drive.click(window, x, y)
                    box, micros, _ = drive.box(window)
                    drive.dismiss(box)
                    if os.path.exists(path):
                        raise rig.Failed(f"{path} made with the format absent")
                    if r > 0:
                        series.add((name, ABSENT), micros / 1e6)
            return series
        finally:
            self.stop_others()
            owner.stop()
            os.unlink(source)

    def pieces(self):
        """One 512 MiB block written from memory on each file system, in pieces of each size
        and as one call, the sizes taking turns: rows of (file system, Series by piece)."""
        size = max(self.args.sizes) * MiB
        source = os.path.join(self.work, "source-pieces")
        rig.random_file(source, size)
        rows = []
        try:
            for label, folder in self.places.folders:
                path = os.path.join(folder, "write.out")
                series = Series()
                sizes = PIECES + [0]
                for r in range(self.args.piece_rounds + 1):
                    for piece in sizes[r % len(sizes):] + sizes[:r % len(sizes)]:
                        seconds = self.check(self.write_only(source, piece, path), path, source)
                        if r > 0:  # the first round warms up
                            series.add(piece, seconds)
                say(f"{label} pieces:", ", ".join(
                    f"{p // 1024 if p else 'one call'}: {series.median(p) * 1000:.0f} ms"
                    for p in sizes))
                rows.append((label, series))
        finally:
            os.unlink(source)
        with open("/proc/buddyinfo") as f:
            self.buddyinfo = [line.split() for line in f if " Normal " in line]
        return rows

    def memory(self):
        """One fresh program on the disk, after one small export: for each of --memory-sizes,
        the growth of its peak resident set over the export (the peak reset just before it),
        its resident set with the box up and after, and its CPU; the peers' peaks beside the
        first size."""
        folder = self.places.disk_folder(self.args)
        path = os.path.join(folder, FILES[TARGET])
        drive, pid, window = self.dialog(folder)
        try:
            # After start-up: once the dialog has drawn and gone quiet.
            time.sleep(0.5)
            start = rig.status(pid)
            # The first box of a process costs what any first box costs (its widgets, the icon
            # theme); one small export first, so what stays after the big one is the big one's.
            small = os.path.join(self.work, "source-small")
            rig.random_file(small, 4096)
            owner = rig.XclipOwner(TARGET, small, self.env)
            try:
                self.click_export(drive, window, path, 4096)
                rig.remove_run(path)
            finally:
                owner.stop()
                os.unlink(small)
            results = []
            for size_mib in self.args.memory_sizes:
                results.append(self.memory_once(drive, pid, window, path, size_mib,
                                                peers=not results))
            return dict(start=start, sizes=results, place=rig.fs_type(folder))
        finally:
            self.stop_others()

    def memory_once(self, drive, pid, window, path, size_mib, peers):
        size = size_mib * MiB
        source = os.path.join(self.work, "source-memory")
        rig.random_file(source, size)
        owner = rig.XclipOwner(TARGET, source, self.env)
        try:
            time.sleep(0.2)
            rig.clear_peak(pid)
            before = rig.status(pid)
            cpu0, faults0 = rig.cpu(pid)
            server0 = rig.cpu(self.xvfb.pid)[0]
            x, y = BUTTONS[TARGET]
            drive.click(window, x, y)
            box, micros, _ = drive.box(window)
            shown = rig.status(pid)
            complete = os.path.getsize(path) == size
            drive.dismiss(box)
            cpu1, faults1 = rig.cpu(pid)
            server1 = rig.cpu(self.xvfb.pid)[0]
            time.sleep(0.2)
            later = rig.status(pid)
            if not complete or not rig.same_file(path, source):
                raise rig.Failed(f"the program's {size_mib} MiB file differs from its source")
            rig.remove_run(path)
            facts = dict(size_mib=size_mib, seconds=micros / 1e6, before=before, box=shown,
                         later=later, cpu=cpu1 - cpu0, faults=faults1 - faults0,
                         server=server1 - server0)
            out = os.path.join(os.path.dirname(path), "peer.out")
            # The floor at every size, for the export's time beside.
            facts["lean"] = timed([os.path.join(self.args.peers, "lean-requestor"), TARGET,
                                   out], self.env)
            facts["floor"] = facts["lean"][0]
            rig.after_run(out, "new file", source, full=False)
            rig.remove_run(out)
            if peers:
                facts["xclip_small"] = timed(["xclip", "-selection", "clipboard", "-t",
                                              "TARGETS", "-o"], self.env, stdout="/dev/null")
                facts["xclip"] = timed(["xclip", "-selection", "clipboard", "-t", TARGET, "-o"],
                                       self.env, stdout=out)
                rig.after_run(out, "new file", source, full=False)
                rig.remove_run(out)
            return facts
        finally:
            owner.stop()
            os.unlink(source)

    def startup(self):
        """Exec to the MapNotify of the window, the program against today's and a minimal GTK
        program."""
        programs = {"program": (TITLE, [self.args.program])}
        if self.args.today:
            programs[TODAY] = (TITLE, [self.args.today])
        programs["minimal GTK"] = ("Minimal GTK window",
                                   [os.path.join(self.args.peers, "minimal-gtk")])
        if self.program:
            rig.stop(self.program)
            self.program = None
        times = Series()
        rss = Series()

        def once(name, keep):
            title, argv = programs[name]
            pid, _, micros = self.drive.spawn(title, argv)
            try:
                # Its memory once it has drawn and gone quiet.
                time.sleep(0.3)
                facts = rig.status(pid)
            finally:
                rig.stop(pid)
            if keep:
                times.add(name, micros / 1e6)
                rss.add(name, facts["VmRSS"])

        names = list(programs)
        for name in names:
            once(name, False)
        for r in range(self.args.startup_rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                once(name, True)
        return times, rss, self.instructions(programs)

    def instructions(self, programs):
        """Instructions of each program's start-up, counted by callgrind, on the X server the
        clock figures were taken on (warmed up): from exec until the window is up, has drawn
        and has gone quiet (the count stops when it is stopped two seconds after its map).
        "NAME in main" counts only what runs inside main() on its thread, once a program."""
        counts = Series()

        def count(name, extra):
            title, argv = programs[name]
            path = os.path.join(self.work, "callgrind.out")
            pid, _, _ = self.drive.spawn(title, ["valgrind", "-q", "--tool=callgrind",
                                                 f"--callgrind-out-file={path}"] + extra + argv,
                                         seconds=180)
            time.sleep(2)
            rig.stop(pid, 60)
            with open(path) as f:
                summary = [line for line in f if line.startswith("summary:")]
            os.unlink(path)
            if not summary:
                raise rig.Failed(f"callgrind counted nothing for {name}")
            return int(summary[0].split()[1])

        names = list(programs)
        for r in range(self.args.callgrind_rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                counts.add(name, count(name, []))
        for name in programs:
            counts.add(f"{name} in main", count(name, ["--toggle-collect=main"]))
        return counts


def linux_report_exports(rows, notes):
    out = []
    out.append("## X11: export through the dialog, on each file system\n")
    out.append("Click to the success box mapped, with the file complete and then compared with "
               "its source, against peers run from exec to exit, all writing into the same "
               "folder, each case in turn on one path: into a new file; over the file the first "
               "left (a plain file: the second press); over a file with a second hard link, "
               "which must stay the same file (in place). The floor requestor writes each INCR "
               "chunk as it comes, over an existing file as a shell's redirection does "
               "(truncated, the same file); \"transfer only\" is the floor writing to /dev/null. "
               "Milliseconds: median (min–max); ratios of times in the same round, median "
               "(min–max).\n")
    for note in notes:
        out.append(f"- {note}")
    if notes:
        out.append("")
    out += export_table(rows, ["program", "floor requestor", "xclip -o", "transfer only"],
                        ["floor requestor", "xclip -o"])
    explained = [r for r in rows if ("whole-block requestor", "new file") in r[2].values]
    if explained:
        out.append("The parts of an export that holds the whole block (`--explain`): the "
                   "whole-block requestor gathers the block in one mapping and writes it at the "
                   f"end in {PIECE // 1024} KiB pieces; \"transfer into one block\" is the same "
                   "into /dev/null; \"write in pieces\" and \"write once\" write a resident "
                   f"block in {PIECE // 1024} KiB pieces and with one write() call.\n")
        out += export_table(explained, ["whole-block requestor", "transfer into one block",
                                        "write in pieces", "write once"],
                            ["whole-block requestor"])
    return out


def pieces_report(rows, size_mib, buddyinfo):
    out = ["## Linux: the write's piece size\n"]
    out.append(f"One {size_mib} MiB block written from memory into each file system (`writeonce`), "
               "in pieces of each size and as one write() call, the sizes taking turns, "
               f"{len(rows[0][1].values[0]) if rows else 0} rounds after one warm-up. "
               "Milliseconds: median (min–max). The programs write in "
               f"{PIECE // 1024} KiB pieces.\n")
    sizes = PIECES + [0]
    out.append("| file system | " + " | ".join(
        f"{p // 1024} KiB" if p else "one call" for p in sizes) + " |")
    out.append("|---|" + "---|" * len(sizes))
    for label, series in rows:
        out.append(f"| {label} | " + " | ".join(fmt_ms(series.spread(p)) for p in sizes) + " |")
    out.append("")
    if buddyinfo:
        orders = buddyinfo[0][4:]
        out.append("Free blocks of the Normal zone by order (4 KiB × 2^order) after these "
                   "writes (/proc/buddyinfo): " + ", ".join(
                       f"{o}: {n}" for o, n in enumerate(orders)) + ".\n")
    return out


# The targets of the exports, by case: (peer, at most program / peer).
EXPORT_LIMITS = {"new file": (("floor requestor", 1.2), ("xclip -o", 0.5)),
                 "existing file": (("floor requestor", 1.2), ("xclip -o", 0.5)),
                 "in place": (("floor requestor", 2.0),)}


def linux_report(bench, rows, small, memory, startup):
    out = linux_report_exports(rows, bench.places.notes)
    out += trace_table(bench.traced)
    targets = export_targets(rows, "X11", EXPORT_LIMITS)

    if small:
        text, met = small_report(
            small, "X11", "floor requestor",
            f"The program and today's (`--today`: {bench.args.today_name}), each in a folder of "
            "its own on the disk, the same owner, taking turns with the floor requestor, each "
            "case as above,")
        out += text
        targets += met

    for m in memory["sizes"]:
        if "xclip" in m:
            m["peers"] = [("xclip -o", m["xclip"][1]),
                          ("xclip -o asking for TARGETS only", m["xclip_small"][1]),
                          ("floor requestor", m["lean"][1])]
    text, met = memory_report(memory, "X11")
    out += text
    targets += met
    m = memory["sizes"][0]
    if "xclip" in m:
        out.append(f"X server CPU during the {m['size_mib']} MiB export: {m['server'] * 1000:.0f} "
                   f"ms; xclip -o's CPU {m['xclip'][2] * 1000:.0f} ms ({m['xclip'][3]} minor "
                   f"faults), the floor's {m['lean'][2] * 1000:.0f} ms ({m['lean'][3]}).\n")

    times, rss, counts = startup
    names = list(times.values)
    out.append("## X11: start-up\n")
    out.append("Exec to the MapNotify of the window, "
               f"{len(times.values['program'])} runs each, taking turns, after one warm-up each; "
               "RSS 0.3 s after the map. Instructions: callgrind's count of each program's own "
               "instructions from exec until it is stopped two seconds after its map (drawn and "
               f"quiet), {len(counts.values['program'])} runs each on the same warmed-up X "
               "server.\n")
    out.append("| | " + " | ".join(names) + " | " +
               " | ".join(f"program / {n}" for n in names[1:]) + " |")
    out.append("|---|" + "---|" * (2 * len(names) - 1))

    def millions(s):
        return f"{s[0] / 1e6:.2f} ({s[1] / 1e6:.2f}–{s[2] / 1e6:.2f})"
    out.append("| ms | " + " | ".join(fmt_ms(times.spread(n)) for n in names) + " | " +
               " | ".join(fmt_ratio(times.ratio("program", n)) for n in names[1:]) + " |")
    out.append("| instructions, millions | " + " | ".join(millions(counts.spread(n))
                                                         for n in names) + " | " +
               " | ".join(f"{counts.ratio('program', n)[0]:.3f}" for n in names[1:]) + " |")
    inside = {n: counts.median(f"{n} in main") for n in names}
    outside = {n: counts.median(n) - inside[n] for n in names}
    out.append("| of these in main(), millions | " + " | ".join(f"{inside[n] / 1e6:.2f}"
                                                              for n in names) + " | " +
               " | ".join(f"{inside['program'] / inside[n]:.3f}" for n in names[1:]) + " |")
    out.append("| of these outside main() (loading, constructors, other threads), millions | " +
               " | ".join(f"{outside[n] / 1e6:.2f}" for n in names) + " | " +
               " | ".join(f"{outside['program'] / outside[n]:.3f}" for n in names[1:]) + " |")
    out.append("| RSS MiB | " + " | ".join(f"{rss.median(n) / 1024:.1f}" for n in names) + " | " +
               " | ".join(fmt_ratio(rss.ratio("program", n)) for n in names[1:]) + " |")
    out.append("")

    if TODAY in names:
        r = times.ratio("program", TODAY)[0]
        targets.append(("X11 start-up on the clock ≤ 1.05 × today's program", f"{r:.2f}",
                        verdict(r, 1.05)))
        r = counts.ratio("program", TODAY)[0]
        targets.append(("X11 start-up in instructions ≤ 1.05 × today's program", f"{r:.3f}",
                        verdict(r, 1.05)))
    r = counts.ratio("program", "minimal GTK")[0]
    targets.append(("(start-up in instructions / minimal GTK)", f"{r:.3f}", "—"))
    r = rss.ratio("program", "minimal GTK")[0]
    targets.append(("(start-up RSS / minimal GTK)", f"{r:.2f}", "—"))
    return out, targets


class WineBench:
    """The exe under Wine: DISPLAY and WINEPREFIX come from the caller's rig (tests/wine)."""

    def __init__(self, args):
        self.args = args
        self.work = rig.temp_dir("clipexport-bench-wine.", "/dev/shm")
        # The exports go to the disk people save to, the sources stay on tmpfs.
        self.out = rig.temp_dir("clipexport-bench-wine.", args.disk_dir)
        self.place = f"{rig.fs_type(self.out)} (disk, {args.disk_dir})"
        self.env = dict(os.environ)
        self.program = None
        self.seed = None
        try:
            self.drive = rig.XDrive(os.path.join(args.peers, "xdrive"), self.env, self.out)
        except BaseException:
            shutil.rmtree(self.work, ignore_errors=True)
            shutil.rmtree(self.out, ignore_errors=True)
            raise

    def close(self):
        for pid in (self.program, self.seed.pid if self.seed else None):
            if pid:
                rig.stop(pid)
        self.drive.close()
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.out, ignore_errors=True)

    def win(self, path):
        return "Z:" + path.replace("/", "\\")

    def tool(self, name):
        return os.path.join(self.args.win_peers, name)

    def seed_block(self, source):
        self.seed = subprocess.Popen(
            ["wine", self.tool("seed.exe"), TARGET, self.win(source)], env=self.env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            text=True)
        if self.seed.stdout.readline().strip() != "ready":
            raise rig.Failed("the Win32 owner did not put its block on the clipboard")

    def exports(self):
        """Each size: a Series of the exe against the minimal client."""
        pid, _, _ = self.drive.spawn(TITLE, ["wine", self.args.win_program])
        self.program = pid
        self.client_whole = {}
        results = []
        for size_mib in self.args.wine_sizes:
            results.append((size_mib, self.export_size(size_mib)))
        rig.stop(self.program)
        self.program = None
        return results

    def export_size(self, size_mib):
        size = size_mib * MiB
        source = os.path.join(self.work, "source")
        rig.random_file(source, size)
        self.seed_block(source)
        path = os.path.join(self.out, FILES[TARGET])
        peer_path = os.path.join(self.out, "minclient.out")
        x, y = BUTTONS[TARGET]
        whole = self.client_whole.setdefault(size_mib, [])

        def program():
            answer = subprocess.run(
                ["wine", self.tool("clickbox.exe"), TITLE, str(x), str(y), self.win(path),
                 str(size)], env=self.env, capture_output=True, text=True, timeout=300)
            if answer.returncode != 0 or not rig.same_file(path, source):
                raise rig.Failed(f"ClipExport.exe: {answer.stderr.strip()}")
            os.unlink(path)
            return int(answer.stdout.split()[0]) / 1e6

        def client():
            start = time.perf_counter()
            answer = subprocess.run(
                ["wine", self.tool("minclient.exe"), TARGET, self.win(peer_path), str(PIECE)],
                env=self.env, capture_output=True, text=True, timeout=300)
            seconds = time.perf_counter() - start
            if answer.returncode != 0 or not rig.same_file(peer_path, source):
                raise rig.Failed("the minimal Win32 client's file differs from its source")
            os.unlink(peer_path)
            whole.append(seconds)
            return int(answer.stdout.split()[0]) / 1e6

        runs = {"program": program, "minimal client": client}
        try:
            for name in runs:
                runs[name]()
            series = Series()
            for r in range(self.args.rounds):
                for name in (list(runs) if r % 2 == 0 else list(runs)[::-1]):
                    series.add(name, runs[name]())
                say(f"wine {size_mib} MiB round {r + 1}:",
                    ", ".join(f"{n} {series.values[n][-1] * 1000:.0f} ms" for n in runs))
        finally:
            rig.stop(self.seed.pid)
            self.seed.wait()
            self.seed = None
            os.unlink(source)
        return series

    def startup(self):
        programs = {
            "program": (TITLE, ["wine", self.args.win_program]),
            "minimal Win32": ("Minimal Win32 window", ["wine", self.tool("minwindow.exe")]),
        }
        times = Series()

        def once(name, keep):
            title, argv = programs[name]
            pid, _, micros = self.drive.spawn(title, argv)
            rig.stop(pid)
            if keep:
                times.add(name, micros / 1e6)

        for name in programs:
            once(name, False)
        for r in range(self.args.startup_rounds):
            for name in (list(programs) if r % 2 == 0 else list(programs)[::-1]):
                once(name, True)
        return times


def wine_report(bench, results, startup):
    out = ["## Windows under Wine\n"]
    out.append(f"Exports offered by a Win32 owner, written to {bench.place}: the exe from the "
               "button's click to its box shown with the file complete, against a minimal Win32 "
               f"client's GetClipboardData and WriteFile in {PIECE // 1024} KiB pieces (as the "
               "exe writes), timed inside the client from before it opens the clipboard until "
               "the file is closed (its whole run, Wine's process start included, is shown "
               "apart). Start-up: exec of `wine PROGRAM` to the MapNotify of its window, "
               f"{len(startup.values['program'])} runs each after one warm-up each.\n")
    out.append("| | program ms | minimal ms | program / minimal | minimal client's whole run ms |")
    out.append("|---|---|---|---|---|")
    for size_mib, series in results:
        out.append(f"| export {size_mib} MiB | {fmt_ms(series.spread('program'))} | "
                   f"{fmt_ms(series.spread('minimal client'))} | "
                   f"{fmt_ratio(series.ratio('program', 'minimal client'))} | "
                   f"{statistics.median(bench.client_whole[size_mib]) * 1000:.0f} |")
    out.append(f"| start-up | {fmt_ms(startup.spread('program'))} | "
               f"{fmt_ms(startup.spread('minimal Win32'))} | "
               f"{fmt_ratio(startup.ratio('program', 'minimal Win32'))} | |")
    out.append("")
    targets = []
    for size_mib, series in results:
        r = series.ratio("program", "minimal client")[0]
        limit = "≤ 1.1 ×" if size_mib == 512 else "(reference)"
        targets.append((f"Wine export {size_mib} MiB {limit} minimal Win32 client", f"{r:.2f}",
                        verdict(r, 1.1) if size_mib == 512 else "—"))
    return out, targets


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", help="the Linux program")
    parser.add_argument("--today", help="the Linux program it replaces, for the 1 MiB export "
                        "and start-up (left out when not given)")
    parser.add_argument("--today-name", default="", help="what --today was built from")
    parser.add_argument("--peers", required=True, help="folder of the Linux peers and xdrive")
    parser.add_argument("--win-program", help="ClipExport.exe (runs under Wine when given)")
    parser.add_argument("--win-peers", help="folder of the Win32 peers")
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 512])
    parser.add_argument("--memory-sizes", type=int, nargs="+", default=[512, 2048])
    parser.add_argument("--filesystems", nargs="+", choices=KINDS, default=list(KINDS),
                        help="where the Linux exports are written (disk: under --disk-dir)")
    parser.add_argument("--disk-dir", default=os.path.expanduser("~"),
                        help="a folder on the disk people save to; the loop images go there "
                             "too (default: the home folder)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--small-rounds", type=int, default=25)
    parser.add_argument("--startup-rounds", type=int, default=30)
    parser.add_argument("--callgrind-rounds", type=int, default=3)
    parser.add_argument("--piece-rounds", type=int, default=5)
    parser.add_argument("--wine-sizes", type=int, nargs="+", default=[64, 512])
    parser.add_argument("--explain", action="store_true",
                        help="also the parts of an export that holds the whole block")
    parser.add_argument("--settled", action="store_true",
                        help="the earlier file written back (fsync) before each export over it")
    parser.add_argument("--no-trace", dest="trace", action="store_false",
                        help="leave out the export under strace (where its time goes)")
    parser.add_argument("--report", help="also write the report here")
    parser.add_argument("--only", choices=["export", "small", "memory", "startup", "pieces"],
                        help="measure only this (Linux and Wine alike); for looking into one "
                             "figure, the report then has no targets; pieces is measured only "
                             "so")
    args = parser.parse_args()
    use_runpeak(args.peers)
    # Stopped from outside, it still unmounts and removes what it made.
    def stopped(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("stopped: cleaning up")
        sys.exit(143)
    signal.signal(signal.SIGTERM, stopped)
    for name in ("program", "today", "peers", "win_program", "win_peers", "disk_dir"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))

    def emit(text):
        """What --only measured: printed, and the report (without targets)."""
        print(text)
        if args.report:
            with open(args.report, "w") as f:
                f.write(text + "\n")

    lines = []
    targets = []
    if args.program:
        bench = LinuxBench(args)
        try:
            if args.only == "startup":
                times, rss, counts = bench.startup()
                emit("start-up ms: " + ", ".join(
                    f"{n} {fmt_ms(times.spread(n))}" for n in times.values) + "; instructions: "
                    + ", ".join(f"{n} {counts.median(n) / 1e6:.2f} M" for n in times.values))
                return
            if args.only == "pieces":
                emit("\n".join(pieces_report(bench.pieces(), max(args.sizes),
                                              bench.buddyinfo)))
                return
            if args.only == "small":
                small = bench.small()
                emit("\n".join(f"{m}: program {fmt_ms(small.spread(('program', m)))}, today's "
                               f"{fmt_ms(small.spread((TODAY, m)))}, ratio "
                               f"{fmt_ratio(small.ratio(('program', m), (TODAY, m)))}"
                               for m in rig.MODES + (ABSENT,)))
                return
            if args.only == "memory":
                text, met = memory_report(bench.memory(), "X11")
                emit("\n".join(text + [f"{t}: {v} {ok}" for t, v, ok in met]))
                return
            rows = bench.export_sizes()
            if args.only == "export":
                emit("\n".join(linux_report_exports(rows, bench.places.notes) +
                               trace_table(bench.traced)))
                return
            small = bench.small() if args.today else None
            memory = bench.memory()
            startup = bench.startup()
        finally:
            bench.close()
        text, met = linux_report(bench, rows, small, memory, startup)
        lines += text
        targets += met
    if args.win_program:
        bench = WineBench(args)
        try:
            results = bench.exports()
            startup = bench.startup()
        finally:
            bench.close()
        text, met = wine_report(bench, results, startup)
        lines += text
        targets += met

    lines.append("## Targets\n")
    lines.append("| target | measured | |")
    lines.append("|---|---|---|")
    lines += [f"| {t} | {v} | {ok} |" for t, v, ok in targets]
    report = "\n".join(lines) + "\n"
    print(report)
    if args.report:
        with open(args.report, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
