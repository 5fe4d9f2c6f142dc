"""The benchmarks: the program against its peers, as ratios measured in one run with the
programs taking turns, on one transport (X11, Wayland or the exe under Wine: x11.py, wayland.py,
wine.py; transports.py says what one is), and prints a markdown report, its targets last. Run by
bench/run, which builds what this needs, once a transport, and merges the reports; see
BENCHMARKS.md for what each figure means.

  bash bench/build && /usr/bin/python3 bench/bench.py --transport wayland \\
      --program build/bench-linux/app/clipexport --peers build/bench-linux/peers
"""

import argparse
import os
import shutil
import signal
import sys
import time
import types

import figures
import files
import wayland
import wine
import x11
from figures import (ABSENT, Series, fmt_ms, fmt_ratio, memory_report, para, take_turns,
                     traced_cases, use_runpeak)
from files import MODES, Failed, MiB, say
from rig.procs import cpu, status
from rig.procs import stop_pid as stop
from transports import PIECE, write_only

TRANSPORTS = {"x11": x11.X11, "wayland": wayland.Wayland, "wine": wine.Wine}

# The piece sizes measured for choosing PIECE.
PIECES = [64 * 1024, 128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024, 4096 * 1024]


class Bench:
    """The cases, rounds and file systems, the same on every transport."""

    def __init__(self, args, kind):
        self.args = args
        self.work = files.temp_dir("clipexport-bench.", "/dev/shm")
        self.places = self.transport = None
        self.traced = []  # (file system, MiB, traced_cases()) of the largest size
        try:
            self.transport = kind(args, self.work)
            self.places = files.Places(args, self.work, self.transport.filesystems)
        except BaseException:
            self.close()
            raise

    def close(self):
        # Every step, whatever an earlier one raised: the mounts above all.
        first = None
        for step in (lambda: self.transport and self.transport.close(),
                     lambda: self.places and self.places.close(),
                     lambda: shutil.rmtree(self.work, ignore_errors=True)):
            try:
                step()
            except BaseException as e:  # noqa: B902 - the rest must still run
                first = first or e
        if first:
            raise first

    def source(self, name, size):
        return files.random_file(os.path.join(self.work, name), size)

    def exports(self):
        """Every size on every file system: rows of (file system, MiB, Series keyed by
        (runner, case))."""
        t = self.transport
        rows = []
        for size_mib in t.sizes():
            size = size_mib * MiB
            source = self.source(f"source-{size_mib}", size)
            owner = t.owner(t.target, source)
            try:
                for label, folder in self.places.folders:
                    # The program saves into the folder it was started in.
                    dialog = t.dialog(folder)
                    try:
                        runs = {"program": (t.cases, os.path.join(folder, t.file),
                                            lambda p, d=dialog: d.export(p, size), True)}
                        runs.update(t.peers(folder, source, size_mib))
                        rows.append((label, size_mib, take_turns(
                            runs, source, self.args.rounds, f"{t.name} {label} {size_mib} MiB",
                            self.args.settled)))
                        if self.args.trace and t.traces and size_mib == max(t.sizes()):
                            self.traced.append((label, size_mib,
                                                traced_cases(runs, source, dialog.pid)))
                    finally:
                        dialog.close()
            finally:
                owner.stop()
                os.unlink(source)
        return rows

    def small(self):
        """A 1 MiB export by the program and by today's, each in a folder of its own on the
        disk, taking turns with the floor; then a press of each with the format absent: a
        Series keyed by (program, case)."""
        t = self.transport
        size = MiB
        disk = self.places.disk_folder(self.args)
        source = self.source("source-small", size)
        owner = t.owner(t.target, source)
        dialogs = {}
        try:
            runs = {}
            for n, (name, program) in enumerate((("program", self.args.program),
                                                 (self.args.today_label, self.args.today))):
                folder = os.path.join(disk, ("program", "today")[n])
                os.makedirs(folder, exist_ok=True)
                dialogs[name] = t.dialog(folder, program, slot=n)
                runs[name] = (MODES, os.path.join(folder, t.file),
                              lambda p, d=dialogs[name]: d.export(p, size), True)
            # What the dialog adds to a transfer this small: the floor beside.
            runs[t.floor] = (MODES, os.path.join(disk, "floor.out"),
                             lambda p: t.floor_run(p)[0], False)
            series = take_turns(runs, source, self.args.small_rounds, f"{t.name} 1 MiB")
            # The dialog alone: a press with the format absent fetches and writes nothing (the
            # file stays absent).
            owner.stop()
            owner = t.owner("text/plain", source)
            for r in range(self.args.small_rounds + 1):
                for name in list(dialogs)[::1 if r % 2 else -1]:
                    seconds = dialogs[name].export(runs[name][1], -1)
                    if r > 0:
                        series.add((name, ABSENT), seconds)
            return series
        finally:
            for dialog in dialogs.values():
                dialog.close()
            owner.stop()
            os.unlink(source)

    def memory(self):
        """One fresh program on the disk, after one small export: for each of --memory-sizes,
        the growth of its peak resident set over the export (the peak reset just before it),
        its resident set with the box up and after, and its CPU; the floor at each size and
        the peers beside the first."""
        t = self.transport
        folder = self.places.disk_folder(self.args)
        path = os.path.join(folder, t.file)
        dialog = t.dialog(folder)
        try:
            # The first box of a process costs what any first box costs (its widgets, the icon
            # theme); one small export first, so what stays after the big one is the big one's.
            small = self.source("source-small", 4096)
            owner = t.owner(t.target, small)
            try:
                dialog.export(path, 4096)
                files.remove_run(path)
            finally:
                owner.stop()
                os.unlink(small)
            results = []
            for size_mib in self.args.memory_sizes:
                results.append(self.memory_once(dialog, path, size_mib, peers=not results))
            return dict(sizes=results, place=files.fs_type(folder))
        finally:
            dialog.close()

    def memory_once(self, dialog, path, size_mib, peers):
        t = self.transport
        size = size_mib * MiB
        source = self.source("source-memory", size)
        owner = t.owner(t.target, source)
        server = getattr(t, "server", None)
        try:
            time.sleep(0.3)
            files.clear_peak(dialog.pid)
            before = status(dialog.pid)
            cpu0, faults0 = cpu(dialog.pid)
            server0 = cpu(server)[0] if server else 0
            shown = {}
            seconds = dialog.export(path, size, lambda: shown.update(status(dialog.pid)))
            cpu1, faults1 = cpu(dialog.pid)
            server1 = cpu(server)[0] if server else 0
            time.sleep(0.2)
            later = status(dialog.pid)
            files.after_run(path, "new file", source)
            files.remove_run(path)
            facts = dict(size_mib=size_mib, seconds=seconds, before=before, box=shown,
                         later=later, cpu=cpu1 - cpu0, faults=faults1 - faults0,
                         server=server1 - server0)
            out = os.path.join(os.path.dirname(path), "peer.out")
            # The floor at every size, for the export's time beside.
            floor = t.floor_run(out)
            facts["floor"] = floor[0]
            files.after_run(out, "new file", source, full=False)
            files.remove_run(out)
            if peers:
                facts["peers"] = []
                for name, run in t.memory_peers(out):
                    facts["peers"].append((name, run))
                    if os.path.exists(out):
                        files.after_run(out, "new file", source, full=False)
                        files.remove_run(out)
                facts["peers"].append((t.floor, floor))
            return facts
        finally:
            owner.stop()
            os.unlink(source)

    def startup(self):
        """Exec to the MapNotify of the window, the program against its peers (the transport's
        start-up programs), taking turns after one warm-up each; its RSS once it has drawn and
        gone quiet, and the instructions counted, where the transport measures them."""
        t = self.transport
        programs = t.startup_programs()
        times = Series()
        rss = Series()

        def once(name, keep):
            title, argv = programs[name]
            pid, _, micros = t.drive.spawn(title, argv)
            try:
                if t.startup_rss:
                    time.sleep(0.3)
                    facts = status(pid)
            finally:
                stop(pid)
            if keep:
                times.add(name, micros / 1e6)
                if t.startup_rss:
                    rss.add(name, facts["VmRSS"])

        names = list(programs)
        for name in names:
            once(name, False)
        for r in range(self.args.startup_rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                once(name, True)
        counts = t.instructions(programs) if hasattr(t, "instructions") else None
        return times, rss, counts

    def pieces(self):
        """One block of the largest size written from memory on each file system, in pieces of
        each size and as one call, the sizes taking turns: rows of (file system, Series by
        piece)."""
        size = max(self.args.sizes) * MiB
        source = self.source("source-pieces", size)
        rows = []
        try:
            for label, folder in self.places.folders:
                path = os.path.join(folder, "write.out")
                series = Series()
                sizes = PIECES + [0]
                for r in range(self.args.piece_rounds + 1):
                    for piece in sizes[r % len(sizes):] + sizes[:r % len(sizes)]:
                        seconds = write_only(self.args, source, piece, path)
                        if not files.same_file(path, source):
                            raise Failed(f"{path} differs from its source")
                        os.unlink(path)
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


def pieces_report(rows, size_mib, buddyinfo):
    out = ["## Linux: the write's piece size\n", para(
        f"One {size_mib} MiB block written from memory into each file system (`writeonce`), in",
        "pieces of each size and as one write() call, the sizes taking turns,",
        f"{len(rows[0][1].values[0]) if rows else 0} rounds after one warm-up. Milliseconds:",
        f"median (min–max). The programs write in {PIECE // 1024} KiB pieces.")]
    sizes = PIECES + [0]
    out.append("| file system | " + " | ".join(
        f"{p // 1024} KiB" if p else "one call" for p in sizes) + " |")
    out.append("|---|" + "---|" * len(sizes))
    for label, series in rows:
        out.append(f"| {label} | " + " | ".join(fmt_ms(series.spread(p)) for p in sizes) + " |")
    out.append("")
    if buddyinfo:
        orders = buddyinfo[0][4:]
        out.append(para("Free blocks of the Normal zone by order (4 KiB × 2^order) after these",
                        "writes (/proc/buddyinfo): " + ", ".join(
                            f"{o}: {n}" for o, n in enumerate(orders)) + "."))
    return out


def measure_only(bench, only):
    """What --only measured, as lines (no targets); None where the transport does not take it."""
    t = bench.transport
    if only == "export":
        r = types.SimpleNamespace(rows=bench.exports(), notes=bench.places.notes,
                                  traced=bench.traced, small=None, memory=None, startup=None,
                                  extra=None)
        return t.report(r)[0]
    if only not in t.measures:
        return None
    if only == "startup":
        times, _, counts = bench.startup()
        line = "start-up ms: " + ", ".join(f"{n} {fmt_ms(times.spread(n))}" for n in times.values)
        if counts:
            line += "; instructions: " + ", ".join(f"{n} {counts.median(n) / 1e6:.2f} M"
                                                   for n in times.values)
        return [line]
    if only == "pieces":
        return pieces_report(bench.pieces(), max(bench.args.sizes), bench.buddyinfo)
    if only == "small":
        small = bench.small()
        today = bench.args.today_label
        return [f"{m}: program {fmt_ms(small.spread(('program', m)))}, today's "
                f"{fmt_ms(small.spread((today, m)))}, ratio "
                f"{fmt_ratio(small.ratio(('program', m), (today, m)))}" for m in MODES + (ABSENT,)]
    text, met = memory_report(bench.memory(), t.name)
    return text + [f"{target}: {v} {ok}" for target, v, ok in met]


def measure_all(bench):
    """Everything the transport measures, in the report's order: its lines and targets."""
    t = bench.transport
    args = bench.args
    r = types.SimpleNamespace(rows=bench.exports(), notes=bench.places.notes,
                              traced=bench.traced)
    r.small = bench.small() if "small" in t.measures and args.today else None
    r.memory = bench.memory() if "memory" in t.measures else None
    r.startup = bench.startup() if "startup" in t.measures else None
    r.extra = t.extra()
    text, targets = t.report(r)
    return text + ["## Targets\n", "| target | measured | |", "|---|---|---|"] + [
        f"| {target} | {v} | {ok} |" for target, v, ok in targets]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--transport", choices=list(TRANSPORTS), default="x11")
    parser.add_argument("--program", required=True,
                        help="the program (ClipExport.exe for Wine, run in the caller's rig)")
    parser.add_argument("--today", help="the Linux program it replaces, for the 1 MiB export "
                        "and start-up (left out when not given)")
    parser.add_argument("--today-name", default="", help="what --today was built from")
    parser.add_argument("--peers", required=True, help="folder of the Linux peers and xdrive")
    parser.add_argument("--win-peers", help="folder of the Win32 peers (for Wine)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 512])
    parser.add_argument("--memory-sizes", type=int, nargs="+", default=[512, 2048])
    parser.add_argument("--filesystems", nargs="+", choices=files.KINDS, default=list(files.KINDS),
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
                        help="also the parts of an export that holds the whole block (X11), "
                             "wl-reader: the pipe into memory, then one write (Wayland)")
    parser.add_argument("--settled", action="store_true",
                        help="the earlier file written back (fsync) before each export over it")
    parser.add_argument("--no-trace", dest="trace", action="store_false",
                        help="leave out the export under strace (where its time goes)")
    parser.add_argument("--no-xwayland", action="store_true",
                        help="Wayland: sway without Xwayland, and not the two transports")
    parser.add_argument("--report", help="also write the report here")
    parser.add_argument("--only", choices=["export", "small", "memory", "startup", "pieces"],
                        help="measure only this, where the transport takes it; for looking into "
                             "one figure, the report then has no targets; pieces is measured "
                             "only so (X11)")
    args = parser.parse_args()
    for name in ("program", "today", "peers", "win_peers", "disk_dir"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    use_runpeak(args.peers)
    args.today_label = figures.today_label(args.today_name)

    # Stopped from outside, it still unmounts and removes what it made.
    def stopped(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("stopped: cleaning up")
        sys.exit(143)
    signal.signal(signal.SIGTERM, stopped)

    kind = TRANSPORTS[args.transport]
    lines = []
    if not args.only or args.only == "export" or args.only in kind.measures:
        bench = Bench(args, kind)
        try:
            lines = measure_only(bench, args.only) if args.only else measure_all(bench)
        finally:
            bench.close()
    report = "\n".join(lines) + "\n" if lines else ""
    print(report)
    if args.report:
        with open(args.report, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
