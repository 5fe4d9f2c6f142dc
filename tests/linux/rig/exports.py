"""What the tests of exports share: blocks of random bytes and their files, and a test case that
starts the dialog in a folder of its own, presses a target's button and checks the box and the
file it leaves."""

import os

from . import BOX_TIMEOUT, TARGETS, Test

MiB = 1 << 20

RTF, HTML, QZF = TARGETS
BUTTON = {target: index for index, target in enumerate(TARGETS)}

TITLE = "clipexport"  # the application title, from the executable's name
# What a file holds before the export that must keep it.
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


class ExportChecks:
    """The steps and checks of an export test on either display system, mixed into a test case
    whose self.work is the program's folder, whose press(program, target) presses target's
    button and returns the box it brings, and whose boxes have text, type, buttons and
    press_ok(). Each rig's test case adds what it can read of a box beyond these."""

    def path(self, name):
        return os.path.join(self.work, name)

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
        self.assertEqual(box.type, "Information", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertAbsent(self, box, clipboard_format):
        self.assertEqual(box.text, f"Clipboard does not contain {clipboard_format}", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertFailure(self, box, text):
        self.assertEqual(box.text, text, box)
        self.assertEqual(box.type, "Error", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertFileBytes(self, path, expected):
        """The file at path holds exactly expected (bytes, or a file's path)."""
        self.assertTrue(os.path.exists(path), f"{path} missing")
        size = len(expected) if isinstance(expected, bytes) else os.path.getsize(expected)
        self.assertTrue(same_bytes(path, expected),
                        f"{path}: {os.path.getsize(path)} bytes, expected {size} exactly")


class ExportTest(ExportChecks, Test):
    """On X11, with clicks; its boxes' captions and icons are checked too."""

    def setUp(self):
        super().setUp()
        self.work = self.rig.folder("work")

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
        return program.wait_box(BOX_TIMEOUT)

    def assertSaved(self, box, file_name):
        super().assertSaved(box, file_name)
        self.assertEqual(box.caption, "Error", box)  # the system's default caption
        self.assertEqual(box.icon, "dialog-information", box)

    def assertAbsent(self, box, clipboard_format):
        super().assertAbsent(box, clipboard_format)
        self.assertEqual(box.caption, "Error", box)
        self.assertEqual(box.icon, "dialog-error", box)

    def assertFailure(self, box, text):
        super().assertFailure(box, text)
        self.assertEqual(box.caption, TITLE, box)
        self.assertEqual(box.icon, "dialog-error", box)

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
