"""The Wayland benchmarks, apart from bench.py's: on a headless sway of its own (the Wayland
tests' rig), the program's export of 64 and 512 MiB with GDK on Wayland against wl-paste and a
minimal reader of ours (wl-reader), the programs taking turns, as ratios of one run; the
program's memory per byte of the block; and, with Xwayland running, the two transports the
program could take (GDK on Wayland, or GDK on X11 through the compositor's bridge): time, and
what each makes of an owner killed mid-transfer.

  bash bench/build && /usr/bin/python3 bench/wayland.py \
      --program build/bench-linux/app/clipexport --peers build/bench-linux/peers

Prints a markdown report.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The Wayland tests' rig, and the Linux tests' rig package it stands on.
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wayland"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "linux"))

MiB = 1 << 20
TYPE = "Rich Text Format"
FILE = "Clipboard.rtf"
DIALOG = "Save the clipboard to a file"

import wlrig  # noqa: E402


def say(*words):
    print("bench:", *words, file=sys.stderr, flush=True)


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


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Dialog:
    """The program, its first button pressed with the seat's keyboard; an export is over when
    its file has the whole block and a box shows."""

    def __init__(self, rig, cwd, env, as_compositor_user=False):
        self.rig = rig
        self.cwd = cwd
        command = [os.environ["CLIPEXPORT"]]
        if as_compositor_user:
            # The compositor's Xwayland lets in its own user's clients only.
            os.chmod(cwd, 0o777)
            command = wlrig.as_compositor_user(command)
        self.process = rig.start(command, cwd=cwd,
                                 env=rig.compositor.env(env),
                                 stdout=open(os.path.join(rig.dir, "program.log"), "ab"),
                                 stderr=subprocess.STDOUT)
        try:
            wait("the dialog", lambda: self.focused() == DIALOG, timeout=60, interval=0.05)
        except RuntimeError:
            say(self.process.poll(), self.rig.compositor.windows())
            with open(os.path.join(rig.dir, "program.log")) as log:
                say(log.read()[-2000:])
            raise

    def focused(self):
        for w in self.rig.compositor.windows():
            if w.get("focused"):
                return w.get("name")
        return None

    def export(self, size):
        """Seconds from the key press to the box that ends the export (shown once the file is
        written and closed), which is dismissed; None when the file does not hold the block."""
        path = os.path.join(self.cwd, FILE)
        start = time.monotonic()
        self.rig.keyboard.key("space")
        wait("the export", lambda: self.focused() not in (DIALOG, None))
        took = time.monotonic() - start
        box = self.focused()
        self.rig.keyboard.key("Return")
        wait("the box to go", lambda: self.focused() == DIALOG, interval=0.02)
        if size_of(path) != size:
            say(f"export failed: box {box!r}, {size_of(path)} bytes of {size}")
            return None, box
        return took, box

    def outcome(self, size):
        """What an export that may fail ends with: the box's caption and the file's size."""
        path = os.path.join(self.cwd, FILE)
        self.rig.keyboard.key("space")
        wait("a box", lambda: self.focused() not in (DIALOG, None), interval=0.05)
        time.sleep(0.5)
        box = self.focused()
        self.rig.keyboard.key("Return")
        wait("the box to go", lambda: self.focused() == DIALOG, interval=0.05)
        return box, size_of(path)


def box_kind(caption):
    """The saved and absent boxes carry the system's caption, the failures the program's."""
    return {"Error": "saved", "clipexport": "failure"}.get(caption, repr(caption))


def ratio(values, peer):
    rounds = [a / b for a, b in zip(values, peer)]
    return f"{statistics.median(rounds):.2f} ({min(rounds):.2f}–{max(rounds):.2f})"


def ms(values):
    return f"{statistics.median(values) * 1000:.0f}"


def peer_time(rig, command, output, size):
    start = time.monotonic()
    with open(output, "wb") as out:
        subprocess.run(command, env=rig.compositor.env(), stdout=out, check=True, timeout=300)
    took = time.monotonic() - start
    if size_of(output) != size:
        raise RuntimeError(f"{command[0]} saved {size_of(output)} bytes of {size}")
    return took


def exports(rig, rounds, sizes, reader):
    lines = ["## Wayland export (GDK on Wayland) against its peers", "",
             "| block | program ms | ÷ wl-paste | ÷ wl-reader | program bytes per byte |",
             "|---|---|---|---|---|"]
    work = rig.folder("work")
    program = Dialog(rig, work, {"NO_AT_BRIDGE": "1"})
    empty = rig.owner("--type", TYPE, "--file", rig.write("empty", b""))
    program.export(0)
    base = peak_kib(program.process.pid)
    empty.stop()
    for size in sizes:
        source = write_block(os.path.join(rig.dir, "block"), size)
        owner = rig.owner("--type", TYPE, "--file", source)
        times = {"program": [], "wl-paste": [], "wl-reader": []}
        for r in range(rounds):
            say(f"{size // MiB} MiB round {r + 1}")
            times["program"].append(program.export(size)[0])
            times["wl-paste"].append(peer_time(
                rig, ["wl-paste", "--no-newline", "--type", TYPE], os.path.join(rig.dir, "p"),
                size))
            times["wl-reader"].append(_reader(rig, reader, size))
        per_byte = (peak_kib(program.process.pid) - base) * 1024 / size
        lines.append(f"| {size // MiB} MiB | {ms(times['program'])} | "
                     f"{ratio(times['program'], times['wl-paste'])} | "
                     f"{ratio(times['program'], times['wl-reader'])} | {per_byte:.3f} |")
        owner.stop()
        os.unlink(source)
    return lines


def _reader(rig, reader, size):
    output = os.path.join(rig.dir, "r")
    start = time.monotonic()
    subprocess.run([reader, TYPE, output], env=rig.compositor.env(), check=True, timeout=300)
    took = time.monotonic() - start
    if size_of(output) != size:
        raise RuntimeError(f"wl-reader saved {size_of(output)} bytes of {size}")
    return took


def transports(rig, rounds, size):
    """GDK on Wayland against GDK on X11 through Xwayland, on the same compositor and owner."""
    x11 = rig.compositor.x_display()
    lines = ["", "## Where Xwayland runs too: which transport", "",
             "| transport | 64 MiB ms | owner killed after 3 MiB of 8 MiB: box, file |",
             "|---|---|---|"]
    results = {}
    for name, env, x in (("Wayland (GDK on Wayland)", {"NO_AT_BRIDGE": "1"}, False),
                         ("X11 through Xwayland (GDK on X11)",
                          {"NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11", **x11}, True)):
        work = rig.folder("work-" + str(len(results)))
        program = Dialog(rig, work, env, as_compositor_user=x)
        source = write_block(os.path.join(rig.dir, "block"), size)
        owner = rig.owner("--type", TYPE, "--file", source)
        times = []
        for r in range(rounds):
            say(f"{name} round {r + 1}")
            took, box = program.export(size)
            if took is None:
                times = None
                failed = box
                break
            times.append(took)
        owner.stop()
        small = write_block(os.path.join(rig.dir, "small"), 8 * MiB)
        dying = rig.owner("--type", TYPE, "--file", small, "--die-after", str(3 * MiB))
        box, saved = program.outcome(8 * MiB)
        dying.stop()
        results[name] = times
        shown = ms(times) if times else f"wrong: {box_kind(failed)} box, short file"
        lines.append(f"| {name} | {shown} | {box_kind(box)} box, {max(saved, 0)} bytes |")
        program.process.kill()
        program.process.wait()
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default="64,512", help="block sizes in MiB")
    parser.add_argument("--no-xwayland", action="store_true")
    args = parser.parse_args()
    peers = os.path.abspath(args.peers)
    os.environ["CLIPEXPORT"] = os.path.abspath(args.program)
    os.environ["WLOWNER"] = os.path.join(peers, "wlowner")
    os.environ["VKBD"] = os.path.join(peers, "vkbd")
    import tempfile
    # GDK wants a runtime folder of the user's own, as a session gives it.
    runtime = tempfile.mkdtemp(prefix="clipexport-bench-runtime-")
    os.environ["XDG_RUNTIME_DIR"] = runtime
    rig = wlrig.Rig(xwayland=not args.no_xwayland).__enter__()
    try:
        lines = exports(rig, args.rounds, [int(s) * MiB for s in args.sizes.split(",")],
                        os.path.join(peers, "wl-reader"))
        if not args.no_xwayland:
            lines += transports(rig, args.rounds, 64 * MiB)
    finally:
        rig.__exit__(None, None, None)
        shutil.rmtree(runtime, ignore_errors=True)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
