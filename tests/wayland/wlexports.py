"""What the Wayland tests of exports share: a test case with a rig of its own that starts the
dialog with the keyboard's focus on its first button, presses a target's button with keys, and
checks the box and the file it leaves."""

import os
import unittest

import wlrig as rig

from rig.exports import ASAN, BUTTON, EARLIER, QZF, ExportChecks, block  # noqa: E402

SILENT = "Cannot get clipboard data: the program holding the clipboard stopped answering."
QUIT = "Cannot get clipboard data: the program holding the clipboard quit during the transfer."
# The earlier export's time, which a file that was never opened for writing keeps.
EARLIER_NS = 1_000_000_000


class WaylandTest(ExportChecks, unittest.TestCase):
    """On Wayland, with keys from the seat's keyboard."""

    def setUp(self):
        if not rig.xrig.PROGRAM:
            self.fail("CLIPEXPORT names no program")
        self.rig = rig.Rig().__enter__()
        self.addCleanup(self.rig.__exit__, None, None, None)
        self.work = self.rig.folder("work")

    def start_dialog(self, folder=None):
        program = self.rig.program(folder or self.work, env={"ASAN_OPTIONS": ASAN})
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

    def earlier(self, target, folder=None):
        """The file of an earlier export of target, with its bytes and time."""
        path = os.path.join(folder or self.work, target[1])
        with open(path, "wb") as f:
            f.write(EARLIER)
        os.utime(path, ns=(EARLIER_NS, EARLIER_NS))
        return path

    def assertKept(self, path):
        """The earlier export's file, untouched: its bytes and its time, and no other name left
        beside it."""
        self.assertFileBytes(path, EARLIER)
        self.assertEqual(os.stat(path).st_mtime_ns, EARLIER_NS, f"{path} was written")
        self.assertEqual(os.listdir(os.path.dirname(path)), [os.path.basename(path)])

    def assertNextExportWorks(self, program, target=QZF):
        """A good owner after a fault: other clients read the clipboard, and the export saves
        it as ever."""
        data = block(4096)
        owner = self.rig.owner("--type", target[0], "--file", self.rig.write("next.bin", data))
        self.assertEqual(self.rig.paste(target[0]), data)
        self.assertSaved(self.export(program, target), target[1])
        self.assertFileBytes(self.path(target[1]), data)
        owner.stop()
