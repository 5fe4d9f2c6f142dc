"""What the assistive tests of X11 and Wayland share: buttons pressed through AT-SPI's own action
(which runs inside the accessibility bridge's dispatch), the boxes that follow read and closed
through AT-SPI or by a key typed into them, and presses while a box shows. The test methods stay
in each side's file, which CTest lists them from; each calls one of these steps."""

import os

from . import BOX_TIMEOUT, pyatspi, settle
from .exports import BUTTON, HTML, QZF, RTF, block


class AssistiveSteps:
    """Mixed into an export test case (ExportChecks) whose rig's owner(*args) starts our owner
    with a fault-free offer. Each side says how the owner is told a format (OWNER_OPTION), how a
    key is typed (type_key) and how the keyboard's focus is seen (wait_box_keyboard,
    wait_dialog_keyboard)."""

    OWNER_OPTION = None

    def setUp(self):
        super().setUp()
        # A program that answers no call makes each one wait this long, not libatspi's 25 s;
        # the waits around them ask again until their own bound.
        pyatspi.setTimeout(5000, -1)
        self.addCleanup(pyatspi.setTimeout, 10000, 30000)

    def type_key(self, key):
        raise NotImplementedError

    def wait_box_keyboard(self, program, box):
        """Waits until the keys typed go to the box."""
        raise NotImplementedError

    def wait_dialog_keyboard(self, program):
        """Waits until the dialog has the keyboard back, where the rig can tell."""

    def serve(self, *offers):
        """Our owner, serving each (target, data) of offers under the target's format."""
        args = []
        for target, data in offers:
            args += [self.OWNER_OPTION, target[0], "--file",
                     self.rig.write("offer-" + target[1], data)]
        return self.rig.owner(*args)

    def act(self, program, target):
        """Presses target's button with its AT-SPI action; returns the box it brings."""
        program.buttons()[BUTTON[target]].queryAction().doAction(0)
        return program.wait_box(BOX_TIMEOUT)

    def read_and_close_boxes(self, reread=False):
        """Twice a box of a press read and closed through AT-SPI, its file exact, then the next
        press's box; reread: each box read twice, the same. Returns the program and owner."""
        rtf = block(100_000)
        owner = self.serve((RTF, rtf))
        program = self.start_dialog()
        for step in range(2):
            with self.subTest(step=step):
                box = self.act(program, RTF)
                self.assertSaved(box, RTF[1])
                if reread:
                    # Still answering while the box shows: read again, the same box.
                    self.assertEqual(repr(program.wait_box()), repr(box))
                self.dismiss(program, box)
                self.assertFileBytes(self.path(RTF[1]), rtf)
        self.assertAbsent(self.export(program, HTML), HTML[0])
        return program, owner

    def close_boxes_with_keys(self):
        """Each key that closes a box, typed into the box of a press; the program answers on.
        Returns the program and owner."""
        owner = self.serve((RTF, b"{\\rtf1 x}"))
        program = self.start_dialog()
        for key in ("Return", "space", "Escape"):
            with self.subTest(key=key):
                box = self.act(program, RTF)
                self.assertSaved(box, RTF[1])
                self.wait_box_keyboard(program, box)
                self.type_key(key)
                program.wait_no_box()
                self.wait_dialog_keyboard(program)
        # The program still answers, and the next press works.
        self.assertAbsent(self.export(program, QZF), QZF[0])
        self.assertFileBytes(self.path(RTF[1]), b"{\\rtf1 x}")
        return program, owner

    def press_while_boxes_show(self):
        """Every button pressed while a box of success and of failure shows: nothing starts,
        during the box or after it, and the next export asks the owner once."""
        rtf, html = block(10_000), block(5000)
        owner = self.serve((RTF, rtf), (HTML, html))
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
                # Each button pressed through AT-SPI: the box stays the one it was. (On X11
                # real clicks are kept from the dialog by the box's grab: dialog/test_export.py.)
                for target in (HTML, QZF, RTF):
                    program.buttons()[BUTTON[target]].queryAction().doAction(0)
                settle()
                self.assertEqual(repr(program.wait_box()), repr(box))
                self.dismiss(program, box)
                settle()
                self.assertEqual(program.boxes(), [], "a press during the box ran after it")
                self.assertFalse(os.path.exists(self.path(HTML[1])))
                if box_kind == "failure":
                    os.rmdir(self.path(RTF[1]))
        self.assertSaved(self.export(program, HTML), HTML[1])
        self.assertFileBytes(self.path(HTML[1]), html)
        program.close()
        said = owner.stop()
        self.assertEqual(said.count(f"request {HTML[0]}"), 1, said)
