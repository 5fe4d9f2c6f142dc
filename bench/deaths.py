"""How often an owner that dies mid-transfer on Wayland has its part saved as the whole block.

The real program on a headless compositor exports, again and again, a block from wlowner (ours)
that dies at a random byte: either the whole client (its connection and the pipe end together:
the compositor withdraws the offer; the connection closed first, or the pipe's end), a child of
its own that writes and the client with it (a process group killed together: the writer's end
usually goes first, the client when it is next scheduled), or only the writer (the client and
its offer stay). Each export's box and file are read: a "saved" box with fewer bytes than the block
is a part passed off as the whole.

    deaths.py --program clipexport --peers DIR [--compositor sway] [--deaths N]
              [--kinds client,client-pipe-first,client-and-writer,writer] [--size BYTES]
              [--seed S]

DIR holds wlowner and vkbd (the test build's tests/wayland, or bench/build's peers). Prints one
line per kind: deaths, parts saved as whole, failures told (by their text), and the rate.
"""

import argparse
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "linux"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wayland"))

MiB = 1 << 20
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


def say(*words):
    print("deaths:", *words, file=sys.stderr, flush=True)


def open_rig(name):
    """The compositor's rig module and a rig of it, entered."""
    if name == "sway":
        import wlrig
        return wlrig, wlrig.Rig().__enter__()
    raise SystemExit(f"deaths.py: no rig for {name}")


class Deaths:
    def __init__(self, args, module, rig):
        self.args, self.module, self.rig = args, module, rig
        self.work = rig.folder("work")
        self.source = os.path.join(rig.dir, "block")
        with open(self.source, "wb") as f:
            f.write(os.urandom(args.size))
        with open(self.source, "rb") as f:
            self.data = f.read()
        self.program = rig.program(self.work, env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.program.window()
        self.program.buttons()
        self.program.wait_focused()

    def focus(self):
        caption = self.module.CAPTIONS[2]
        for _ in range(3):
            if self.program.focused_caption() == caption:
                return
            self.rig.keyboard.key("Tab")
            self.module.xrig.settle()
        self.program.wait_focus(caption)

    def one(self, kind, at):
        """One death after `at` bytes; what the user was told: 'whole' (a saved box and the whole
        block), 'part' (a saved box and a part), or the failure's text."""
        path = os.path.join(self.work, QZF[1])
        if os.path.exists(path):
            os.unlink(path)
        before, option = KINDS[kind]
        owner = self.rig.owner(*before, "--type", QZF[0], "--file", self.source, option, str(at))
        self.focus()
        self.rig.keyboard.key("space")
        box = self.program.wait_box(self.module.BOX_TIMEOUT)
        text = box.text
        box.press_ok()
        self.program.wait_no_box()
        if kind != "writer":
            owner.process.wait(timeout=self.module.xrig.TIMEOUT)
        owner.stop()
        if text != SAVED:
            return text
        with open(path, "rb") as f:
            saved = f.read()
        if saved == self.data:
            return "whole"
        if saved != self.data[:len(saved)]:
            return "other bytes"
        return "part"

    def run(self):
        rnd = random.Random(self.args.seed)
        kinds = self.args.kinds.split(",")
        counts = {kind: {} for kind in kinds}
        started = time.monotonic()
        for i in range(self.args.deaths):
            kind = kinds[i % len(kinds)]
            at = rnd.randrange(self.args.size)
            outcome = self.one(kind, at)
            counts[kind][outcome] = counts[kind].get(outcome, 0) + 1
            if outcome == "part":
                say(f"{kind} death after {at} bytes: the part saved as whole")
            if (i + 1) % 50 == 0:
                say(f"{i + 1} deaths in {time.monotonic() - started:.0f} s")
        for kind in kinds:
            told = counts[kind]
            deaths = sum(told.values())
            parts = told.get("part", 0)
            print(f"{self.args.compositor} {kind}: {deaths} deaths, {parts} parts saved as whole "
                  f"({100.0 * parts / max(deaths, 1):.1f} %); " +
                  "; ".join(f"{n} {what!r}" for what, n in sorted(told.items())), flush=True)
        return all(counts[k].get("other bytes", 0) == 0 for k in kinds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--peers", required=True, help="folder with wlowner and vkbd")
    parser.add_argument("--compositor", default="sway")
    parser.add_argument("--deaths", type=int, default=300)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--size", type=int, default=4 * MiB)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    peers = os.path.abspath(args.peers)
    os.environ.update(CLIPEXPORT=os.path.abspath(args.program),
                      WLOWNER=os.path.join(peers, "wlowner"), VKBD=os.path.join(peers, "vkbd"))
    import rig as xrig
    if os.environ.get(xrig.SESSION_MARK) != "1":
        # A D-Bus session of our own, for the accessibility bus the boxes are read over.
        sys.exit(xrig._run_in_session())
    os.environ["AT_SPI_BUS_ADDRESS"] = xrig._accessibility_bus()
    xrig.pyatspi.setTimeout(10000, 30000)
    module, rig = open_rig(args.compositor)
    try:
        ok = Deaths(args, module, rig).run()
    finally:
        rig.__exit__(None, None, None)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
