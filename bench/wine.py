"""Wine for the benchmark (see transports.py): the exe in the caller's rig (tests/wine/rig.sh),
its button clicked by clickbox.exe, a Win32 owner of ours (seed.exe) serving the block, against a
minimal Win32 client; exports into new files on the disk, and start-up."""

import os
import statistics
import subprocess
import time

import x11
from figures import fmt_ms, fmt_ratio, para, verdict
from files import MODES, Failed
from rig.procs import stop_pid as stop
from transports import BUTTONS, PIECE, TITLE, Transport


class WineDialog(x11.XDialog):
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
