"""Buttons pressed through assistive technology on a real compositor (AT-SPI's own action, which
runs inside the accessibility bridge's dispatch): the box that follows can be read and closed
through AT-SPI, a key typed into it from the seat's keyboard closes it, and presses while it
shows start nothing."""

import wlrig as rig

from rig.assistive import AssistiveSteps  # noqa: E402
from rig.exports import QZF  # noqa: E402
from wlexports import WaylandTest  # noqa: E402


class Assistive(AssistiveSteps, WaylandTest):
    OWNER_OPTION = "--type"

    def type_key(self, key):
        self.rig.keyboard.key(key)

    def wait_box_keyboard(self, program, box):
        rig.wait_until("the box to have the keyboard focus", lambda: any(
            w.get("focused") and w.get("name") == box.caption
            for w in program.compositor.windows(program.pid)))

    def wait_dialog_keyboard(self, program):
        program.wait_focused()

    def test_box_of_a_pressed_button_is_read_and_closed_through_atspi(self):
        program, owner = self.read_and_close_boxes(reread=True)
        owner.stop()
        self.assertNextExportWorks(program, QZF)
        program.close()

    def test_key_typed_into_the_box_of_a_pressed_button_closes_it(self):
        program, owner = self.close_boxes_with_keys()
        owner.stop()
        program.close()

    def test_presses_while_the_box_shows_start_nothing(self):
        self.press_while_boxes_show()


if __name__ == "__main__":
    rig.main()
