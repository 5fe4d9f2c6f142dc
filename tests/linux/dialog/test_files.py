"""Files the program cannot create or write, through the real dialog: a folder it may not write,
a directory where the file goes, a full disk. The failure box under the application title,
nothing left in the file's place, and the next export of the same process works."""

import os

import rig
from rig.exports import RTF, ExportTest, block


class CreateFailures(ExportTest):
    """The file cannot be created or written: the failure box under the application title,
    nothing left in the file's place, other clients keep the clipboard, and once the fault is
    gone the next export of the same process works."""

    def test_file_faults(self):
        data = block(64 * 1024)
        self.rig.xclip(RTF[0], self.rig.write("rtf", data))
        path = self.path(RTF[1])

        def locked():
            os.chmod(self.work, 0o555)
            return lambda: os.chmod(self.work, 0o755)

        def in_the_way():
            os.mkdir(path)
            return lambda: os.rmdir(path)

        def full():
            os.symlink("/dev/full", path)
            return lambda: os.unlink(path)

        cases = [
            ("folder not writable", locked,
             f'Cannot create file "{path}". Permission denied.',
             lambda: self.assertEqual(os.listdir(self.work), [])),
            ("a directory where the file goes", in_the_way,
             f'Cannot create file "{path}". Is a directory.',
             lambda: self.assertTrue(os.path.isdir(path) and not os.listdir(path))),
            ("disk full", full, "Stream write error.",
             lambda: self.assertEqual(os.readlink(path), "/dev/full")),
        ]
        # Even as root, the program is held to the folder's mode.
        program = self.start_dialog(bound_by_modes=True)
        for what, fault, text, left_as_it_was in cases:
            with self.subTest(what):
                undo = fault()
                try:
                    box = self.press(program, RTF)
                    self.assertFailure(box, text)
                    # The clipboard is not held while the failure shows.
                    self.assertEqual(self.rig.paste(RTF[0]), data)
                    self.dismiss(program, box)
                    left_as_it_was()
                finally:
                    undo()
                self.assertSaved(self.export(program, RTF), RTF[1])
                self.assertFileBytes(path, data)
                os.unlink(path)
        program.close()


if __name__ == "__main__":
    rig.main()
