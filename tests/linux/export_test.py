"""The export on the real Linux backend: the real program under Xvfb, its buttons clicked, the
clipboard served by xclip or by clipowner (ours, with faults), every box read and dismissed over
AT-SPI. One program for each test, in the test's folder; it must end with 0 when its dialog is
closed (a leak would not)."""

import errno
import os
import stat
import subprocess
import sys
import unittest

import rig
from rig import difference

MiB = 1 << 20

RTF, HTML, QZF = rig.TARGETS
BUTTON = {target: index for index, target in enumerate(rig.TARGETS)}

TITLE = "clipexport"  # the application title, from the executable's name
SILENT = ("Cannot get clipboard data: the program holding the clipboard stopped answering.")
QUIT = ("Cannot get clipboard data: the program holding the clipboard quit during the "
        "transfer.")
CHANGED = ("Cannot get clipboard data: the program holding the clipboard changed the data "
           "during the transfer.")
OUT_OF_MEMORY = "Out of memory."
EARLIER = b"an earlier export"

# What a file held a test's way holds before the export that must keep it.
EARLIER = b"an earlier export"

# A small quarantine keeps the peak memory measured ours.
ASAN = "quarantine_size_mb=16"


def block(size):
    """Random bytes with NULs at both ends and within."""
    if size == 0:
        return b""
    data = bytearray(os.urandom(size))
    for at in (0, size // 2, size - 1):
        data[at] = 0
    return bytes(data)


def write_block(path, size):
    """A file of random bytes with NULs, written piece by piece so big ones cost no memory."""
    with open(path, "wb") as f:
        left = size
        while left:
            f.write(block(min(left, 8 * MiB)))
            left -= min(left, 8 * MiB)
    return path


def same_bytes(path, expected):
    """Whether the file at path holds exactly expected: bytes, or the bytes of the file so named."""
    if isinstance(expected, bytes):
        with open(path, "rb") as f:
            return f.read() == expected
    if os.path.getsize(path) != os.path.getsize(expected):
        return False
    with open(path, "rb") as actual, open(expected, "rb") as wanted:
        while chunk := wanted.read(8 * MiB):
            if actual.read(len(chunk)) != chunk:
                return False
    return True


class ExportTest(rig.Test):
    def setUp(self):
        super().setUp()
        self.work = self.rig.folder("work")

    def path(self, name):
        return os.path.join(self.work, name)

    def start_dialog(self, env=None, asan="", bound_by_modes=False, exe=None, args=()):
        """The program in the test's folder, once its dialog shows."""
        program = self.rig.program(self.work, exe=exe, args=args,
                                   env=dict(env or {}, ASAN_OPTIONS=ASAN + asan),
                                   bound_by_modes=bound_by_modes)
        program.window()
        program.buttons()
        return program

    def press(self, program, target):
        """Clicks target's button; returns the box it brings, still showing."""
        program.click_button(BUTTON[target])
        return program.wait_box(rig.BOX_TIMEOUT)

    def dismiss(self, program, box):
        box.press_ok()
        program.wait_no_box()

    def export(self, program, target):
        """One export of target; returns its box, already dismissed."""
        box = self.press(program, target)
        self.dismiss(program, box)
        return box

    def assertSaved(self, box, file_name):
        self.assertEqual(box.text, f"{file_name} is saved!", box)
        self.assertEqual(box.caption, "Error", box)  # the system's default caption
        self.assertEqual(box.icon, "dialog-information", box)
        self.assertEqual(box.type, "Information", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertAbsent(self, box, clipboard_format):
        self.assertEqual(box.text, f"Clipboard does not contain {clipboard_format}", box)
        self.assertEqual(box.caption, "Error", box)
        self.assertEqual(box.icon, "dialog-error", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertFailure(self, box, text):
        self.assertEqual(box.text, text, box)
        self.assertEqual(box.caption, TITLE, box)
        self.assertEqual(box.icon, "dialog-error", box)
        self.assertEqual(box.type, "Error", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertGoesOn(self, program, target, replacing=None):
        """After a fault: another client serves the clipboard, other clients read it, and the
        next export saves it."""
        if replacing:
            replacing.stop()
        data = block(200_000)
        self.rig.xclip(target[0], self.rig.write("anew", data))
        self.assertEqual(self.rig.paste(target[0]), data)
        self.assertSaved(self.export(program, target), target[1])
        self.assertFileBytes(self.path(target[1]), data)

    def assertFileBytes(self, path, expected):
        """The file at path holds exactly expected (bytes, or a file's path)."""
        self.assertTrue(os.path.exists(path), f"{path} missing")
        size = len(expected) if isinstance(expected, bytes) else os.path.getsize(expected)
        self.assertTrue(same_bytes(path, expected),
                        f"{path}: {os.path.getsize(path)} bytes, expected {size} exactly")


class ByteExact(ExportTest):
    """Each target, blocks from empty to big, served by xclip: the file holds exactly the block.
    Largest first, so each export also truncates the bigger file before it; an empty export
    before them all is what the memory of the big one is measured against."""

    SIZES = [256 * MiB, 3 * MiB, 1, 0]

    def check_target(self, target):
        clipboard_format, file_name = target
        program = self.start_dialog()
        peaks = {}
        for step, size in enumerate([0] + self.SIZES):
            with self.subTest(step=step, size=size):
                source = write_block(os.path.join(self.rig.dir, f"block-{size}"), size)
                server = self.rig.xclip(clipboard_format, source)
                box = self.export(program, target)
                self.assertSaved(box, file_name)
                self.assertFileBytes(self.path(file_name), source)
                peaks.setdefault(size, box.peak_rss_kib)
                server.terminate()
                server.wait(timeout=30)
                os.unlink(source)
        program.close()
        # The block is held once: no second copy on the way from the owner to the file.
        big, empty = peaks.get(self.SIZES[0]), peaks.get(0)
        if big is None or empty is None:
            return  # a size failed above
        self.assertLess((big - empty) * 1024, 1.5 * self.SIZES[0],
                        f"peak memory {big} KiB for the big block, {empty} KiB for none")

    def test_rtf(self):
        self.check_target(RTF)

    def test_html(self):
        self.check_target(HTML)

    def test_qzf(self):
        self.check_target(QZF)


class Transfers(ExportTest):
    """Ways an owner may send a block: ICCCM allows all of them, and the bytes must not care."""

    CASES = [
        # (what, size, clipowner options)
        ("INCR whose size hint is far too short", 64 * MiB, ["--hint", "1"]),
        ("INCR without a size hint", 3 * MiB, ["--hint", "0"]),
        ("INCR in tiny chunks", 3 * MiB, ["--chunk", "4096"]),
        ("INCR with chunks not a multiple of 4", 1 * MiB + 7, ["--chunk", "65537",
                                                              "--incr-above", "1000"]),
        ("one property of many pieces, no INCR", 48 * MiB + 3, ["--no-incr"]),
    ]

    def test_owner_sends_block_its_way(self):
        program = self.start_dialog()
        for what, size, options in self.CASES:
            with self.subTest(what):
                source = write_block(os.path.join(self.rig.dir, "block"), size)
                owner = self.rig.owner(*options, "--target", QZF[0], "--file", source)
                self.assertSaved(self.export(program, QZF), QZF[1])
                self.assertFileBytes(self.path(QZF[1]), source)
                owner.process.terminate()
                owner.wait_gone()
        program.close()


class Absent(ExportTest):
    """A format the clipboard does not offer: the error box, and no file is touched."""

    def check_absent(self):
        earlier = self.rig.write("work/Clipboard.html", b"<p>an earlier export</p>")
        os.utime(earlier, ns=(1_000_000_000, 1_000_000_000))
        program = self.start_dialog()
        for target in (RTF, HTML, QZF):
            self.assertAbsent(self.export(program, target), target[0])
        program.close()
        self.assertEqual(sorted(os.listdir(self.work)), ["Clipboard.html"])
        with open(earlier, "rb") as f:
            self.assertEqual(f.read(), b"<p>an earlier export</p>")
        self.assertEqual(os.stat(earlier).st_mtime_ns, 1_000_000_000)

    def test_empty_clipboard(self):
        self.check_absent()

    def test_other_targets_only(self):
        text = self.rig.write("text", b"plain text only")
        self.rig.owner("--target", "UTF8_STRING", "--file", text, "--target", "text/plain",
                       "--file", text, "--target", "rich text format", "--file", text)
        self.check_absent()


class MimeEquivalents(ExportTest):
    """Owners that offer MIME types: which target each format takes, in which order."""

    # (offers in the order the owner lists them, what each of RTF, HTML, QZF gets: a target
    # whose bytes end up in the file, or None for the absent box)
    CASES = [
        ([("text/rtf", b"{\\rtf1 mime}"), ("text/html", b"<b>mime</b>")],
         ["text/rtf", "text/html", None]),
        ([("text/richtext", b"richtext"), ("application/rtf", b"{\\rtf1 app}")],
         ["application/rtf", None, None]),
        ([("text/richtext", b"only richtext")], ["text/richtext", None, None]),
        ([("application/rtf", b"{\\rtf1 app}"), ("text/rtf", b"{\\rtf1 text}")],
         ["text/rtf", None, None]),
        # The literal name wins over its MIME types, even listed after them.
        ([("text/rtf", b"{\\rtf1 mime}"), ("text/html", b"<b>mime</b>"),
          ("Rich Text Format", b"{\\rtf1 literal}\0"), ("HTML Format", b"Version:0.9\r\n")],
         ["Rich Text Format", "HTML Format", None]),
        # Quzelle documents have no MIME equivalent.
        ([("application/x-quzelle", b"qz"), ("application/octet-stream", b"qz")],
         [None, None, None]),
    ]

    def test_targets_chosen(self):
        # One program for all the owners: what one offered must not linger into the next.
        program = self.start_dialog()
        for number, (offers, expected) in enumerate(self.CASES):
            with self.subTest(offers=[name for name, _ in offers]):
                for name in os.listdir(self.work):
                    os.unlink(self.path(name))
                options = []
                for name, data in offers:
                    file = self.rig.write(f"{number}-{name.replace('/', '_')}", data)
                    options += ["--target", name, "--file", file]
                owner = self.rig.owner(*options)
                for target, chosen in zip((RTF, HTML, QZF), expected):
                    box = self.export(program, target)
                    if chosen is None:
                        self.assertAbsent(box, target[0])
                    else:
                        self.assertSaved(box, target[1])
                for (_, file_name), chosen in zip((RTF, HTML, QZF), expected):
                    path = self.path(file_name)
                    if chosen is None:
                        self.assertFalse(os.path.exists(path), path)
                    else:
                        self.assertFileBytes(path, dict(offers)[chosen])
                owner.process.terminate()
                owner.wait_gone()
        program.close()


class CreateFailures(ExportTest):
    """The file cannot be created or written: the failure box under the application title,
    nothing left in the file's place, other clients keep the clipboard, and once the fault is
    gone the next export of the same process works."""

    def test_file_faults(self):
        data = block(64 * 1024)
        self.rig.xclip(RTF[0], self.rig.write("rtf", data))
        path = self.path(RTF[1])

        def locked():
            os.chmod(self.work, 0o555)
            return lambda: os.chmod(self.work, 0o755)

        def in_the_way():
            os.mkdir(path)
            return lambda: os.rmdir(path)

        def full():
            os.symlink("/dev/full", path)
            return lambda: os.unlink(path)

        def fifo_without_reader():
            os.mkfifo(path)
            return lambda: os.unlink(path)

        def held(kind):
            def hold():
                with open(path, "wb") as f:
                    f.write(EARLIER)
                holder = LockHolder(self.rig, path, kind)
                return holder.release
            return hold

        def kept():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), EARLIER)

        cases = [
            ("folder not writable", locked,
             f'Cannot create file "{path}". Permission denied.',
             lambda: self.assertEqual(os.listdir(self.work), [])),
            ("a directory where the file goes", in_the_way,
             f'Cannot create file "{path}". Is a directory.',
             lambda: self.assertTrue(os.path.isdir(path) and not os.listdir(path))),
            ("disk full", full, "Stream write error.",
             lambda: self.assertEqual(os.readlink(path), "/dev/full")),
            # Opened for writing only, it would wait for a reader for good; for reading too,
            # its bytes would vanish with the success box.
            ("a FIFO without a reader", fifo_without_reader,
             f'Cannot create file "{path}". {os.strerror(errno.ENXIO)}.',
             lambda: self.assertTrue(stat.S_ISFIFO(os.stat(path).st_mode))),
        ] + [
            (f"the file held with {kind} by another program", held(kind),
             f'Cannot create file "{path}". {os.strerror(errno.EBUSY)}.', kept)
            for kind in LockHolder.KINDS
        ]
        # Even as root, the program is held to the folder's mode.
        program = self.start_dialog(bound_by_modes=True)
        for what, fault, text, left_as_it_was in cases:
            with self.subTest(what):
                undo = fault()
                try:
                    box = self.press(program, RTF)
                    self.assertFailure(box, text)
                    # The clipboard is not held while the failure shows.
                    self.assertEqual(self.rig.paste(RTF[0]), data)
                    self.dismiss(program, box)
                    left_as_it_was()
                finally:
                    undo()
                self.assertSaved(self.export(program, RTF), RTF[1])
                self.assertFileBytes(path, data)
                os.unlink(path)
        program.close()


class LockHolder:
    """Another program that holds a file with a lock of one kind until released."""

    KINDS = ("flock", "a POSIX record lock", "an open-file-description lock")
    SCRIPT = """
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
kind = sys.argv[2]
whole = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
if kind == "flock":
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
elif kind == "a POSIX record lock":
    fcntl.fcntl(fd, fcntl.F_SETLK, whole)
else:
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, whole)
print("locked", flush=True)
sys.stdin.read()
"""

    def __init__(self, a_rig, path, kind):
        self.process = a_rig.start([sys.executable, "-c", self.SCRIPT, path, kind],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        said = rig._read_line(self.process.stdout.fileno(), rig.TIMEOUT, "the lock")
        if said.strip() != "locked":
            raise rig.Failure(f"could not take {kind}: {said!r}")

    def release(self):
        self.process.stdin.close()
        self.process.wait(timeout=rig.TIMEOUT)


class SpecialFiles(ExportTest):
    """Where the file goes is no regular file: a FIFO with a reader gets every byte, one whose
    reader stops reading or goes away fails within a bound, the null device takes everything.
    After each, the next export of the same process works."""

    def reader(self, fifo, out, script="import shutil, sys; shutil.copyfileobj(sys.stdin.buffer, "
               "sys.stdout.buffer)"):
        # Opened for reading before the export: it waits in its open for the writer.
        with open(out, "wb") as sink:
            return self.rig.start(["sh", "-c", f'exec "$0" -c "$1" <"$2"', sys.executable, script,
                                   fifo], stdout=sink)

    def test_fifo_and_devices(self):
        data = block(3 * MiB)
        self.rig.xclip(RTF[0], self.rig.write("rtf", data))
        path = self.path(RTF[1])
        got = os.path.join(self.rig.dir, "got")
        program = self.start_dialog()

        with self.subTest("a FIFO with a reader"):
            os.mkfifo(path)
            reader = self.reader(path, got)
            self.assertSaved(self.export(program, RTF), RTF[1])
            self.assertEqual(reader.wait(timeout=rig.TIMEOUT), 0)
            self.assertFileBytes(got, data)
            os.unlink(path)

        # What the reader took before it stopped, then nothing: it sleeps, or ends.
        for what, script in (
                ("a FIFO whose reader stops reading",
                 "import sys, time; sys.stdout.buffer.write(sys.stdin.buffer.read(100000)); "
                 "sys.stdout.flush(); time.sleep(600)"),
                ("a FIFO whose reader goes away",
                 "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read(100000))")):
            with self.subTest(what):
                os.mkfifo(path)
                reader = self.reader(path, got, script)
                box = self.press(program, RTF)
                self.assertFailure(box, "Stream write error.")
                self.dismiss(program, box)
                reader.kill()
                reader.wait(timeout=rig.TIMEOUT)
                self.assertFileBytes(got, data[:100000])
                os.unlink(path)

        with self.subTest("the null device"):
            os.symlink("/dev/null", path)
            self.assertSaved(self.export(program, RTF), RTF[1])
            self.assertEqual(os.readlink(path), "/dev/null")
            os.unlink(path)

        self.assertSaved(self.export(program, RTF), RTF[1])
        self.assertFileBytes(path, data)
        program.close()


class RemovedFolder(ExportTest):
    """The working folder removed under the running program: the create failure names the
    folder it was, and the dialog goes on."""

    def test_create_names_the_removed_folder(self):
        self.rig.xclip(RTF[0], self.rig.write("rtf", block(1000)))
        gone = self.rig.folder("work/gone")
        program = self.start(cwd=gone, env={"ASAN_OPTIONS": ASAN})
        program.window()
        program.buttons()
        os.rmdir(gone)
        for _ in range(2):
            box = self.press(program, RTF)
            self.assertFailure(
                box, f'Cannot create file "{gone}/{RTF[1]}". {os.strerror(errno.ENOENT)}.')
            self.dismiss(program, box)
        self.assertAbsent(self.export(program, QZF), QZF[0])
        program.close()


class Assistive(ExportTest):
    """Buttons pressed through AT-SPI's own action, as a screen reader or automation presses
    them: the box that follows can be read and closed through AT-SPI, a key typed into it
    closes it, a press that comes while it shows starts nothing, and the dialog goes on."""

    def setUp(self):
        super().setUp()
        # A program that answers no call makes each one wait this long, not libatspi's 25 s;
        # the waits around them ask again until their own bound.
        rig.pyatspi.setTimeout(5000, -1)
        self.addCleanup(rig.pyatspi.setTimeout, 10000, 30000)

    def act(self, program, target):
        """Presses target's button with its AT-SPI action; returns the box it brings."""
        program.buttons()[BUTTON[target]].queryAction().doAction(0)
        return program.wait_box(rig.BOX_TIMEOUT)

    def test_box_of_a_pressed_button_is_read_and_closed_through_atspi(self):
        rtf = block(100_000)
        self.rig.owner("--target", RTF[0], "--file", self.rig.write("rtf", rtf))
        program = self.start_dialog()
        for step in range(2):
            with self.subTest(step=step):
                box = self.act(program, RTF)
                self.assertSaved(box, RTF[1])
                self.dismiss(program, box)
                self.assertFileBytes(self.path(RTF[1]), rtf)
        self.assertAbsent(self.export(program, HTML), HTML[0])
        program.close()

    def test_key_typed_into_the_box_of_a_pressed_button_closes_it(self):
        self.rig.owner("--target", RTF[0], "--file", self.rig.write("rtf", b"{\\rtf1 x}"))
        program = self.start_dialog()
        for key in ("Return", "space", "Escape"):
            with self.subTest(key=key):
                box = self.act(program, RTF)
                self.assertSaved(box, RTF[1])
                # Without a window manager the keyboard may stay with the dialog; the box's
                # grab takes its keys all the same, as the box's own would be.
                rig.wait_until("the program to have the keyboard focus",
                               lambda: self.desktop.focus_window() in map(str, box.windows))
                self.desktop.keys(key)
                program.wait_no_box()
        # The program still answers, and the next press works.
        self.assertAbsent(self.export(program, QZF), QZF[0])
        self.assertFileBytes(self.path(RTF[1]), b"{\\rtf1 x}")
        program.close()

    def test_presses_while_the_box_shows_start_nothing(self):
        rtf, html = block(10_000), block(5000)
        owner = self.rig.owner("--target", RTF[0], "--file", self.rig.write("rtf", rtf),
                               "--target", HTML[0], "--file", self.rig.write("html", html))
        program = self.start_dialog()
        for box_kind in ("success", "failure"):
            with self.subTest(box=box_kind):
                if box_kind == "failure":
                    os.unlink(self.path(RTF[1]))
                    os.mkdir(self.path(RTF[1]))
                box = self.act(program, RTF)
                if box_kind == "failure":
                    self.assertFailure(
                        box, f'Cannot create file "{self.path(RTF[1])}". Is a directory.')
                else:
                    self.assertSaved(box, RTF[1])
                # Each button pressed through AT-SPI: the box stays the one it was. (Real
                # clicks are kept from the dialog by the box's grab: dialog/test_export.py.)
                for target in (HTML, QZF, RTF):
                    program.buttons()[BUTTON[target]].queryAction().doAction(0)
                rig.settle()
                self.assertEqual(repr(program.wait_box()), repr(box))
                self.dismiss(program, box)
                rig.settle()
                self.assertEqual(program.boxes(), [], "a press during the box ran after it")
                self.assertFalse(os.path.exists(self.path(HTML[1])))
                if box_kind == "failure":
                    os.rmdir(self.path(RTF[1]))
        self.assertSaved(self.export(program, HTML), HTML[1])
        self.assertFileBytes(self.path(HTML[1]), html)
        program.close()
        self.assertEqual(owner.stop().count(f"request {HTML[0]}"), 1)


class OwnerRefuses(ExportTest):
    def test_refused_conversion_saves_empty_file(self):
        html = block(1000)
        self.rig.owner("--target", RTF[0], "--refuse",
                       "--target", HTML[0], "--file", self.rig.write("html", html))
        self.rig.write("work/Clipboard.rtf", b"an earlier export")
        program = self.start_dialog()
        self.assertSaved(self.export(program, RTF), RTF[1])
        self.assertSaved(self.export(program, HTML), HTML[1])
        program.close()
        self.assertFileBytes(self.path(RTF[1]), b"")
        self.assertFileBytes(self.path(HTML[1]), html)


class BrokenTransfers(ExportTest):
    """An owner that stops answering or dies: the wait ends, the failure says so, nothing is
    reported saved and the file of an earlier export keeps its bytes; the next export works."""

    def check_broken(self, target, text, then, next_target=None):
        """Exports target (failing with text), then next_target (target again unless told)
        after then() set things up; returns what then() returned."""
        earlier = self.rig.write(f"work/{target[1]}", EARLIER)
        os.utime(earlier, ns=(1_000_000_000, 1_000_000_000))
        program = self.start_dialog()
        box = self.press(program, target)
        self.assertFailure(box, text)
        # The transfer broke off before the file was touched: the earlier export is whole.
        self.assertFileBytes(earlier, EARLIER)
        self.assertEqual(os.stat(earlier).st_mtime_ns, 1_000_000_000)
        replacement = then()
        self.dismiss(program, box)
        next_target = next_target or target
        self.assertSaved(self.export(program, next_target), next_target[1])
        program.close()
        return replacement

    def serve_anew(self, target, size=200_000, replacing=None):
        data = block(size)
        self.rig.xclip(target[0], self.rig.write("anew", data), replacing)
        self.assertEqual(self.rig.paste(target[0]), data)  # other clients are served
        return data

    def test_owner_silent_on_conversion(self):
        late = self.rig.write("late", b"a late answer")
        html = block(5000)
        owner = self.rig.owner("--target", RTF[0], "--stall", "--answer-on-signal",
                               "--file", late, "--target", HTML[0], "--file",
                               self.rig.write("html", html))

        def answer_late_then_check_others():
            # The abandoned request is answered now: that must not spill into the next one.
            owner.signal_answer()
            self.assertEqual(self.rig.paste(HTML[0]), html)

        self.check_broken(RTF, SILENT, answer_late_then_check_others, next_target=HTML)
        self.assertFileBytes(self.path(HTML[1]), html)

    def test_owner_silent_mid_incr(self):
        source = self.rig.write("big", block(3 * MiB))
        owner = self.rig.owner("--chunk", "65536", "--target", QZF[0], "--file", source,
                               "--stall-after-chunks", "5")
        data = self.check_broken(QZF, SILENT, lambda: self.serve_anew(QZF, replacing=owner))
        self.assertFileBytes(self.path(QZF[1]), data)

    def test_owner_silent_on_targets(self):
        source = self.rig.write("rtf", b"{\\rtf1 never}")
        owner = self.rig.owner("--stall-targets", "--target", RTF[0], "--file", source)
        data = self.check_broken(RTF, SILENT, lambda: self.serve_anew(RTF, replacing=owner))
        self.assertFileBytes(self.path(RTF[1]), data)

    def test_owner_dies_mid_incr(self):
        source = self.rig.write("big", block(3 * MiB))
        owner = self.rig.owner("--chunk", "65536", "--target", QZF[0], "--file", source,
                               "--die-after-chunks", "3")

        def after_death():
            owner.wait_gone()
            self.assertEqual(self.rig.targets(), [])  # it took its offer with it
            return self.serve_anew(QZF)

        data = self.check_broken(QZF, QUIT, after_death)
        self.assertFileBytes(self.path(QZF[1]), data)

    def test_owner_dies_on_request(self):
        source = self.rig.write("html", block(1000))
        owner = self.rig.owner("--target", HTML[0], "--file", source, "--die-after-chunks", "0")

        def after_death():
            owner.wait_gone()
            return self.serve_anew(HTML)

        data = self.check_broken(HTML, QUIT, after_death)
        self.assertFileBytes(self.path(HTML[1]), data)


class RuleBreakers(ExportTest):
    """Owners and other clients that break the rules of the selection: the file holds exactly a
    block the owner delivered, or the failure says what went wrong; the next export works."""

    def test_repeated_targets_notification_is_no_answer(self):
        data = block(5000)
        owner = self.rig.owner("--repeat-notify", "--target", QZF[0], "--file",
                               self.rig.write("qzf", data))
        program = self.start_dialog()
        for _ in range(2):
            self.assertSaved(self.export(program, QZF), QZF[1])
            self.assertFileBytes(self.path(QZF[1]), data)
        self.assertGoesOn(program, QZF, replacing=owner)
        program.close()

    def test_property_rewritten_while_read(self):
        # One request each: whatever is read whole is one of the two, a mix is neither.
        first, second = block(8 * MiB), block(8 * MiB)
        files = self.rig.write("first", first), self.rig.write("second", second)
        program = self.start_dialog()
        for round in range(3):
            with self.subTest(round=round):
                owner = self.rig.owner("--no-incr", "--target", QZF[0], "--file", files[0],
                                       "--rewrite", files[1])
                self.rig.write(f"work/{QZF[1]}", EARLIER)
                box = self.press(program, QZF)
                if box.text == CHANGED:
                    self.assertFailure(box, CHANGED)
                    self.assertFileBytes(self.path(QZF[1]), EARLIER)
                else:
                    self.assertSaved(box, QZF[1])
                    with open(self.path(QZF[1]), "rb") as f:
                        saved = f.read()
                    self.assertTrue(saved in (first, second), "a mix of two blocks saved")
                self.dismiss(program, box)
                owner.stop()
        self.assertGoesOn(program, QZF)
        program.close()

    def test_requestor_window_destroyed(self):
        qzf, html = block(5000), block(3 * MiB)
        owner = self.rig.owner("--target", QZF[0], "--file", self.rig.write("qzf", qzf),
                               "--destroy-after",
                               "--target", HTML[0], "--file", self.rig.write("html", html),
                               "--destroy-requestor")
        program = self.start_dialog()
        # Destroyed once the block is in; then while the next request is on its way.
        for target, data in ((QZF, qzf), (QZF, qzf), (HTML, html), (QZF, qzf)):
            self.assertSaved(self.export(program, target), target[1])
            self.assertFileBytes(self.path(target[1]), data)
        self.assertGreaterEqual(owner.stop().count("destroyed"), 3)
        self.assertGoesOn(program, QZF)
        program.close()


class Memory(ExportTest):
    """An owner that streams without end: the block grows only as far as the system will give,
    then "Out of memory." shows like any other failure, the earlier file keeps its bytes, and the
    program goes on, under a memory cgroup's limit and under an address-space limit."""

    def endless_owner(self):
        return self.rig.owner("--incr-above", "0", "--chunk", str(MiB), "--target", QZF[0],
                              "--file", self.rig.write("qzf", block(MiB)), "--endless")

    def check_out_of_memory(self, program, owner, room):
        """The block got a fair part of the room the limit left before it was given up."""
        earlier = self.rig.write(f"work/{QZF[1]}", EARLIER)
        box = self.press(program, QZF)
        self.assertFailure(box, OUT_OF_MEMORY)
        self.assertFileBytes(earlier, EARLIER)
        self.dismiss(program, box)
        said = owner.stop()
        sent = max(int(line.split()[1]) for line in said if line.startswith("sent "))
        self.assertGreater(sent, room // 3, f"{sent} bytes taken of {room} left")
        self.assertGoesOn(program, QZF)
        program.close()

    def test_memory_cgroup_limit(self):
        group = rig.MemoryCgroup(self)  # v2 where delegated, else v1; skips without either
        program = self.start_dialog(exe="/bin/sh", args=group.joining(rig.PROGRAM))
        self.assertEqual(group.members(), [program.pid])
        # Room for a little more than what the program uses once its dialog shows.
        group.limit(group.usage() + 192 * MiB)
        self.check_out_of_memory(program, self.endless_owner(), 192 * MiB)

    def test_address_space_limit(self):
        program = self.start_dialog()
        with open(f"/proc/{program.pid}/status") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status
                          if line.startswith("VmSize:"))
        subprocess.run(["prlimit", f"--pid={program.pid}", f"--as={mapped + 512 * MiB}"],
                       check=True, timeout=30)
        self.check_out_of_memory(program, self.endless_owner(), 512 * MiB)


class DialogDuringTransfer(ExportTest):
    """While a transfer goes on, the dialog keeps drawing but takes no input, and the box that
    ends it belongs to the dialog."""

    def settled(self, extents, like=None, unlike=None):
        """A screenshot of extents once it looks like like (or no longer like unlike), or, with
        neither, once two in a row are the same."""
        last = [self.desktop.screenshot(extents)]

        def looks():
            before = last[0]
            shot = last[0] = self.desktop.screenshot(extents)
            if like is not None:
                return shot if difference(shot, like) < 0.02 else None
            if unlike is not None:
                return shot if difference(shot, unlike) > 0.5 else None
            return shot if shot == before else None
        return rig.wait_until("the screen to change as expected", looks, interval=0.1)

    def test_dialog_repaints_and_ignores_clicks_while_waiting(self):
        data = block(100_000)
        # A transfer that goes on, one byte at a time, until the owner is told to finish.
        owner = self.rig.owner(
            "--incr-above", "0", "--target", RTF[0], "--file", self.rig.write("rtf", data),
            "--trickle", "--target", HTML[0], "--file", self.rig.write("html", b"<b>html</b>"))
        program = self.start_dialog()
        extents = self.desktop.client_rect(program.window())
        away = (1200, 1000)  # no hover highlight
        self.desktop.move_pointer(*away)
        drawn = self.settled(extents)

        program.click_button(BUTTON[RTF])
        owner.wait_for(f"request {RTF[0]}")
        # A click meanwhile must not start a second export inside the first.
        program.click_button(BUTTON[HTML])
        self.desktop.move_pointer(*away)
        # Cover the dialog and uncover it: it must draw itself again while the transfer waits.
        cover = self.rig.start(["xmessage", "-geometry", "{2}x{3}+{0}+{1}".format(*extents),
                                "covering the dialog"], stderr=subprocess.DEVNULL)
        self.settled(extents, unlike=drawn)
        cover.terminate()
        cover.wait(timeout=30)
        self.settled(extents, like=drawn)

        owner.signal_answer()  # the rest at full speed
        box = program.wait_box(rig.BOX_TIMEOUT)
        self.assertSaved(box, RTF[1])
        dialog = [w for w in box.windows if w != box.window.id]
        self.assertEqual([box.transient_for], dialog)
        self.dismiss(program, box)
        self.assertFileBytes(self.path(RTF[1]), data)

        # The click that came during the transfer left nothing behind: the next box is the
        # next click's.
        self.assertAbsent(self.export(program, QZF), QZF[0])
        program.close()
        self.assertEqual(os.listdir(self.work), [RTF[1]])
        self.assertNotIn(f"request {HTML[0]}", owner.stop())


class GtkStandIn(ExportTest):
    """With no X connection of its own (Wayland without X11), GTK's clipboard does the transfer:
    the same targets, the same bytes."""

    def test_exports_through_gtk(self):
        rtf, html = block(3 * MiB), block(10_000)
        owner = self.rig.owner("--target", "text/html", "--file", self.rig.write("html", html),
                               "--target", RTF[0], "--file", self.rig.write("rtf", rtf))
        # Slower unwinding, but a leak inside the toolkit then shows the toolkit's frames, which
        # is what its suppressions match.
        program = self.start_dialog(
            env={"LD_PRELOAD": os.environ["NO_OWN_X11"]},
            asan=":verify_asan_link_order=0:fast_unwind_on_malloc=0")
        self.assertSaved(self.export(program, RTF), RTF[1])
        self.assertSaved(self.export(program, HTML), HTML[1])
        self.assertAbsent(self.export(program, QZF), QZF[0])
        self.assertFileBytes(self.path(RTF[1]), rtf)
        self.assertFileBytes(self.path(HTML[1]), html)
        owner.stop()

        self.rig.owner("--target", RTF[0], "--refuse")
        self.assertSaved(self.export(program, RTF), RTF[1])
        self.assertFileBytes(self.path(RTF[1]), b"")
        program.close()


class Start(unittest.TestCase):
    """Without a display the program says which one it could not open, and ends with 1."""

    def test_no_display(self):
        for display, named in ((None, "(DISPLAY is not set)"), (":9999", ":9999")):
            with self.subTest(display=display):
                env = rig.program_env({"ASAN_OPTIONS": "detect_leaks=0"})
                if display:
                    env["DISPLAY"] = display
                result = subprocess.run([rig.PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"{TITLE}: cannot open display {named}\n", result.stderr)


if __name__ == "__main__":
    rig.main()
