"""Buttons pressed through assistive technology (AT-SPI's own action, which runs inside the
accessibility bridge's dispatch): the box that follows can be read and closed through AT-SPI, a
key typed into it closes it, and presses while it shows start nothing."""

import rig
from rig.assistive import AssistiveSteps
from rig.exports import ExportTest


class Assistive(AssistiveSteps, ExportTest):
    """Buttons pressed through AT-SPI's own action, as a screen reader or automation presses
    them: the box that follows can be read and closed through AT-SPI, a key typed into it
    closes it, a press that comes while it shows starts nothing, and the dialog goes on."""

    OWNER_OPTION = "--target"

    def type_key(self, key):
        self.desktop.keys(key)

    def wait_box_keyboard(self, program, box):
        # Without a window manager the keyboard may stay with the dialog; the box's grab takes
        # its keys all the same, as the box's own would be.
        rig.wait_until("the program to have the keyboard focus",
                       lambda: self.desktop.focus_window() in map(str, box.windows))

    def test_box_of_a_pressed_button_is_read_and_closed_through_atspi(self):
        program, _ = self.read_and_close_boxes()
        program.close()

    def test_key_typed_into_the_box_of_a_pressed_button_closes_it(self):
        program, _ = self.close_boxes_with_keys()
        program.close()

    def test_presses_while_the_box_shows_start_nothing(self):
        self.press_while_boxes_show()


if __name__ == "__main__":
    rig.main()
