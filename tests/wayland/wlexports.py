"""What the Wayland tests of exports share: a test case with a rig of its own that starts the
dialog with the keyboard's focus on its first button, presses a target's button with keys, and
checks the box and the file it leaves."""

import os
import unittest

import wlrig as rig

from rig.exports import EARLIER, block, same_bytes  # noqa: E402

MiB = 1 << 20

RTF, HTML, QZF = rig.TARGETS
BUTTON = {target: index for index, target in enumerate(rig.TARGETS)}
SILENT = "Cannot get clipboard data: the program holding the clipboard stopped answering."
QUIT = "Cannot get clipboard data: the program holding the clipboard quit during the transfer."
ASAN = "quarantine_size_mb=16"
# The earlier export's time, which a file that was never opened for writing keeps.
EARLIER_NS = 1_000_000_000


class WaylandTest(unittest.TestCase):
    def setUp(self):
        if not rig.xrig.PROGRAM:
            self.fail("CLIPEXPORT names no program")
        self.rig = rig.Rig().__enter__()
        self.addCleanup(self.rig.__exit__, None, None, None)
        self.work = self.rig.folder("work")

    def path(self, name):
        return os.path.join(self.work, name)

    def start_dialog(self):
        program = self.rig.program(self.work, env={"ASAN_OPTIONS": ASAN})
        program.window()
        program.buttons()
        program.wait_focused()
        program.wait_focus(rig.CAPTIONS[0])
        return program

    def focus(self, program, target):
        """Moves the focus to target's button with Tab."""
        caption = rig.CAPTIONS[BUTTON[target]]
        for _ in range(len(rig.CAPTIONS)):
            if program.focused_caption() == caption:
                break
            self.rig.keyboard.key("Tab")
            rig.xrig.settle()
        program.wait_focus(caption)
        return caption

    def press(self, program, target):
        """Presses target's button with Space; returns the box it brings, still showing."""
        self.focus(program, target)
        self.rig.keyboard.key("space")
        return program.wait_box(rig.BOX_TIMEOUT)

    def export(self, program, target):
        box = self.press(program, target)
        box.press_ok()
        program.wait_no_box()
        return box

    def earlier(self, target):
        """The file of an earlier export of target, with its bytes and time."""
        path = self.rig.write(os.path.join("work", target[1]), EARLIER)
        os.utime(path, ns=(EARLIER_NS, EARLIER_NS))
        return path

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
        self.assertTrue(os.path.exists(path), f"{path} missing")
        size = len(expected) if isinstance(expected, bytes) else os.path.getsize(expected)
        self.assertTrue(same_bytes(path, expected),
                        f"{path}: {os.path.getsize(path)} bytes, expected {size} exactly")

    def assertKept(self, path):
        """The earlier export's file, untouched: its bytes and its time."""
        self.assertFileBytes(path, EARLIER)
        self.assertEqual(os.stat(path).st_mtime_ns, EARLIER_NS, f"{path} was written")

    def assertNextExportWorks(self, program, target=QZF):
        """A good owner after a fault: other clients read the clipboard, and the export saves
        it as ever."""
        data = block(4096)
        owner = self.rig.owner("--type", target[0], "--file", self.rig.write("next.bin", data))
        self.assertEqual(self.rig.paste(target[0]), data)
        self.assertSaved(self.export(program, target), target[1])
        self.assertFileBytes(self.path(target[1]), data)
        owner.stop()
