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
KINDS = ("disk", "xfs", "btrfs", "tmpfs")
# The piece sizes measured for choosing PIECE.
PIECES = [64 * 1024, 128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024, 4096 * 1024]


def say(*words):
    print("bench:", *words, file=sys.stderr, flush=True)


class Series:
    """Seconds (or bytes) per program, one value a round."""

    def __init__(self):
        self.values = {}

    def add(self, name, value):
        self.values.setdefault(name, []).append(value)

    def median(self, name):
        return statistics.median(self.values[name])

    def ratio(self, name, peer):
        """Median, min and max of the per-round ratios name / peer."""
        rounds = [a / b for a, b in zip(self.values[name], self.values[peer])]
        return statistics.median(rounds), min(rounds), max(rounds)

    def spread(self, name):
        v = self.values[name]
        return statistics.median(v), min(v), max(v)


def fmt_ratio(r):
    return f"{r[0]:.2f} ({r[1]:.2f}–{r[2]:.2f})"


def fmt_ms(s):
    return f"{s[0] * 1000:.1f} ({s[1] * 1000:.1f}–{s[2] * 1000:.1f})"


def verdict(value, limit):
    return "met" if value <= limit else "**missed**"


RUNPEAK = None


def timed(argv, env, cwd=None, stdout=None):
    """Runs argv to its end through runpeak: seconds from exec to exit, its peak RSS in kB, its
    CPU seconds and minor faults. stdout is a path for its standard output, or None."""
    command = [RUNPEAK] + (["-o", stdout] if stdout else []) + argv
    answer = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    figures = answer.stderr.strip().splitlines()[-1].split() if answer.stderr.strip() else []
    if answer.returncode != 0 or len(figures) != 5:
        raise rig.Failed(f"{argv[0]} failed: {answer.stderr.strip()}")
    return float(figures[0]), int(figures[1]), float(figures[2]), int(figures[3])


class Places:
    """The folders the exports are written to, one per file system: a folder on the disk people
    save to (under --disk-dir), xfs and btrfs on loop images made for the run, and tmpfs. A file
    system that cannot be made or mounted is left out with a note saying why."""

    def __init__(self, args, work):
        self.folders = []  # (label, path)
        self.notes = []
        self.loops = []
        self.dirs = []
        try:
            for kind in args.filesystems:
                if kind == "disk":
                    path = rig.temp_dir("clipexport-bench-disk.", args.disk_dir)
                    self.dirs.append(path)
                    self.folders.append((f"{rig.fs_type(path)} (disk, {args.disk_dir})", path))
                elif kind == "tmpfs":
                    path = os.path.join(work, "tmpfs-out")
                    os.mkdir(path)
                    self.folders.append((f"{rig.fs_type(path)} ({os.path.dirname(work)})",
                                         path))
                else:
                    try:
                        loop = rig.LoopFileSystem(kind, args.disk_dir)
                    except rig.Failed as e:
                        self.notes.append(f"{kind} left out: {e}")
                        say(self.notes[-1])
                        continue
                    self.loops.append(loop)
                    self.folders.append((f"{rig.fs_type(loop.path)} (loop image)", loop.path))
        except BaseException:
            self.close()
            raise

    def close(self):
        problems = []
        for loop in self.loops:
            try:
                loop.close()
            except rig.Failed as e:
                problems.append(str(e))
        self.loops = []
        for path in self.dirs:
            shutil.rmtree(path, ignore_errors=True)
        self.dirs = []
        if problems:
            raise rig.Failed("; ".join(problems))


class LinuxBench:
    def __init__(self, args):
        self.args = args
        self.work = rig.temp_dir("clipexport-bench.", "/dev/shm")
        self.out = os.path.join(self.work, "out")
        os.mkdir(self.out)
        self.xvfb = self.drive = self.program = self.places = None
        try:
            self.places = Places(args, self.work)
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

    # The program under test, started once and clicked for every export, as a user would.
    def start_program(self):
        pid, window, _ = self.drive.spawn(TITLE, [self.args.program])
        self.program, self.window = pid, window
        time.sleep(0.3)

    def export(self, size, source):
        """One export through the dialog: seconds from the click to the box, the file checked."""
        path = os.path.join(self.out, FILES[TARGET])
        x, y = BUTTONS[TARGET]
        self.drive.click(self.window, x, y)
        box, micros, _ = self.drive.box(self.window)
        complete = os.path.getsize(path) == size
        self.drive.dismiss(box)
        if not complete or not rig.same_file(path, source):
            raise rig.Failed(f"the program's {FILES[TARGET]} differs from the {size} B source")
        os.unlink(path)
        return micros / 1e6

    def peers(self, source):
        out = self.out
        lean = os.path.join(self.args.peers, "lean-requestor")
        return {
            "floor requestor": lambda: self.check(
                timed([lean, TARGET, os.path.join(out, "lean.out")], self.env)[0],
                os.path.join(out, "lean.out"), source),
            "whole-block requestor": lambda: self.check(
                timed([lean, "--whole", "--piece", str(PIECE), TARGET,
                       os.path.join(out, "whole.out")], self.env)[0],
                os.path.join(out, "whole.out"), source),
            "xclip -o": lambda: self.run_to(["xclip", "-selection", "clipboard", "-t", TARGET,
                                             "-o"], os.path.join(out, "xclip.out"), source),
            # The two halves of an export that holds the block before writing it, and the
            # write as one call, for what the pieces save; between them, the transfer gathered
            # into one block (written to /dev/null), for what holding the block costs.
            "transfer only": lambda: timed([lean, TARGET, "/dev/null"], self.env)[0],
            "transfer into one block": lambda: timed([lean, "--whole", TARGET, "/dev/null"],
                                                     self.env)[0],
            "write in pieces": lambda: self.write_only(source, PIECE),
            "write once": lambda: self.write_only(source, 0),
        }

    def write_only(self, source, piece):
        path = os.path.join(self.out, "write.out")
        answer = subprocess.run([os.path.join(self.args.peers, "writeonce"), "--piece",
                                 str(piece), source, path],
                                capture_output=True, text=True, check=True)
        return self.check(float(answer.stdout), path, source)

    def run_to(self, argv, path, source):
        return self.check(timed(argv, self.env, stdout=path)[0], path, source)

    def check(self, seconds, path, source):
        if not rig.same_file(path, source):
            raise rig.Failed(f"{path} differs from its source")
        os.unlink(path)
        return seconds

    def export_sizes(self):
        """Every size on every file system: rows of (file system, MiB, Series)."""
        rows = []
        home = self.out, self.drive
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
                        self.drive = rig.XDrive(os.path.join(self.args.peers, "xdrive"),
                                                self.env, folder)
                        try:
                            self.start_program()
                            rows.append((label, size_mib,
                                         self.export_rounds(label, size_mib, size, source)))
                        finally:
                            rig.stop(self.program)
                            self.program = None
                            self.drive.close()
                            self.out, self.drive = home
                finally:
                    owner.stop()
                    os.unlink(source)
        finally:
            self.out, self.drive = home
        return rows

    def export_rounds(self, label, size_mib, size, source):
        runs = dict(program=lambda: self.export(size, source), **self.peers(source))
        names = list(runs)
        for name in names:  # one warm-up each
            runs[name]()
        series = Series()
        for r in range(self.args.rounds):
            # Each round in another order, so no program always follows the same one.
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                series.add(name, runs[name]())
            say(f"{label} {size_mib} MiB round {r + 1}:",
                ", ".join(f"{n} {series.values[n][-1] * 1000:.0f} ms" for n in names))
        return series

    def pieces(self):
        """One 512 MiB block written from memory on each file system, in pieces of each size
        and as one call, the sizes taking turns: rows of (file system, Series by piece)."""
        size = max(self.args.sizes) * MiB
        source = os.path.join(self.work, "source-pieces")
        rig.random_file(source, size)
        home = self.out
        rows = []
        try:
            for label, folder in self.places.folders:
                self.out = folder
                series = Series()
                sizes = PIECES + [0]
                for r in range(self.args.piece_rounds + 1):
                    for piece in sizes[r % len(sizes):] + sizes[:r % len(sizes)]:
                        seconds = self.write_only(source, piece)
                        if r > 0:  # the first round warms up
                            series.add(piece, seconds)
                say(f"{label} pieces:", ", ".join(
                    f"{p // 1024 if p else 'one call'}: {series.median(p) * 1000:.0f} ms"
                    for p in sizes))
                rows.append((label, series))
        finally:
            self.out = home
            os.unlink(source)
        with open("/proc/buddyinfo") as f:
            self.buddyinfo = [line.split() for line in f if " Normal " in line]
        return rows

    def memory(self):
        """Peak memory per byte exported, and what stays after the clipboard is closed."""
        size_mib = max(self.args.sizes)
        size = size_mib * MiB
        source = os.path.join(self.work, "source-memory")
        small = os.path.join(self.work, "source-small")
        rig.random_file(small, 4096)
        if self.program:
            rig.stop(self.program)
        self.start_program()
        # After start-up: once the dialog has drawn and gone quiet.
        time.sleep(0.5)
        start = rig.status(self.program)
        # The first box of a process costs what any first box costs (its widgets, the icon
        # theme); one small export first, so what stays after the big one is the big one's.
        owner = rig.XclipOwner(TARGET, small, self.env)
        try:
            self.export_measured(4096, small)
        finally:
            owner.stop()
            os.unlink(small)
        time.sleep(0.2)
        before = rig.status(self.program)
        rig.random_file(source, size)
        owner = rig.XclipOwner(TARGET, source, self.env)
        try:
            cpu0, faults0 = rig.cpu(self.program)
            server0 = rig.cpu(self.xvfb.pid)[0]
            seconds = self.export_measured(size, source)
            cpu1, faults1 = rig.cpu(self.program)
            server1 = rig.cpu(self.xvfb.pid)[0]
            after = self.after_export
            time.sleep(0.2)
            later = rig.status(self.program)

            xclip_small = timed(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"],
                                self.env, stdout="/dev/null")
            path = os.path.join(self.out, "xclip.out")
            server2 = rig.cpu(self.xvfb.pid)[0]
            xclip_big = timed(["xclip", "-selection", "clipboard", "-t", TARGET, "-o"],
                              self.env, stdout=path)
            server3 = rig.cpu(self.xvfb.pid)[0]
            self.check(0, path, source)
            lean_path = os.path.join(self.out, "lean.out")
            server4 = rig.cpu(self.xvfb.pid)[0]
            lean = timed([os.path.join(self.args.peers, "lean-requestor"), TARGET, lean_path],
                         self.env)
            server5 = rig.cpu(self.xvfb.pid)[0]
            self.check(0, lean_path, source)
        finally:
            owner.stop()
            os.unlink(source)
        return dict(
            size=size,
            seconds=seconds,
            start=start,
            before=before,
            box=after,
            later=later,
            program_cpu=cpu1 - cpu0,
            program_faults=faults1 - faults0,
            program_server=server1 - server0,
            xclip_small=xclip_small,
            xclip_big=xclip_big,
            xclip_server=server3 - server2,
            lean=lean,
            lean_server=server5 - server4,
        )

    def export_measured(self, size, source):
        """export(), reading the program's memory while its box is up."""
        path = os.path.join(self.out, FILES[TARGET])
        x, y = BUTTONS[TARGET]
        self.drive.click(self.window, x, y)
        box, micros, _ = self.drive.box(self.window)
        self.after_export = rig.status(self.program)
        complete = os.path.getsize(path) == size
        self.drive.dismiss(box)
        if not complete or not rig.same_file(path, source):
            raise rig.Failed("the program's file differs from its source")
        os.unlink(path)
        return micros / 1e6

    def startup(self):
        """Exec to the MapNotify of the window, the program against a minimal GTK program."""
        programs = {
            "program": (TITLE, [self.args.program]),
            "minimal GTK": ("Minimal GTK window", [os.path.join(self.args.peers,
                                                                "minimal-gtk")]),
        }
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

        for name in programs:
            once(name, False)
        for r in range(self.args.startup_rounds):
            for name in (list(programs) if r % 2 == 0 else list(programs)[::-1]):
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

        for r in range(self.args.callgrind_rounds):
            for name in (list(programs) if r % 2 == 0 else list(programs)[::-1]):
                counts.add(name, count(name, []))
        for name in programs:
            counts.add(f"{name} in main", count(name, ["--toggle-collect=main"]))
        return counts


def sum_of_halves(series):
    v = series.values
    return [a + b for a, b in zip(v["transfer only"], v["write in pieces"])]


def ratios(a, b):
    """Median, min and max of the per-round ratios a / b of two lists."""
    r = [x / y for x, y in zip(a, b)]
    return statistics.median(r), min(r), max(r)


def linux_report_exports(rows, notes):
    out = []
    out.append("## Linux: export through the dialog, on each file system\n")
    out.append("Click to the success box mapped, with the file complete and then compared with "
               "its source, against peers run from exec to exit, all writing into the same "
               "folder. The floor requestor writes each INCR chunk as it comes; the whole-block "
               "requestor gathers the block in one mapping and writes it at the end in "
               f"{PIECE // 1024} KiB pieces, as the program does. The two halves of such an "
               "export: the transfer alone (the floor requestor writing to /dev/null) and the "
               f"block written from memory in {PIECE // 1024} KiB pieces; \"write once\" is "
               "the same block in one write() call. \"Transfer into one block\" is the "
               "whole-block requestor writing to /dev/null: the transfer with the block gathered "
               "(its pages faulted in and the chunks copied), but not written. Milliseconds: "
               "median (min–max).\n")
    for note in notes:
        out.append(f"- {note}")
    if notes:
        out.append("")
    out.append("| file system | size | program | floor requestor | whole-block requestor | "
               "xclip -o | transfer only | transfer into one block | write in pieces | "
               "write once |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    for label, size_mib, series in rows:
        cells = [fmt_ms(series.spread(n)) for n in (
            "program", "floor requestor", "whole-block requestor", "xclip -o", "transfer only",
            "transfer into one block", "write in pieces", "write once")]
        out.append(f"| {label} | {size_mib} MiB | " + " | ".join(cells) + " |")
    out.append("")
    out.append("Ratios of times in the same round, median (min–max); the sum is transfer only + "
               "write in pieces, the held sum transfer into one block + write in pieces.\n")
    out.append("| file system | size | program / floor | program / xclip -o | program / sum | "
               "program / held sum | program / whole-block | whole-block / xclip -o | "
               "sum / xclip -o | write once / in pieces |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for label, size_mib, series in rows:
        v = series.values
        sums = sum_of_halves(series)
        held = [a + b for a, b in zip(v["transfer into one block"], v["write in pieces"])]
        cells = [series.ratio("program", "floor requestor"), series.ratio("program", "xclip -o"),
                 ratios(v["program"], sums), ratios(v["program"], held),
                 series.ratio("program", "whole-block requestor"),
                 series.ratio("whole-block requestor", "xclip -o"), ratios(sums, v["xclip -o"]),
                 series.ratio("write once", "write in pieces")]
        out.append(f"| {label} | {size_mib} MiB | " + " | ".join(fmt_ratio(c) for c in cells)
                   + " |")
    out.append("")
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


def export_targets(rows):
    targets = []
    for label, size_mib, s in rows:
        if size_mib == 512:
            r = s.ratio("program", "floor requestor")[0]
            targets.append((f"{label}: 512 MiB ≤ 2 × floor requestor", f"{r:.2f}",
                            verdict(r, 2.0)))
            r = s.ratio("program", "xclip -o")[0]
            targets.append((f"{label}: 512 MiB ≤ 0.5 × xclip -o", f"{r:.2f}", verdict(r, 0.5)))
            r = ratios(s.values["program"], sum_of_halves(s))[0]
            targets.append((f"{label}: 512 MiB ≤ 1.15 × (transfer only + write in pieces)",
                            f"{r:.2f}", verdict(r, 1.15)))
        if size_mib == 64:
            r = s.ratio("program", "floor requestor")[0]
            targets.append((f"{label}: 64 MiB ≤ 2 × floor requestor", f"{r:.2f}",
                            verdict(r, 2.0)))
    return targets


def linux_report(bench, rows, pieces, memory, startup):
    out = linux_report_exports(rows, bench.places.notes)
    out += pieces_report(pieces, max(bench.args.sizes), bench.buddyinfo)
    m = memory
    size = m["size"]
    program_extra = (m["box"]["VmHWM"] - m["start"]["VmHWM"]) * 1024 / size
    xclip_extra = (m["xclip_big"][1] - m["xclip_small"][1]) * 1024 / size
    lean_extra = m["lean"][1] * 1024 / size
    rss_kept = (m["box"]["VmRSS"] - m["before"]["VmRSS"]) / 1024
    rss_later = (m["later"]["VmRSS"] - m["before"]["VmRSS"]) / 1024
    out.append(f"## Linux: memory of one {size // MiB} MiB export\n")
    out.append("Written to tmpfs. Peaks are VmHWM (the program) and the peak RSS of a whole run "
               "(the peers). The "
               "program's baseline is its VmHWM after start-up; RSS is read while the success box "
               "is up, when the clipboard is closed.\n")
    out.append("| figure | value |")
    out.append("|---|---|")
    out.append(f"| program: VmHWM after start-up | {m['start']['VmHWM'] / 1024:.1f} MiB |")
    out.append(f"| program: VmHWM after the export | {m['box']['VmHWM'] / 1024:.1f} MiB |")
    out.append(f"| program: peak extra bytes per byte exported | {program_extra:.3f} |")
    out.append(f"| xclip -o: peak RSS of the export less that of a TARGETS request, per byte | "
               f"{xclip_extra:.3f} |")
    out.append(f"| floor requestor: peak RSS per byte | {lean_extra:.4f} |")
    out.append(f"| program: RSS after start-up | {m['start']['VmRSS'] / 1024:.1f} MiB |")
    out.append(f"| program: RSS before the export (after a first 4 KiB export) | "
               f"{m['before']['VmRSS'] / 1024:.1f} MiB |")
    out.append(f"| program: RSS with the box up (clipboard closed) | "
               f"{m['box']['VmRSS'] / 1024:.1f} MiB ({rss_kept:+.2f} MiB) |")
    out.append(f"| program: RSS after the box is dismissed | {m['later']['VmRSS'] / 1024:.1f} MiB "
               f"({rss_later:+.2f} MiB) |")
    out.append(f"| program: CPU during the export (user+system) | "
               f"{m['program_cpu'] * 1000:.0f} ms, {m['program_faults']} minor faults |")
    out.append(f"| xclip -o: CPU | {m['xclip_big'][2] * 1000:.0f} ms, {m['xclip_big'][3]} minor "
               f"faults |")
    out.append(f"| floor requestor: CPU | {m['lean'][2] * 1000:.0f} ms, {m['lean'][3]} minor "
               f"faults |")
    out.append(f"| X server CPU: program / xclip -o / floor | {m['program_server'] * 1000:.0f} / "
               f"{m['xclip_server'] * 1000:.0f} / {m['lean_server'] * 1000:.0f} ms |")
    out.append("")

    times, rss, counts = startup
    out.append("## Linux: start-up\n")
    out.append("Exec to the MapNotify of the window, "
               f"{len(times.values['program'])} runs each, taking turns, after one warm-up each; "
               "RSS 0.3 s after the map. Instructions: callgrind's count of each program's own "
               "instructions from exec until it is stopped two seconds after its map (drawn and "
               f"quiet), {len(counts.values['program'])} runs each on the same warmed-up X "
               "server.\n")
    out.append("| | program | minimal GTK | program / minimal |")
    out.append("|---|---|---|---|")
    out.append(f"| ms | {fmt_ms(times.spread('program'))} | "
               f"{fmt_ms(times.spread('minimal GTK'))} | "
               f"{fmt_ratio(times.ratio('program', 'minimal GTK'))} |")

    def millions(s):
        return f"{s[0] / 1e6:.2f} ({s[1] / 1e6:.2f}–{s[2] / 1e6:.2f})"
    out.append(f"| instructions, millions | {millions(counts.spread('program'))} | "
               f"{millions(counts.spread('minimal GTK'))} | "
               f"{counts.ratio('program', 'minimal GTK')[0]:.3f} |")
    inside = counts.median("program in main"), counts.median("minimal GTK in main")
    before = counts.median("program") - inside[0], counts.median("minimal GTK") - inside[1]
    out.append(f"| of these in main(), millions | {inside[0] / 1e6:.2f} | {inside[1] / 1e6:.2f} | "
               f"{inside[0] / inside[1]:.3f} |")
    out.append(f"| of these outside main() (loading, constructors, other threads), millions | "
               f"{before[0] / 1e6:.2f} | {before[1] / 1e6:.2f} | {before[0] / before[1]:.3f} |")
    out.append(f"| RSS MiB | {rss.median('program') / 1024:.1f} | "
               f"{rss.median('minimal GTK') / 1024:.1f} | "
               f"{fmt_ratio(rss.ratio('program', 'minimal GTK'))} |")
    out.append("")

    # Targets.
    targets = export_targets(rows)
    targets.append(("peak extra memory ≤ 1.05 B per byte", f"{program_extra:.3f}",
                    verdict(program_extra, 1.05)))
    targets.append(("RSS back within 2 MiB after the export", f"{rss_kept:+.2f} MiB",
                    verdict(abs(rss_kept), 2.0)))
    r = counts.ratio("program", "minimal GTK")[0]
    targets.append(("start-up ≤ 1.05 × minimal GTK, instructions", f"{r:.3f}",
                    verdict(r, 1.05)))
    r = times.ratio("program", "minimal GTK")[0]
    targets.append(("(start-up on the clock / minimal GTK)", f"{r:.2f}", "—"))
    r = rss.ratio("program", "minimal GTK")[0]
    targets.append(("start-up RSS ≤ 1.1 × minimal GTK", f"{r:.2f}", verdict(r, 1.1)))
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
    parser.add_argument("--peers", required=True, help="folder of the Linux peers and xdrive")
    parser.add_argument("--win-program", help="ClipExport.exe (runs under Wine when given)")
    parser.add_argument("--win-peers", help="folder of the Win32 peers")
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 512])
    parser.add_argument("--filesystems", nargs="+", choices=KINDS, default=list(KINDS),
                        help="where the Linux exports are written (disk: under --disk-dir)")
    parser.add_argument("--disk-dir", default=os.path.expanduser("~"),
                        help="a folder on the disk people save to; the loop images go there "
                             "too (default: the home folder)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--startup-rounds", type=int, default=30)
    parser.add_argument("--callgrind-rounds", type=int, default=3)
    parser.add_argument("--piece-rounds", type=int, default=5)
    parser.add_argument("--wine-sizes", type=int, nargs="+", default=[64, 512])
    parser.add_argument("--report", help="also write the report here")
    parser.add_argument("--only", choices=["export", "startup", "pieces"],
                        help="measure only this (Linux and Wine alike); for looking into one "
                             "figure, the report then has no targets")
    args = parser.parse_args()
    global RUNPEAK
    RUNPEAK = os.path.join(os.path.abspath(args.peers), "runpeak")
    # Stopped from outside, it still unmounts and removes what it made.
    def stopped(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("stopped: cleaning up")
        sys.exit(143)
    signal.signal(signal.SIGTERM, stopped)
    for name in ("program", "peers", "win_program", "win_peers", "disk_dir"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))

    lines = []
    targets = []
    if args.program:
        bench = LinuxBench(args)
        try:
            if args.only == "startup":
                times, rss, counts = bench.startup()
                print("start-up: program / minimal GTK "
                      f"{fmt_ratio(times.ratio('program', 'minimal GTK'))}, "
                      f"{fmt_ms(times.spread('program'))} / {fmt_ms(times.spread('minimal GTK'))}"
                      f" ms; RSS {fmt_ratio(rss.ratio('program', 'minimal GTK'))}; "
                      f"instructions {counts.ratio('program', 'minimal GTK')[0]:.3f}, "
                      f"{counts.spread('program')} / {counts.spread('minimal GTK')}")
                return
            if args.only == "pieces":
                print("\n".join(pieces_report(bench.pieces(), max(args.sizes),
                                               bench.buddyinfo)))
                return
            rows = bench.export_sizes()
            if args.only == "export":
                print("\n".join(linux_report_exports(rows, bench.places.notes)))
                return
            pieces = bench.pieces()
            memory = bench.memory()
            startup = bench.startup()
        finally:
            bench.close()
        text, met = linux_report(bench, rows, pieces, memory, startup)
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
