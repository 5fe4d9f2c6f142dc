"""The dialog's keyboard, as on Windows: the first button has the focus when the dialog is
shown; Tab, Shift+Tab and the arrows go round the buttons in tab order; Enter and Space press
the focused button; Escape does nothing. Keys are real key presses (XTEST) to the window that
has the keyboard, which the dialog takes when it is shown."""

import unittest

import rig

RTF, HTML, QZF = rig.CAPTIONS


class Keys(rig.Test):
    def start_dialog(self):
        program = self.start()
        window = program.window()
        rig.wait_until("the dialog to have the keyboard",
                       lambda: self.desktop.focus_window() == str(window.id))
        return program

    def test_first_button_has_the_focus_when_shown(self):
        program = self.start_dialog()
        program.wait_focus(RTF)
        self.assertTrue(program.dialog().getState().contains(rig.pyatspi.STATE_ACTIVE))

    def test_keys_go_round_the_buttons_in_tab_order(self):
        cases = [
            ("Tab", [HTML, QZF, RTF, HTML]),
            ("shift+Tab", [QZF, HTML, RTF, QZF]),
            ("Down", [HTML, QZF, RTF]),
            ("Right", [HTML, QZF, RTF]),
            ("Up", [QZF, HTML, RTF]),
            ("Left", [QZF, HTML, RTF]),
            ("KP_Down", [HTML]),
            ("KP_Up", [QZF]),
        ]
        program = self.start_dialog()
        for key, sequence in cases:
            with self.subTest(key=key):
                # Back to the first button by the mouse-free way: it is where each case starts.
                program.buttons()[0].queryComponent().grabFocus()
                program.wait_focus(RTF)
                for expected in sequence:
                    self.desktop.keys(key)
                    program.wait_focus(expected)
        self.assertEqual(program.boxes(), [])

    def test_escape_does_nothing(self):
        program = self.start_dialog()
        program.wait_focus(RTF)
        self.desktop.keys("Escape")
        # The key after it shows that Escape has been handled, and how: the dialog is still
        # there, with the keyboard, and showed nothing.
        self.desktop.keys("Tab")
        program.wait_focus(HTML)
        program.check_running()
        self.assertEqual(program.boxes(), [])
        self.assertEqual(self.desktop.focus_window(), str(program.window().id))

    def test_enter_and_space_press_the_focused_button(self):
        # Nothing on the clipboard: each press shows that button's own "does not contain".
        cases = [
            ([], "Return", "Rich Text Format"),
            (["Tab"], "Return", "HTML Format"),
            (["Tab", "Tab"], "space", "Quzelle Format"),
            (["Up", "Up"], "KP_Enter", "HTML Format"),
        ]
        program = self.start_dialog()
        for moves, press, format_name in cases:
            with self.subTest(press=press, format=format_name):
                program.buttons()[0].queryComponent().grabFocus()
                program.wait_focus(RTF)
                if moves:
                    self.desktop.keys(*moves)
                self.desktop.keys(press)
                box = program.wait_box()
                self.assertEqual(box.text, "Clipboard does not contain " + format_name)
                box.press_ok()
                program.wait_no_box()
        self.assertEqual(rig.os.listdir(program.cwd), [])


if __name__ == "__main__":
    rig.main()
