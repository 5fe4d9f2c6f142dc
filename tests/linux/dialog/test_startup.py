"""Start-up of the real program: without a display it says so and ends with 1; the failure
display's caption is the title made from the executable's name, wherever the executable lies and
whatever folder it runs in (the layout is inside it); a layout naming what the framework does not
know is rejected by name."""

import errno
import os
import shutil
import subprocess
import unittest

import rig


class WithoutDisplay(unittest.TestCase):
    def test_says_so_on_standard_error_and_ends_with_1(self):
        cases = [
            ("no DISPLAY", None),
            # A host name that cannot exist: nothing leaves the machine.
            ("a display nobody serves", "clipexport-test.invalid:0"),
        ]
        for what, display in cases:
            with self.subTest(what):
                env = rig.program_env()
                env.pop("DISPLAY", None)
                if display:
                    env["DISPLAY"] = display
                result = subprocess.run([rig.PROGRAM], env=env, capture_output=True, text=True,
                                        stdin=subprocess.DEVNULL, timeout=rig.TIMEOUT)
                self.assertEqual(result.returncode, 1, result.stderr)
                # The program's own name, then the display it could not open.
                named = display or "(DISPLAY is not set)"
                self.assertIn(f"{os.path.basename(rig.PROGRAM)}: cannot open display {named}\n",
                              result.stderr)
                self.assertEqual(result.stdout, "")


class Title(rig.Test):
    def test_failure_caption_is_the_title_from_the_executables_name(self):
        cases = [
            ("clipexport", "clipexport"),
            ("ClipExport", "Clipexport"),
            ("CLIPEXPORT.bin", "Clipexport"),
            ("x.ClipExport", "x"),
        ]
        programs = os.path.join(self.folder, "programs")
        os.mkdir(programs)
        for name, title in cases:
            with self.subTest(name):
                exe = os.path.join(programs, name)
                shutil.copy2(rig.PROGRAM, exe)
                # A folder where the file should be: a failure for the failure display.
                work = os.path.join(self.folder, "work-" + name)
                os.makedirs(os.path.join(work, "Clipboard.rtf"))
                self.rig.offer("Rich Text Format", b"{\\rtf1 x}")
                program = self.start(exe=exe, cwd=work)
                program.window()
                program.click_button(0)
                box = program.wait_box()
                self.assertEqual(box.caption, title)
                self.assertEqual(box.text, 'Cannot create file "%s". %s.' % (
                    os.path.join(work, "Clipboard.rtf"), os.strerror(errno.EISDIR)))
                self.assertEqual(box.icons, ["Error"])
                box.press_ok()
                program.wait_no_box()
                self.desktop.request_close(program.window())
                program.assert_exit(0)
                os.unlink(exe)


def bad_layout_programs():
    found = {}
    for entry in filter(None, os.environ.get("CLIPEXPORT_BAD_LAYOUTS", "").split(",")):
        kind, path = entry.split("=", 1)
        found[kind] = path
    return found


class Layout(rig.Test):
    def test_unknown_names_are_rejected_by_name(self):
        # Each program carries the dialog's layout with one name changed.
        cases = {
            "class": "Class TCheckBox not found.",
            "field": "Field TForm1.Button4 does not exist.",
            "property": "Error reading Button3.TabOrdr: Property TabOrdr does not exist.",
            "handler": "Error reading Button3.OnClick: Method Button3Clik does not exist.",
        }
        programs = bad_layout_programs()
        self.assertEqual(sorted(programs), sorted(cases))
        for kind, text in cases.items():
            with self.subTest(kind):
                program = self.start(exe=programs[kind])
                box = program.wait_box()
                self.assertEqual(box.text, text)
                self.assertEqual(box.caption, "clipexport-bad-" + kind)
                self.assertEqual(box.icons, ["Error"])
                # No dialog behind it, and the program ends once it is read.
                self.assertEqual([self.desktop.title(w) for w in self.desktop.toplevels(program.pid)],
                                 [box.caption])
                box.press_ok()
                program.assert_exit(0)


if __name__ == "__main__":
    rig.main()
