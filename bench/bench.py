"""The benchmarks: the program against its peers, as ratios measured in one run with the
programs taking turns, and prints a markdown report. Run by bench/run, which builds what this
needs; see BENCHMARKS.md for what each figure means."""

import argparse
import os
import shutil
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


class LinuxBench:
    def __init__(self, args):
        self.args = args
        self.work = rig.temp_dir("clipexport-bench.", "/dev/shm")
        self.out = os.path.join(self.work, "out")
        os.mkdir(self.out)
        self.xvfb = self.drive = self.program = None
        try:
            self.xvfb = rig.Xvfb(self.work)
            self.env = dict(os.environ, DISPLAY=self.xvfb.display, GDK_BACKEND="x11",
                            NO_AT_BRIDGE="1")
            self.env.pop("WAYLAND_DISPLAY", None)
            self.drive = rig.XDrive(os.path.join(args.peers, "xdrive"), self.env, self.out)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.program:
            rig.stop(self.program)
        if self.drive:
            self.drive.close()
        if self.xvfb:
            self.xvfb.stop()
        shutil.rmtree(self.work, ignore_errors=True)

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
        return {
            "xclip -o": lambda: self.run_to(["xclip", "-selection", "clipboard", "-t", TARGET,
                                             "-o"], os.path.join(out, "xclip.out"), source),
            "floor requestor": lambda: self.check(
                timed([os.path.join(self.args.peers, "lean-requestor"), TARGET,
                       os.path.join(out, "lean.out")], self.env)[0],
                os.path.join(out, "lean.out"), source),
            "whole-block requestor": lambda: self.check(
                timed([os.path.join(self.args.peers, "lean-requestor"), "--whole", TARGET,
                       os.path.join(out, "whole.out")], self.env)[0],
                os.path.join(out, "whole.out"), source),
            "cat": lambda: self.run_to(["cat", source], os.path.join(out, "cat.out"), source),
            # The two halves of an export that holds the block before writing it.
            "transfer only": lambda: timed([os.path.join(self.args.peers, "lean-requestor"),
                                            TARGET, "/dev/null"], self.env)[0],
            "write only": lambda: self.write_only(source),
        }

    def write_only(self, source):
        path = os.path.join(self.out, "write.out")
        answer = subprocess.run([os.path.join(self.args.peers, "writeonce"), source, path],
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
        self.start_program()
        rows = []
        kept = {}
        for size_mib in self.args.sizes:
            size = size_mib * MiB
            source = os.path.join(self.work, f"source-{size_mib}")
            rig.random_file(source, size)
            owner = rig.XclipOwner(TARGET, source, self.env)
            try:
                runs = dict(program=lambda: self.export(size, source), **self.peers(source))
                names = list(runs)
                for name in names:  # one warm-up each
                    runs[name]()
                series = Series()
                server = Series()
                for r in range(self.args.rounds):
                    # Each round in another order, so no program always follows the same one.
                    order = names[r % len(names):] + names[:r % len(names)]
                    for name in order:
                        before = rig.cpu(self.xvfb.pid)[0]
                        series.add(name, runs[name]())
                        server.add(name, rig.cpu(self.xvfb.pid)[0] - before)
                    say(f"{size_mib} MiB round {r + 1}:",
                        ", ".join(f"{n} {series.values[n][-1] * 1000:.0f} ms" for n in names))
                kept[size_mib] = (series, server)
                rows.append((size_mib, series, server))
            finally:
                owner.stop()
                os.unlink(source)
        self.exports = kept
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
        return times, rss


def linux_report_exports(rows):
    out = []
    out.append("## Linux: export through the dialog\n")
    out.append("Click to the success box mapped, with the file complete and then compared with "
               "its source, against peers run from exec to exit, all writing into one folder "
               "on tmpfs. The floor requestor writes each INCR chunk as it comes; the "
               "whole-block requestor gathers the block in one mapping and writes it once, as "
               "an export through a clipboard handle must. Milliseconds: median (min–max); "
               "ratios are the program's time over the peer's in the same round, median "
               "(min–max). X server CPU is the X server's user+system time during each run.\n")
    out.append("| size | program ms | floor requestor ms | whole-block requestor ms | "
               "xclip -o ms | cat ms | program / floor | program / whole-block | "
               "program / xclip -o | program / cat | X server CPU ms: program / floor / xclip |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for size_mib, series, server in rows:
        out.append(
            f"| {size_mib} MiB | {fmt_ms(series.spread('program'))} | "
            f"{fmt_ms(series.spread('floor requestor'))} | "
            f"{fmt_ms(series.spread('whole-block requestor'))} | "
            f"{fmt_ms(series.spread('xclip -o'))} | {fmt_ms(series.spread('cat'))} | "
            f"{fmt_ratio(series.ratio('program', 'floor requestor'))} | "
            f"{fmt_ratio(series.ratio('program', 'whole-block requestor'))} | "
            f"{fmt_ratio(series.ratio('program', 'xclip -o'))} | "
            f"{fmt_ratio(series.ratio('program', 'cat'))} | "
            f"{server.median('program') * 1000:.0f} / "
            f"{server.median('floor requestor') * 1000:.0f} / "
            f"{server.median('xclip -o') * 1000:.0f} |")
    out.append("")
    out.append("The two halves of an export that must hold the whole block before it writes "
               "(as one through a clipboard handle does): the transfer alone (the floor "
               "requestor writing to /dev/null) and one write() of the block from memory into "
               "the same folder. Their sum is the least such an export can take.\n")
    out.append("| size | transfer only ms | write only ms | sum / floor requestor | "
               "sum / xclip -o | program / sum |")
    out.append("|---|---|---|---|---|---|")
    for size_mib, series, _ in rows:
        v = series.values
        sums = [a + b for a, b in zip(v["transfer only"], v["write only"])]
        by_floor = sorted(s_ / f for s_, f in zip(sums, v["floor requestor"]))
        by_xclip = sorted(s_ / x for s_, x in zip(sums, v["xclip -o"]))
        program = sorted(p / s_ for p, s_ in zip(v["program"], sums))

        def spread(r):
            return fmt_ratio((statistics.median(r), r[0], r[-1]))
        out.append(f"| {size_mib} MiB | {fmt_ms(series.spread('transfer only'))} | "
                   f"{fmt_ms(series.spread('write only'))} | {spread(by_floor)} | "
                   f"{spread(by_xclip)} | {spread(program)} |")
    out.append("")
    return out


def linux_report(bench, rows, memory, startup):
    out = linux_report_exports(rows)
    m = memory
    size = m["size"]
    program_extra = (m["box"]["VmHWM"] - m["start"]["VmHWM"]) * 1024 / size
    xclip_extra = (m["xclip_big"][1] - m["xclip_small"][1]) * 1024 / size
    lean_extra = m["lean"][1] * 1024 / size
    rss_kept = (m["box"]["VmRSS"] - m["before"]["VmRSS"]) / 1024
    rss_later = (m["later"]["VmRSS"] - m["before"]["VmRSS"]) / 1024
    out.append(f"## Linux: memory of one {size // MiB} MiB export\n")
    out.append("Peaks are VmHWM (the program) and the peak RSS of a whole run (the peers). The "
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

    times, rss = startup
    out.append("## Linux: start-up\n")
    out.append("Exec to the MapNotify of the window, "
               f"{len(times.values['program'])} runs each, taking turns, after one warm-up each; "
               "RSS 0.3 s after the map.\n")
    out.append("| | program | minimal GTK | program / minimal |")
    out.append("|---|---|---|---|")
    out.append(f"| ms | {fmt_ms(times.spread('program'))} | "
               f"{fmt_ms(times.spread('minimal GTK'))} | "
               f"{fmt_ratio(times.ratio('program', 'minimal GTK'))} |")
    out.append(f"| RSS MiB | {rss.median('program') / 1024:.1f} | "
               f"{rss.median('minimal GTK') / 1024:.1f} | "
               f"{fmt_ratio(rss.ratio('program', 'minimal GTK'))} |")
    out.append("")

    # Targets.
    targets = []
    by_size = {size_mib: series for size_mib, series, _ in rows}
    if 512 in by_size:
        s = by_size[512]
        r = s.ratio("program", "floor requestor")[0]
        targets.append(("512 MiB ≤ 1.5 × floor requestor", f"{r:.2f}", verdict(r, 1.5)))
        r = s.ratio("program", "xclip -o")[0]
        targets.append(("512 MiB ≤ 0.5 × xclip -o", f"{r:.2f}", verdict(r, 0.5)))
        r = s.ratio("whole-block requestor", "xclip -o")[0]
        targets.append(("(reference: whole-block requestor / xclip -o at 512 MiB)", f"{r:.2f}",
                        "—"))
    if 64 in by_size:
        r = by_size[64].ratio("program", "floor requestor")[0]
        targets.append(("64 MiB ≤ 2 × floor requestor", f"{r:.2f}", verdict(r, 2.0)))
    targets.append(("peak extra memory ≤ 1.05 B per byte", f"{program_extra:.3f}",
                    verdict(program_extra, 1.05)))
    targets.append(("RSS back within 2 MiB after the export", f"{rss_kept:+.2f} MiB",
                    verdict(abs(rss_kept), 2.0)))
    r = times.ratio("program", "minimal GTK")[0]
    targets.append(("start-up ≤ 1.05 × minimal GTK", f"{r:.2f}", verdict(r, 1.05)))
    r = rss.ratio("program", "minimal GTK")[0]
    targets.append(("start-up RSS ≤ 1.1 × minimal GTK", f"{r:.2f}", verdict(r, 1.1)))
    return out, targets


class WineBench:
    """The exe under Wine: DISPLAY and WINEPREFIX come from the caller's rig (tests/wine)."""

    def __init__(self, args):
        self.args = args
        self.work = rig.temp_dir("clipexport-bench-wine.", "/dev/shm")
        self.out = os.path.join(self.work, "out")
        os.mkdir(self.out)
        self.env = dict(os.environ)
        self.program = None
        self.seed = None
        try:
            self.drive = rig.XDrive(os.path.join(args.peers, "xdrive"), self.env, self.out)
        except BaseException:
            shutil.rmtree(self.work, ignore_errors=True)
            raise

    def close(self):
        for pid in (self.program, self.seed.pid if self.seed else None):
            if pid:
                rig.stop(pid)
        self.drive.close()
        shutil.rmtree(self.work, ignore_errors=True)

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
        size = self.args.wine_mib * MiB
        source = os.path.join(self.work, "source")
        rig.random_file(source, size)
        self.seed_block(source)
        pid, _, _ = self.drive.spawn(TITLE, ["wine", self.args.win_program])
        self.program = pid
        path = os.path.join(self.out, FILES[TARGET])
        peer_path = os.path.join(self.out, "minclient.out")
        x, y = BUTTONS[TARGET]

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
                ["wine", self.tool("minclient.exe"), TARGET, self.win(peer_path)], env=self.env,
                capture_output=True, text=True, timeout=300)
            whole = time.perf_counter() - start
            if answer.returncode != 0 or not rig.same_file(peer_path, source):
                raise rig.Failed("the minimal Win32 client's file differs from its source")
            os.unlink(peer_path)
            self.client_whole.append(whole)
            return int(answer.stdout.split()[0]) / 1e6

        self.client_whole = []
        runs = {"program": program, "minimal client": client}
        for name in runs:
            runs[name]()
        series = Series()
        for r in range(self.args.rounds):
            for name in (list(runs) if r % 2 == 0 else list(runs)[::-1]):
                series.add(name, runs[name]())
            say(f"wine {self.args.wine_mib} MiB round {r + 1}:",
                ", ".join(f"{n} {series.values[n][-1] * 1000:.0f} ms" for n in runs))
        rig.stop(self.program)
        self.program = None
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


def wine_report(bench, series, startup):
    out = ["## Windows under Wine\n"]
    size = bench.args.wine_mib
    out.append(f"Export of {size} MiB offered by a Win32 owner: the exe from the button's click to "
               "its box shown with the file complete, against a minimal Win32 client's "
               "GetClipboardData and one WriteFile, timed inside the client from before it opens "
               "the clipboard until the file is closed (its whole run, Wine's process start "
               f"included, took {statistics.median(bench.client_whole) * 1000:.0f} ms). "
               "Start-up: exec of `wine PROGRAM` to the MapNotify of its window, "
               f"{len(startup.values['program'])} runs each after one warm-up each.\n")
    out.append("| | program ms | minimal ms | program / minimal |")
    out.append("|---|---|---|---|")
    out.append(f"| export {size} MiB | {fmt_ms(series.spread('program'))} | "
               f"{fmt_ms(series.spread('minimal client'))} | "
               f"{fmt_ratio(series.ratio('program', 'minimal client'))} |")
    out.append(f"| start-up | {fmt_ms(startup.spread('program'))} | "
               f"{fmt_ms(startup.spread('minimal Win32'))} | "
               f"{fmt_ratio(startup.ratio('program', 'minimal Win32'))} |")
    out.append("")
    r = series.ratio("program", "minimal client")[0]
    return out, [(f"Wine export {size} MiB ≤ 1.1 × minimal Win32 client", f"{r:.2f}",
                  verdict(r, 1.1))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", help="the Linux program")
    parser.add_argument("--peers", required=True, help="folder of the Linux peers and xdrive")
    parser.add_argument("--win-program", help="ClipExport.exe (runs under Wine when given)")
    parser.add_argument("--win-peers", help="folder of the Win32 peers")
    parser.add_argument("--sizes", type=int, nargs="+", default=[1, 64, 512])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--startup-rounds", type=int, default=30)
    parser.add_argument("--wine-mib", type=int, default=64)
    parser.add_argument("--report", help="also write the report here")
    parser.add_argument("--only", choices=["export", "startup"],
                        help="measure only this (Linux and Wine alike); for looking into one "
                             "figure, the report then has no targets")
    args = parser.parse_args()
    global RUNPEAK
    RUNPEAK = os.path.join(os.path.abspath(args.peers), "runpeak")
    for name in ("program", "peers", "win_program", "win_peers"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))

    lines = []
    targets = []
    if args.program:
        bench = LinuxBench(args)
        try:
            if args.only == "startup":
                times, rss = bench.startup()
                print("start-up: program / minimal GTK "
                      f"{fmt_ratio(times.ratio('program', 'minimal GTK'))}, "
                      f"{fmt_ms(times.spread('program'))} / {fmt_ms(times.spread('minimal GTK'))}"
                      f" ms; RSS {fmt_ratio(rss.ratio('program', 'minimal GTK'))}")
                return
            rows = bench.export_sizes()
            if args.only == "export":
                print("\n".join(linux_report_exports(rows)))
                return
            memory = bench.memory()
            startup = bench.startup()
        finally:
            bench.close()
        text, met = linux_report(bench, rows, memory, startup)
        lines += text
        targets += met
    if args.win_program:
        bench = WineBench(args)
        try:
            series = bench.exports()
            startup = bench.startup()
        finally:
            bench.close()
        text, met = wine_report(bench, series, startup)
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
