"""The README's run command as a new user types it: `bash scripts/run`, from a folder of the user's
own, on a display of its own. It sets up and builds the optimised program, whose dialog maps, in
the folder it was started from (where the files land); closed as a window manager closes it, it
ends with 0. The test command runs this before the tests that use that build."""

import os
import unittest

import rig

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM = os.path.join(ROOT, "build", "linux", "clipexport")
# Setting up and building on a fresh two-core machine come first.
BUILD_TIMEOUT = 3600.0
rig.PROGRAM = PROGRAM


class RunCommand(rig.Test):
    def test_builds_and_starts_the_program_where_it_is_run(self):
        caller = self.rig.folder("a folder of the user's")
        program = self.rig.program(caller, exe="bash", args=[os.path.join(ROOT, "scripts", "run")])
        # scripts/run ends in exec: the process becomes the program, with the same id.
        window = rig.wait_until("the dialog of `bash scripts/run`",
                                lambda: self._window(program), timeout=BUILD_TIMEOUT)
        self.assertEqual(os.readlink("/proc/%d/exe" % program.pid), PROGRAM)
        self.assertEqual(os.readlink("/proc/%d/cwd" % program.pid), caller)
        self.assertEqual(self.desktop.title(window), rig.CAPTION)
        self.desktop.request_close(window)
        program.assert_exit(0)

    def _window(self, program):
        if program.process.poll() is not None:
            raise rig.Failure("`bash scripts/run` ended with %d:\n%s"
                              % (program.process.returncode, program.text_output()[-4000:]))
        for window in self.desktop.toplevels(program.pid):
            if self.desktop.title(window) == rig.CAPTION:
                return window
        return None


if __name__ == "__main__":
    rig.main()
