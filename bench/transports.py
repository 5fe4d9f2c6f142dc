"""What a transport the benchmark drives the program through is, its one varying part: how its
display starts, how a block is offered, how the program is started, pressed and its box seen,
which peers it is measured against, and what its report says of them. X11 (a private Xvfb) is in
x11.py, Wayland (a headless sway of its own, the Wayland tests' rig) in wayland.py, Wine (the exe
in the caller's Wine rig) in wine.py; bench.py runs the same cases, rounds, file systems and
report through each.

A dialog (Transport.dialog) is the program started in a folder, where it saves: .pid, and
.export(path, size, on_box=None), the seconds from the press to the box that ends the export,
which fails unless the file has SIZE bytes when the box shows (-1: no file); on_box() is called
while the box is up, before it is dismissed."""

import os
import subprocess

import figures
from figures import para
from files import MODES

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


def write_only(args, source, piece, path):
    """writeonce: a resident block written into path in pieces (0: one call), in seconds."""
    answer = subprocess.run([os.path.join(args.peers, "writeonce"), "--piece", str(piece), source,
                             path], capture_output=True, text=True, check=True)
    return float(answer.stdout)
