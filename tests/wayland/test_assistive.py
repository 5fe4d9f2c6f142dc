"""Buttons pressed through assistive technology on a real compositor (AT-SPI's own action, which
runs inside the accessibility bridge's dispatch): the box that follows can be read and closed
through AT-SPI, a key typed into it from the seat's keyboard closes it, and presses while it
shows start nothing."""

import os

import wlrig as rig

from wlexports import BUTTON, HTML, QZF, RTF, WaylandTest, block  # noqa: E402


class Assistive(WaylandTest):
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

    def dismiss(self, program, box):
        box.press_ok()
        program.wait_no_box()

    def test_box_of_a_pressed_button_is_read_and_closed_through_atspi(self):
        rtf = block(100_000)
        owner = self.rig.owner("--type", RTF[0], "--file", self.rig.write("rtf", rtf))
        program = self.start_dialog()
        for step in range(2):
            with self.subTest(step=step):
                box = self.act(program, RTF)
                self.assertSaved(box, RTF[1])
                # Still answering while the box shows: read again, the same box.
                self.assertEqual(repr(program.wait_box()), repr(box))
                self.dismiss(program, box)
                self.assertFileBytes(self.path(RTF[1]), rtf)
        self.assertAbsent(self.export(program, HTML), HTML[0])
        owner.stop()
        self.assertNextExportWorks(program, QZF)
        program.close()

    def test_key_typed_into_the_box_of_a_pressed_button_closes_it(self):
        owner = self.rig.owner("--type", RTF[0], "--file", self.rig.write("rtf", b"{\\rtf1 x}"))
        program = self.start_dialog()
        for key in ("Return", "space", "Escape"):
            with self.subTest(key=key):
                box = self.act(program, RTF)
                self.assertSaved(box, RTF[1])
                rig.wait_until("the box to have the keyboard focus", lambda: any(
                    w.get("focused") and w.get("name") == box.caption
                    for w in program.compositor.windows(program.pid)))
                self.rig.keyboard.key(key)
                program.wait_no_box()
                program.wait_focused()
        # The program still answers, and the next press works.
        self.assertAbsent(self.export(program, QZF), QZF[0])
        self.assertFileBytes(self.path(RTF[1]), b"{\\rtf1 x}")
        owner.stop()
        program.close()

    def test_presses_while_the_box_shows_start_nothing(self):
        rtf, html = block(10_000), block(5000)
        owner = self.rig.owner("--type", RTF[0], "--file", self.rig.write("rtf", rtf),
                               "--type", HTML[0], "--file", self.rig.write("html", html))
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
                # Each button pressed through AT-SPI: the box stays the one it was.
                for target in (HTML, QZF, RTF):
                    program.buttons()[BUTTON[target]].queryAction().doAction(0)
                rig.xrig.settle()
                self.assertEqual(repr(program.wait_box()), repr(box))
                self.dismiss(program, box)
                rig.xrig.settle()
                self.assertEqual(program.boxes(), [], "a press during the box ran after it")
                self.assertFalse(os.path.exists(self.path(HTML[1])))
                if box_kind == "failure":
                    os.rmdir(self.path(RTF[1]))
        self.assertSaved(self.export(program, HTML), HTML[1])
        self.assertFileBytes(self.path(HTML[1]), html)
        program.close()
        said = owner.stop()
        self.assertEqual(said.count(f"request {HTML[0]}"), 1, said)


if __name__ == "__main__":
    rig.main()
