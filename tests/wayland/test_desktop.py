"""The menu entry names the class of the windows it starts: on Wayland a shell matches a window's
app_id with the entry's StartupWMClass, the entry's own name being the program's reverse-DNS id."""

import os
import unittest

import wlrig as rig

from rig import debian  # noqa: E402
from rig.exports import ASAN  # noqa: E402


class WindowClass(unittest.TestCase):
    def setUp(self):
        if not rig.xrig.PROGRAM:
            self.fail("CLIPEXPORT names no program")
        self.rig = rig.Rig().__enter__()
        self.addCleanup(self.rig.__exit__, None, None, None)

    def test_the_dialogs_app_id_is_the_menu_entrys_window_class(self):
        entry = {}
        with open(os.path.join(debian.SOURCE, "res", debian.APP_ID + ".desktop")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                entry.setdefault(key, value)
        program = self.rig.program(self.rig.folder("work"), env={"ASAN_OPTIONS": ASAN})
        self.assertEqual(program.window().get("app_id"), entry["StartupWMClass"])
        program.close()


if __name__ == "__main__":
    rig.main()
