"""The soak: many exports through the real Linux dialog in one process, mixed formats and sizes,
absent formats and file faults among them. Every file must be byte-exact, the program's count of
open file descriptors constant and its RSS growth under 2 MiB after the warm-up. With --gib,
also one 1 GiB export, byte-exact. With --wayland, the same on a headless sway of its own (the
Wayland tests' rig), GDK on Wayland, wlowner (ours) serving, keys from the seat's keyboard.

    soak.py --program clipexport --tools DIR [--owner clipowner] [--exports N] [--gib]
    soak.py --program clipexport --wayland --peers DIR [--exports N] [--gib]

Exit code 0 when everything held; the closing line says how many exports passed and failed.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time

import files
import x11
from files import MiB, Failed, say
from rig.procs import status
from rig.procs import stop_pid as stop
from transports import BUTTONS, FILES, TITLE

FORMATS = list(FILES)
# Targets a Linux owner may offer each format under: the literal name and its MIME names.
TARGETS = {
    "Rich Text Format": ["Rich Text Format", "text/rtf", "application/rtf", "text/richtext"],
    "HTML Format": ["HTML Format", "text/html"],
    "Quzelle Format": ["Quzelle Format"],
}
SAVED_CAPTION = "Error"  # SaveFile's boxes pass no caption; the system's default shows
RSS_LIMIT_KIB = 2048
# The toolkit's drawing buffers a window may hold at once (see descriptors()).
DRAWING_BUFFERS = 2
POOL = 8 * MiB


def plan(rnd, exports):
    """The steps: a warm-up with every kind of step and the largest block for every format, then
    random steps until EXPORTS exports have been asked for."""
    steps = []
    for fmt in FORMATS:
        steps += [("export-max", fmt), ("absent", fmt), ("fault", fmt)]
    # The system may keep the last block a program read (Wine copies it into the reader): the
    # baseline and the final figures are both taken just after a one-byte export.
    steps.append(("export-tiny", FORMATS[0]))
    warm = len(steps)
    kinds = ["export"] * 7 + ["absent"] * 2 + ["fault"]
    wanted = 0
    while wanted < exports:
        kind = rnd.choice(kinds)
        steps.append((kind, rnd.choice(FORMATS)))
        wanted += kind == "export"
    return steps, warm


def descriptors(pid):
    """The process's open descriptors (number to what each refers to), and apart from them how
    many are the toolkit's drawing buffers. GDK on Wayland draws a window into shared memory of
    its own: one buffer, or two while the compositor still holds the last frame, which it gives
    back only once a newer one comes; their number follows the last redraw, not the exports."""
    found, buffers = {}, 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            what = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if what.startswith("/memfd:gdk-wayland"):
            buffers += 1
        else:
            found[int(fd)] = what
    return found, buffers


def random_size(rnd, smallest):
    return rnd.choice([smallest, 1, rnd.randint(2, 4096), rnd.randint(4097, MiB),
                       rnd.randint(MiB, POOL), POOL])


class Owner:
    """One CLIPBOARD owner serving one file under one target: our clipowner when built, else
    xclip."""

    def __init__(self, tool, target, path, env):
        self.process = None
        if tool:
            self.process = subprocess.Popen(
                [tool, "--target", target, "--file", path], env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if self.process.stdout.readline().strip() != "ready":
                self.stop()
                raise Failed("clipowner did not take the clipboard")
        else:
            self.xclip = x11.XclipOwner(target, path, env)

    def stop(self):
        if self.process:
            stop(self.process.pid)
            self.process.wait()
        else:
            self.xclip.stop()


class Soak:
    targets = TARGETS
    other = "text/plain"
    smallest = 0

    def __init__(self, args):
        self.args = args
        self.prepare_work("clipexport-soak.")
        self.xvfb = self.drive = self.program = self.owner = None
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        self.passed = 0
        self.failed = []

    def prepare_work(self, prefix):
        """A folder in memory for the files, and the pool of random bytes the blocks come from."""
        self.work = files.temp_dir(prefix, "/dev/shm")
        self.out = os.path.join(self.work, "out")
        os.mkdir(self.out)
        self.pool = os.path.join(self.work, "pool")
        files.random_file(self.pool, POOL)
        with open(self.pool, "rb") as f:
            self.pool_bytes = f.read()

    def start(self):
        args = self.args
        self.xvfb = x11.Xvfb()
        self.env = dict(os.environ, DISPLAY=self.xvfb.display, GDK_BACKEND="x11",
                        NO_AT_BRIDGE="1")
        self.env.pop("WAYLAND_DISPLAY", None)
        # Under AddressSanitizer, freed memory waits in a quarantine of up to 256 MiB before it
        # is reused, which would read as growth; the program's own keeping is what is measured.
        self.env["ASAN_OPTIONS"] = ":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0",
                          "thread_local_quarantine_size_kb=0"]))
        self.drive = x11.XDrive(os.path.join(args.tools, "xdrive"), self.env, self.out)
        self.program, self.window, _ = self.drive.spawn(TITLE, [args.program], 120)
        self.app_caption = os.path.basename(args.program).split(".")[0]
        self.app_caption = self.app_caption[:1] + self.app_caption[1:].lower()

    def close(self):
        if self.owner:
            self.owner.stop()
        if self.program:
            stop(self.program)
        if self.drive:
            self.drive.close()
        if self.xvfb:
            self.xvfb.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def serve(self, target, data):
        if self.owner:
            self.owner.stop()
            self.owner = None
        if target is None:
            return  # the owner gone, its offer with it: the clipboard is empty
        path = os.path.join(self.work, "offered")
        with open(path, "wb") as f:
            f.write(data)
        self.serve_file(target, path)

    def serve_file(self, target, path):
        self.owner = Owner(self.args.owner, target, path, self.env)

    def click(self, fmt):
        x, y = BUTTONS[fmt]
        self.drive.click(self.window, x, y)
        box, _, caption = self.drive.box(self.window, 300)
        self.drive.dismiss(box, 60)
        return caption, None  # the box's text is not read here: the file shows the outcome

    def clear(self, name):
        path = os.path.join(self.out, name)
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)

    # One step of each kind; each returns what went wrong, or None.
    def export(self, rnd, fmt, size=None):
        if size is None:
            size = random_size(rnd, self.smallest)
        offset = rnd.randint(0, POOL - size)
        data = self.pool_bytes[offset:offset + size]
        target = rnd.choice(self.targets[fmt])
        name = FILES[fmt]
        self.clear(name)
        if rnd.random() < 0.3:
            # An earlier, longer export in its place: it must be replaced, not overwritten.
            with open(os.path.join(self.out, name), "wb") as f:
                f.write(b"\xff" * (size + 4096))
        self.serve(target, data)
        caption, text = self.click(fmt)
        path = os.path.join(self.out, name)
        if caption != SAVED_CAPTION or text not in (None, f"{name} is saved!"):
            return f"{size} B under {target}: box {caption!r} {text!r}"
        with open(path, "rb") as f:
            if f.read() != data:
                return f"{size} B under {target}: {name} is not byte-exact"
        return None

    def absent(self, rnd, fmt):
        name = FILES[fmt]
        others = [t for f in FORMATS if f != fmt for t in self.targets[f]] + [self.other, None]
        target = rnd.choice(others)
        self.clear(name)
        earlier = os.urandom(64)
        with open(os.path.join(self.out, name), "wb") as f:
            f.write(earlier)
        self.serve(target, os.urandom(rnd.randint(0, 4096)))
        caption, text = self.click(fmt)
        if caption != SAVED_CAPTION or text not in (None, f"Clipboard does not contain {fmt}"):
            return f"{fmt} absent ({target} offered): box {caption!r} {text!r}"
        with open(os.path.join(self.out, name), "rb") as f:
            if f.read() != earlier:
                return f"{fmt} absent: {name} was touched"
        return None

    def fault(self, rnd, fmt):
        name = FILES[fmt]
        path = os.path.join(self.out, name)
        self.clear(name)
        kind = rnd.choice(["directory", "full disk"])
        if kind == "directory":
            os.mkdir(path)
        else:
            os.symlink("/dev/full", path)
        self.serve(rnd.choice(self.targets[fmt]), self.pool_bytes[:rnd.randint(1, 2 * MiB)])
        caption, text = self.click(fmt)
        still = os.path.isdir(path) if kind == "directory" else os.path.islink(path)
        self.clear(name)
        if caption != self.app_caption or text in (f"{name} is saved!", ""):
            return f"{kind} at {name}: box {caption!r} {text!r}, not the failure display's"
        if not still:
            return f"{kind} at {name}: it was replaced"
        return None

    def run(self):
        rnd = random.Random(self.args.seed)
        steps, warm = plan(rnd, self.args.exports)
        base_fds = base_rss = None
        peak_rss = 0
        exports = 0
        started = time.monotonic()
        for i, (kind, fmt) in enumerate(steps):
            if kind == "export-max":
                problem = self.export(rnd, fmt, POOL)
            elif kind == "export-tiny":
                problem = self.export(rnd, fmt, 1)
            else:
                problem = getattr(self, kind)(rnd, fmt)
            if kind.startswith("export"):
                exports += 1
            open_now, buffers = descriptors(self.program)
            fds = len(open_now)
            rss = status(self.program)["VmRSS"]
            if i + 1 == warm:
                base_fds, base_rss, base_open = fds, rss, open_now
                say(f"after the warm-up: {fds} open descriptors (and {buffers} drawing buffers), "
                    f"RSS {rss / 1024:.1f} MiB")
            elif base_fds is not None:
                peak_rss = max(peak_rss, rss)
                if fds != base_fds and not problem:
                    problem = (f"{fds} open descriptors, {base_fds} after the warm-up; now "
                               f"{sorted(set(open_now.items()) - set(base_open.items()))}, "
                               f"gone {sorted(set(base_open.items()) - set(open_now.items()))}")
                if buffers > DRAWING_BUFFERS and not problem:
                    problem = f"{buffers} drawing buffers of the toolkit's"
            if problem:
                self.failed.append(f"step {i + 1} ({kind} {fmt}): {problem}")
                say("FAILED", self.failed[-1])
            else:
                self.passed += 1
            if (i + 1) % 50 == 0:
                say(f"{i + 1} steps, {exports} exports, {time.monotonic() - started:.0f} s, "
                    f"{fds} descriptors (and {buffers} drawing buffers), RSS {rss / 1024:.1f} MiB")
        problem = self.export(rnd, FORMATS[0], 1)
        if problem:
            self.failed.append(f"last one-byte export: {problem}")
        time.sleep(0.2)
        final = status(self.program)["VmRSS"]
        growth = final - base_rss
        say(f"{len(steps)} steps ({exports} exports) in {time.monotonic() - started:.0f} s; "
            f"RSS {base_rss / 1024:.1f} MiB after the warm-up, {final / 1024:.1f} MiB at the end "
            f"({growth:+d} KiB, peak {peak_rss / 1024:.1f} MiB)")
        if growth >= RSS_LIMIT_KIB:
            self.failed.append(f"RSS grew by {growth} KiB after the warm-up")
            say("FAILED", self.failed[-1])
        return exports

    def gib(self):
        """One 1 GiB export, served by one owner, compared byte for byte."""
        size = 1 << 30
        source = os.path.join(self.work, "gib")
        files.random_file(source, size)
        name = FILES["Quzelle Format"]
        self.clear(name)
        if self.owner:
            self.owner.stop()
        self.serve_file("Quzelle Format", source)
        started = time.monotonic()
        caption, _ = self.click("Quzelle Format")
        seconds = time.monotonic() - started
        self.owner.stop()
        self.owner = None
        path = os.path.join(self.out, name)
        exact = caption == SAVED_CAPTION and os.path.getsize(path) == size and \
            files.same_file(path, source)
        os.unlink(source)
        self.clear(name)
        if exact:
            self.passed += 1
            say(f"1 GiB export byte-exact in {seconds:.1f} s")
        else:
            self.failed.append(f"1 GiB export: box {caption!r}, file not byte-exact")
            say("FAILED", self.failed[-1])


class WineSoak(Soak):
    """The same steps against the real exe under Wine, in the caller's Wine rig (DISPLAY and
    WINEPREFIX set): a Win32 owner of ours offers each block, and the box's caption and text are
    read through Win32."""

    targets = {f: [f] for f in FORMATS}
    other = "Some Other Format"
    # Wine refuses a movable block of no bytes, and a fixed one reads back as one byte in every
    # other process (the minimal client's too): the smallest block it can carry is one byte.
    smallest = 1

    def __init__(self, args):
        self.args = args
        self.prepare_work("clipexport-soak-wine.")
        self.env = dict(os.environ)
        self.seeds = []
        self.owner = None
        # `wine` execs the loader, which becomes the program: this is the program's process.
        self.process = subprocess.Popen(["wine", args.wine_program], env=self.env, cwd=self.out,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.program = self.process.pid
        name = os.path.basename(args.wine_program).split(".")[0]
        self.app_caption = name[:1] + name[1:].lower()
        self.passed = 0
        self.failed = []

    def close(self):
        stop(self.program)
        self.process.wait()
        for seed in self.seeds:
            stop(seed.pid)
            seed.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def win(self, path):
        return "Z:" + path.replace("/", "\\")

    def serve(self, target, data):
        if target is None:
            argv = ["--empty"]
        else:
            path = os.path.join(self.work, f"offered-{len(self.seeds) % 2}")
            with open(path, "wb") as f:
                f.write(data)
            argv = [target, self.win(path)]
        seed = subprocess.Popen(
            ["wine", os.path.join(self.args.win_tools, "seed.exe")] + argv, env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if seed.stdout.readline().strip() != "ready":
            stop(seed.pid)
            raise Failed(f"the Win32 owner did not put its block ({target}, {len(data)} B) "
                             f"on the clipboard: {seed.stderr.read().strip()}")
        # The one before gives up the clipboard and ends by itself.
        self.seeds = [p for p in self.seeds if p.poll() is None] + [seed]

    def click(self, fmt):
        x, y = BUTTONS[fmt]
        answer = subprocess.run(
            ["wine", os.path.join(self.args.win_tools, "clickbox.exe"), TITLE, str(x), str(y)],
            env=self.env, capture_output=True, text=True, timeout=300)
        fields = answer.stdout.rstrip("\r\n").split("\t")
        if answer.returncode != 0 or len(fields) != 3:
            raise Failed(f"no box after a click on {fmt}: {answer.stderr.strip()}")
        return fields[1], fields[2]


class WaylandSoak(Soak):
    """The same steps on a headless sway: wlowner offers each block under a MIME type or the
    literal name, the buttons are pressed with the seat's keyboard (Tab to the button, Space),
    and a box is a window of the program's beside the dialog, its caption its title; Return
    dismisses it. No accessibility bridge: the program's descriptors are its own."""

    def __init__(self, args):
        self.args = args
        self.prepare_work("clipexport-soak-wayland.")
        self.rig = None
        self.owner = None
        self.focus = 0  # the button with the focus: the first one, when the dialog starts
        # GDK wants a runtime folder of the user's own, as a session gives it.
        self.runtime = files.temp_dir("clipexport-soak-runtime.")
        os.environ.update(XDG_RUNTIME_DIR=self.runtime, CLIPEXPORT=args.program,
                          WLOWNER=os.path.join(args.peers, "wlowner"),
                          VKBD=os.path.join(args.peers, "vkbd"))
        try:
            import wlrig
            self.rig = wlrig.Rig().__enter__()
            env = dict(NO_AT_BRIDGE="1", ASAN_OPTIONS=":".join(filter(None, [
                os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0",
                "thread_local_quarantine_size_kb=0"])))
            self.process = self.rig.start([args.program], cwd=self.out,
                                          env=self.rig.compositor.env(env),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.program = self.process.pid
            self.wait("the dialog to have the focus", lambda: self.focused() == TITLE, 120)
        except BaseException:
            self.close()
            raise
        name = os.path.basename(args.program).split(".")[0]
        self.app_caption = name[:1] + name[1:].lower()
        self.passed = 0
        self.failed = []

    def close(self):
        if self.rig:
            # The owner and the program are the rig's, stopped by pid with it.
            self.rig.__exit__(None, None, None)
            self.rig = None
        shutil.rmtree(self.runtime, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)

    def wait(self, what, probe, seconds=60):
        if not files.wait_for(probe, seconds):
            raise Failed(f"gave up waiting for {what}")

    def focused(self):
        if self.process.poll() is not None:
            raise Failed(f"the program ended with {self.process.returncode}")
        for w in self.rig.compositor.windows(self.program):
            if w.get("focused"):
                return w.get("name")
        return None

    def serve_file(self, target, path):
        self.owner = self.rig.owner("--type", target, "--file", path)

    def click(self, fmt):
        wanted = FORMATS.index(fmt)
        for _ in range((wanted - self.focus) % len(FORMATS)):
            self.rig.keyboard.key("Tab")
        self.focus = wanted
        self.rig.keyboard.key("space")
        self.wait("a box", lambda: self.focused() not in (TITLE, None), 300)
        caption = self.focused()
        self.rig.keyboard.key("Return")
        self.wait("the box to go", lambda: self.focused() == TITLE)
        return caption, None  # the box's text is not read here: the file shows the outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", help="the Linux program")
    parser.add_argument("--wine-program", help="ClipExport.exe, run under the caller's Wine rig")
    parser.add_argument("--win-tools", help="folder with seed.exe and clickbox.exe")
    parser.add_argument("--tools", help="folder with xdrive (for the Linux program)")
    parser.add_argument("--owner", help="clipowner; xclip serves when not given")
    parser.add_argument("--exports", type=int, default=500,
                        help="exports after the warm-up, absent formats and faults among them")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--gib", action="store_true", help="also one 1 GiB export")
    parser.add_argument("--wayland", action="store_true", help="on a headless sway of its own")
    parser.add_argument("--peers", help="folder with wlowner and vkbd (for --wayland)")
    args = parser.parse_args()
    for name in ("program", "wine_program", "win_tools", "tools", "owner", "peers"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    if args.wayland:
        soak = WaylandSoak(args)
    else:
        soak = WineSoak(args) if args.wine_program else Soak(args)
    try:
        soak.run()
        if args.gib:
            soak.gib()
    except Failed as e:
        soak.failed.append(str(e))
        say("FAILED", e)
    finally:
        soak.close()
    print(f"{soak.passed} passed, {len(soak.failed)} failed")
    return 0 if not soak.failed else 1


if __name__ == "__main__":
    sys.exit(main())
