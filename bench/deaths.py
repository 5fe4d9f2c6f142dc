"""How often an owner that dies mid-transfer on Wayland has its part saved as the whole block.

The real program on a headless compositor exports, again and again, a block from an owner that
dies part way: the whole client (its connection and the pipe's end together: the compositor
withdraws the offer), a writer of its own and the client with it (a process group killed
together: the writer's end usually goes first, the client when it is next scheduled), or only
the writer (the client and its offer stay); by name, client-late: the pipe's end, then the client
up to 10 ms later. Each export's box and file are read: a "saved" box with fewer bytes than the
block is a part passed off as the whole.

The owner is wlowner (ours, wlr-data-control: sway and KWin), which dies at a random byte, or
wl-copy (wl-clipboard; mutter has no data control), whose writer is a `cat` of its own, killed
at a random moment after it starts.

    deaths.py --program clipexport --peers DIR [--compositor sway|kwin|mutter]
              [--owner wlowner|wl-copy] [--deaths N] [--kinds K,...] [--size BYTES] [--seed S]

DIR holds wlowner and vkbd (the test build's tests/wayland, or bench/build's peers). Prints one
line per kind: deaths, parts saved as whole, what the other boxes said.
"""

import argparse
import os
import random
import shutil
import signal
import sys
import time

from files import MiB, say  # first: it puts the tests' rigs on the path
import rig as xrig  # noqa: E402
QZF = ("Quzelle Format", "Clipboard.qzf")
SAVED = QZF[1] + " is saved!"
# What dies, as wlowner's options before the type and after it. The kernel closes a dying
# process's descriptors in the order of their numbers: wlowner's connection is numbered below the
# pipe's end unless told otherwise, so "client" closes the connection first.
KINDS = {
    "client": ([], "--die-after"),
    "client-pipe-first": (["--connection-last"], "--die-after"),
    "client-and-writer": ([], "--both-die-after"),
    "writer": ([], "--writer-dies-after"),
}
# Asked for by name only: the pipe's end, then the client a random 0 to 10 ms later, as a
# process group killed on a busy machine, where the client waits its turn to die.
LATE_CLIENT = "client-late"
LATE_CLIENT_MS = 10
# wl-copy's: the client holds no pipe (its `cat` does), so "client" alone withdraws the offer
# while the writer goes on.
WL_COPY_KINDS = ["client", "client-and-writer", "writer"]
# The longest wait between the writer's start and its death, for wl-copy.
WL_COPY_SPAN = 0.05


def forget_wl_copy_buffers():
    """wl-copy keeps the block in a folder of its own under /tmp, which one that was killed or
    stopped leaves behind. The run has a /tmp of its own (in_namespaces()) and one wl-copy at a
    time: with it stopped, every such folder is a leftover of ours."""
    for name in os.listdir("/tmp"):
        if name.startswith("wl-copy-buffer-"):
            shutil.rmtree(os.path.join("/tmp", name), ignore_errors=True)


def children(pid):
    """The ids of pid's children, from the kernel's own list (quicker than a walk of /proc)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


class Sway:
    """sway's rig (wlrig): keys from its virtual keyboard."""

    def __init__(self):
        import wlrig
        self.module = wlrig
        self.rig = wlrig.Rig().__enter__()

    def start(self, work):
        self.program = self.rig.program(work)
        self.program.window()
        self.program.buttons()
        self.program.wait_focused()
        return self.program

    def press(self):
        caption = self.module.CAPTIONS[2]
        for _ in range(3):
            if self.program.focused_caption() == caption:
                break
            self.rig.keyboard.key("Tab")
            xrig.settle()
        self.program.wait_focus(caption)
        self.rig.keyboard.key("space")

    def wlowner(self, *args):
        return self.rig.owner(*args)

    def wl_copy(self, mime, path):
        return self.rig.wl_copy(mime, path)

    def after_owner(self):
        pass


class Desktop(Sway):
    """The desktops' rig (deskrig): buttons pressed through AT-SPI."""

    def __init__(self, name):
        import deskrig
        from gi.repository import Gio
        self.module = deskrig
        # GIO's one session-bus connection, held for the run: mutter ends a remote-desktop
        # session (the rig's keys) when the connection that made it closes.
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.rig = deskrig.Rig(deskrig.KWin if name == "kwin" else deskrig.Mutter).__enter__()

    def start(self, work):
        self.program = self.rig.program(work, env=self.module.BUILDS["wayland-no-x"])
        self.program.dialog()
        self.program.buttons()
        self.program.wait_focus(self.module.CAPTIONS[0])
        return self.program

    def press(self):
        caption = self.module.CAPTIONS[2]
        next(b for b in self.program.buttons() if b.name == caption).queryAction().doAction(0)

    def wlowner(self, *args):
        return self.rig.wl_owner(*args)

    def wl_copy(self, mime, path):
        return self.rig.wl_copy(mime, path).process

    def after_owner(self):
        # wl-copy's window takes the focus for a moment (mutter): the offer comes with it back.
        self.program.wait_active()


class Deaths:
    def __init__(self, args, way):
        self.args, self.way, self.rig = args, way, way.rig
        self.work = self.rig.folder("work")
        self.source = os.path.join(self.rig.dir, "block")
        with open(self.source, "wb") as f:
            f.write(os.urandom(args.size))
        with open(self.source, "rb") as f:
            self.data = f.read()
        self.program = way.start(self.work)

    def outcome(self):
        """The box that ends the export, read and dismissed: 'whole' (a saved box and the whole
        block), 'part' (a saved box and a part), or the failure's text."""
        box = self.program.wait_box(self.way.module.BOX_TIMEOUT)
        text = box.text
        box.press_ok()
        self.program.wait_no_box()
        if text != SAVED:
            return text
        with open(os.path.join(self.work, QZF[1]), "rb") as f:
            saved = f.read()
        if saved == self.data:
            return "whole"
        return "part" if saved == self.data[:len(saved)] else "other bytes"

    def recover(self):
        """After the rig's trouble: no box left showing, and the dialog ready again."""
        for _ in range(3):
            boxes = self.program.boxes(xrig.TIMEOUT)
            if not boxes:
                break
            try:
                self.program.wait_box(xrig.TIMEOUT).press_ok()
                self.program.wait_no_box()
            except xrig.Failure:
                pass
        xrig.settle()

    def clear(self):
        path = os.path.join(self.work, QZF[1])
        if os.path.exists(path):
            os.unlink(path)

    def wlowner_death(self, rnd, kind):
        """wlowner dies after a random number of bytes."""
        at = rnd.randrange(self.args.size)
        if kind == LATE_CLIENT:
            before, option = [], "--die-after"
            late = ["--end-first", str(rnd.randint(0, LATE_CLIENT_MS))]
        else:
            (before, option), late = KINDS[kind], []
        owner = self.way.wlowner(*before, "--type", QZF[0], "--file", self.source, option,
                                 str(at), *late)
        self.way.after_owner()
        self.way.press()
        told = self.outcome()
        if kind != "writer":
            owner.process.wait(timeout=xrig.TIMEOUT)
        owner.stop()
        return told, at

    def wl_copy_death(self, rnd, kind):
        """wl-copy's writer (and with it the client, or the client alone) killed a random while
        after the writer started."""
        owner = self.way.wl_copy(QZF[0], self.source)
        self.way.after_owner()
        self.way.press()
        ended = []
        asked = [time.monotonic()]

        def writer_or_end():
            found = children(owner.pid)
            # Reading the boxes takes longer than a small block's writer lives: now and then.
            if found or time.monotonic() - asked[0] < 0.2:
                return found
            asked[0] = time.monotonic()
            if self.program.boxes(xrig.TIMEOUT):
                ended.append(True)  # over before we saw the writer: no death
                return True
            return None
        writers = xrig.wait_until("wl-copy's writer", writer_or_end, interval=0.001)
        if ended:
            told = self.outcome()
            xrig._stop(owner)
            forget_wl_copy_buffers()
            return ("over before the death" if told == "whole" else told), "the end"
        delay = rnd.uniform(0, WL_COPY_SPAN)
        time.sleep(delay)
        victims = {"client": [owner.pid], "writer": writers, LATE_CLIENT: writers + [None],
                   "client-and-writer": writers + [owner.pid]}[kind]
        for pid in victims:
            if pid is None:
                time.sleep(rnd.uniform(0, LATE_CLIENT_MS / 1000))
                pid = owner.pid
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        told = self.outcome()
        xrig._stop(owner)
        forget_wl_copy_buffers()
        return told, f"{delay * 1000:.0f} ms"

    def run(self):
        rnd = random.Random(self.args.seed)
        kinds = self.args.kinds.split(",")
        die = self.wl_copy_death if self.args.owner == "wl-copy" else self.wlowner_death
        counts = {kind: {} for kind in kinds}
        troubles = 0
        started = time.monotonic()
        for i in range(self.args.deaths):
            kind = kinds[i % len(kinds)]
            self.clear()
            try:
                outcome, where = die(rnd, kind)
            except xrig.Failure as e:
                # The rig's own trouble (an owner that would not start): told, not counted.
                say(f"death {i + 1} ({kind}) not made: {e}")
                troubles += 1
                if troubles > 10:
                    raise
                self.recover()
                continue
            counts[kind][outcome] = counts[kind].get(outcome, 0) + 1
            if outcome == "part":
                say(f"{kind} death after {where}: the part saved as whole")
            if (i + 1) % 50 == 0:
                say(f"{i + 1} deaths in {time.monotonic() - started:.0f} s")
        for kind in kinds:
            told = counts[kind]
            deaths = sum(told.values())
            # Deaths after the last byte (the whole block saved) were not mid-transfer.
            mid = deaths - told.get("whole", 0) - told.get("over before the death", 0)
            parts = told.get("part", 0)
            print(f"{self.args.compositor} {self.args.owner} {kind}: {deaths} deaths, {mid} "
                  f"mid-transfer, {parts} parts saved as whole "
                  f"({100.0 * parts / max(mid, 1):.1f} %); " +
                  "; ".join(f"{n} {what!r}" for what, n in sorted(told.items())), flush=True)
        return all(counts[k].get("other bytes", 0) == 0 for k in kinds)


def in_namespaces():
    """Runs this script again in mount and network namespaces of its own with a fresh /tmp, as
    the desktops' tests do: mutter and KWin take the first free X display, and what the owners
    leave in /tmp goes with the run."""
    import deskrig
    deskrig.reexec_in_namespaces()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--peers", required=True, help="folder with wlowner and vkbd")
    parser.add_argument("--compositor", default="sway", choices=["sway", "kwin", "mutter"])
    parser.add_argument("--owner", default="wlowner", choices=["wlowner", "wl-copy"])
    parser.add_argument("--deaths", type=int, default=300)
    parser.add_argument("--kinds", help="what dies, by turns (default: all but client-late)")
    parser.add_argument("--size", type=int, help="the block (default 4 MiB, 64 for wl-copy)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.compositor == "mutter" and args.owner != "wl-copy":
        parser.error("mutter offers no data control: --owner wl-copy")
    args.size = args.size or (64 if args.owner == "wl-copy" else 4) * MiB
    args.kinds = args.kinds or ",".join(WL_COPY_KINDS if args.owner == "wl-copy" else KINDS)
    peers = os.path.abspath(args.peers)
    os.environ.update(CLIPEXPORT=os.path.abspath(args.program),
                      WLOWNER=os.path.join(peers, "wlowner"), VKBD=os.path.join(peers, "vkbd"))
    xrig.PROGRAM = os.environ["CLIPEXPORT"]
    in_namespaces()
    if os.environ.get(xrig.SESSION_MARK) != "1":
        # A D-Bus session of our own, for the accessibility bus the boxes are read over.
        sys.exit(xrig._run_in_session())
    os.environ["AT_SPI_BUS_ADDRESS"] = xrig._accessibility_bus()
    xrig.pyatspi.setTimeout(10000, 30000)
    way = Sway() if args.compositor == "sway" else Desktop(args.compositor)
    try:
        ok = Deaths(args, way).run()
    finally:
        way.rig.__exit__(None, None, None)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
