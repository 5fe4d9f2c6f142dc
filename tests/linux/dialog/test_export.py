"""The dialog's buttons with real clipboard owners and real files: each button writes its own
file byte for byte and says so; an absent format, a file that cannot be created and a write that
fails each show their box and leave everything else as it was; the boxes are modal; closing the
dialog ends the program with exit code 0."""

import errno
import os
import random
import shutil
import subprocess
import unittest

import rig

# Bytes no converter would leave alone: NULs, CR LF, bytes above 0x7F, trailing padding.
RTF = (b"{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\\f0 caf\\'e9 \xe9\xff\r\n\x00 end}"
       + b"\x00" * 13)
HTML = (b"Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000199\r\n"
        b"StartFragment:0000000141\r\nEndFragment:0000000163\r\n"
        b"<html><body>\r\n<!--StartFragment--><b>caf\xc3\xa9</b><!--EndFragment-->\r\n"
        b"</body></html>\x00\x00")
# Large enough for an incremental (INCR) transfer.
QZF = random.Random(7).randbytes(3 * 1024 * 1024 + 17)

DATA = {"Rich Text Format": RTF, "HTML Format": HTML, "Quzelle Format": QZF}


class Export(rig.Test):
    def setUp(self):
        super().setUp()
        self.program = self.start()
        self.program.window()
        self.work = self.program.cwd

    def path(self, name):
        return os.path.join(self.work, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_each_button_writes_its_own_file_byte_for_byte(self):
        for index, (format_name, file_name) in enumerate(rig.TARGETS):
            with self.subTest(format=format_name):
                self.rig.offer(format_name, DATA[format_name])
                self.program.click_button(index)
                box = self.program.wait_box()
                self.assertEqual(box.text, file_name + " is saved!")
                self.assertEqual(box.caption, "Error")
                self.assertEqual(box.icons, ["Information"])
                self.assertEqual(box.buttons, ["OK"])
                self.assertTrue(self.read(file_name) == DATA[format_name],
                                "%s differs from the clipboard's bytes" % file_name)
                box.press_ok()
                self.program.wait_no_box()
        # Each button wrote only its own file.
        self.assertEqual(sorted(os.listdir(self.work)), sorted(f for _, f in rig.TARGETS))

    def test_second_export_replaces_the_file(self):
        self.rig.offer("Rich Text Format", RTF)
        self.program.click_button(0)
        self.program.wait_box().press_ok()
        self.program.wait_no_box()
        self.rig.offer("Rich Text Format", b"{\\rtf1 short}")
        self.program.click_button(0)
        self.assertEqual(self.program.wait_box().text, "Clipboard.rtf is saved!")
        self.assertEqual(self.read("Clipboard.rtf"), b"{\\rtf1 short}")

    def test_absent_format_says_so_and_leaves_the_earlier_file(self):
        with open(self.path("Clipboard.qzf"), "wb") as f:
            f.write(b"earlier")
        self.rig.offer("UTF8_STRING", b"plain text only")
        self.program.click_button(2)
        box = self.program.wait_box()
        self.assertEqual(box.text, "Clipboard does not contain Quzelle Format")
        self.assertEqual(box.caption, "Error")
        self.assertEqual(box.icons, ["Error"])
        self.assertEqual(box.buttons, ["OK"])
        self.assertEqual(self.read("Clipboard.qzf"), b"earlier")
        self.assertEqual(os.listdir(self.work), ["Clipboard.qzf"])

    def test_failures_show_in_the_failure_display_and_the_dialog_goes_on(self):
        cases = [
            # A folder where the file should be: the file cannot be created.
            ("create", 0, lambda p: os.mkdir(p),
             'Cannot create file "%s". ' + os.strerror(errno.EISDIR) + "."),
            # The file leads to a full disk: the write fails.
            ("write", 1, lambda p: os.symlink("/dev/full", p), "Stream write error."),
        ]
        for what, index, fault, text in cases:
            with self.subTest(failure=what):
                format_name, file_name = rig.TARGETS[index]
                path = self.path(file_name)
                fault(path)
                self.rig.offer(format_name, DATA[format_name])
                self.program.click_button(index)
                box = self.program.wait_box()
                self.assertEqual(box.text, text.replace("%s", path))
                self.assertEqual(box.caption, "clipexport")
                self.assertEqual(box.icons, ["Error"])
                self.assertEqual(box.buttons, ["OK"])
                box.press_ok()
                self.program.wait_no_box()
                # Nothing else lost: with the fault gone, the same button saves.
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)
                self.program.click_button(index)
                self.assertEqual(self.program.wait_box().text, file_name + " is saved!")
                self.assertTrue(self.read(file_name) == DATA[format_name])
                self.program.wait_box().press_ok()
                self.program.wait_no_box()
                os.unlink(path)

    def test_box_is_modal_over_the_dialog(self):
        self.program.click_button(1)
        box = self.program.wait_box()
        self.assertEqual(box.text, "Clipboard does not contain HTML Format")
        self.assertTrue(box.modal)
        # A click on another button and the close button: neither reaches the dialog.
        self.program.click_button(0)
        self.desktop.request_close(self.program.window())
        rig.settle()
        self.program.check_running()
        box = self.program.wait_box()
        self.assertEqual(box.text, "Clipboard does not contain HTML Format")
        box.press_ok()
        self.program.wait_no_box()
        rig.settle()
        self.assertEqual(self.program.boxes(), [])
        self.program.check_running()
        # And afterwards the dialog takes clicks again.
        self.program.click_button(0)
        self.assertEqual(self.program.wait_box().text, "Clipboard does not contain Rich Text Format")

    def test_closing_the_dialog_ends_the_program_with_0(self):
        self.rig.offer("HTML Format", HTML)
        self.program.click_button(1)
        self.program.wait_box().press_ok()
        self.program.wait_no_box()
        self.desktop.request_close(self.program.window())
        self.program.assert_exit(0)
        self.assertEqual(self.desktop.toplevels(self.program.pid), [])
        self.assertEqual(self.read("Clipboard.html"), HTML)


if __name__ == "__main__":
    rig.main()
