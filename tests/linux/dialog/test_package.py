"""The Debian package: built by CPack from a plain (unsanitized) build of its own, it holds the
program, its menu entry, its icons, its metadata and its manual page in the standard places,
installs with apt (the icon theme's cache learning of the icon, the manual found by man), and the
program it installs starts from its menu entry's command, exports and ends with 0. The package is
removed again afterwards, and with it all of that. Needs root (CI is); skipped otherwise."""

import os
import shutil
import subprocess
import unittest

import rig
from rig import debian
from rig.debian import run


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                            text=True, timeout=rig.TIMEOUT)
    return result.returncode == 0 and "installed" in result.stdout.split()


def icon_cache_names():
    """The icon theme's cache, which names every icon it holds."""
    with open(os.path.join(debian.HICOLOR, "icon-theme.cache"), "rb") as f:
        return f.read()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("apt-get"), "needs root and apt")
class Package(rig.Test):
    def test_package_installs_and_its_program_runs(self):
        if installed("clipexport"):
            self.skipTest("a clipexport package is installed already; leaving it alone")
        deb = debian.build_package(self.folder)

        contents = run(["dpkg-deb", "--contents", deb]).stdout
        for path in debian.FILES:
            self.assertIn("." + path + "\n", contents)
        depends = run(["dpkg-deb", "--field", deb, "Depends"]).stdout
        self.assertIn("libgtk-3-0", depends)
        self.assertNotIn("asan", depends)

        self.addCleanup(subprocess.run, ["dpkg", "--purge", "clipexport"], capture_output=True,
                        timeout=debian.BUILD_TIMEOUT)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run(["apt-get", "install", "-y", "--no-install-recommends", deb], env=env)
        self.assertTrue(installed("clipexport"))
        for path in debian.FILES:
            self.assertTrue(os.path.isfile(path), path)
        self.assertTrue(os.access("/usr/bin/clipexport", os.X_OK))
        for size, path in zip(debian.ICON_SIZES, debian.ICONS):
            self.assertEqual(debian.png_size(path), (size, size), path)
        # The icon theme's trigger told its cache of the new icon.
        name = debian.APP_ID.encode() + b"\0"
        self.assertIn(name, icon_cache_names())
        self.assertEqual(run(["man", "-w", "clipexport"]).stdout, debian.MANUAL + "\n")
        run(["desktop-file-validate", debian.DESKTOP])
        run(["appstreamcli", "validate", "--no-net", debian.METAINFO])

        # Started the way the menu starts it: the entry's command, found on the PATH.
        entry = {}
        with open(debian.DESKTOP) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                entry.setdefault(key, value)
        self.assertEqual(entry["Icon"], debian.APP_ID)
        command = shutil.which(entry["Exec"].split()[0], path="/usr/bin:/bin")
        self.assertEqual(command, "/usr/bin/clipexport")

        program = self.start(exe=command)
        program.window()
        self.assertEqual([b.name for b in program.buttons()], rig.CAPTIONS)
        self.rig.offer("HTML Format", b"Version:0.9\r\n<b>packaged</b>\x00")
        program.click_button(1)
        box = program.wait_box()
        self.assertEqual(box.text, "Clipboard.html is saved!")
        box.press_ok()
        program.wait_no_box()
        with open(os.path.join(program.cwd, "Clipboard.html"), "rb") as f:
            self.assertEqual(f.read(), b"Version:0.9\r\n<b>packaged</b>\x00")
        self.desktop.request_close(program.window())
        program.assert_exit(0)

        run(["dpkg", "--purge", "clipexport"])
        self.assertFalse(installed("clipexport"))
        for path in debian.FILES:
            self.assertFalse(os.path.exists(path), path)
        self.assertNotIn(name, icon_cache_names())
        self.assertEqual(run(["man", "-w", "clipexport"], check=False).returncode, 16)


if __name__ == "__main__":
    rig.main()
