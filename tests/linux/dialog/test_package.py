"""The Debian package: built by CPack from a plain (unsanitized) build of its own, it holds the
program, its menu entry and its icon in the standard places, installs with apt, and the program
it installs starts from its menu entry's command, exports and ends with 0. The package is
removed again afterwards. Needs root (CI is); skipped otherwise."""

import os
import shutil
import subprocess
import unittest

import rig

SOURCE = os.environ.get("CLIPEXPORT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..",
                                                               "..", ".."))
BUILD_TIMEOUT = 600

FILES = [
    "/usr/bin/clipexport",
    "/usr/share/applications/clipexport.desktop",
    "/usr/share/icons/hicolor/32x32/apps/clipexport.png",
]


def run(args, **kwargs):
    kwargs.setdefault("timeout", BUILD_TIMEOUT)
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), result.returncode,
                                                        result.stdout, result.stderr))
    return result.stdout


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                            text=True, timeout=rig.TIMEOUT)
    return result.returncode == 0 and "installed" in result.stdout.split()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("apt-get"), "needs root and apt")
class Package(rig.Test):
    def build_package(self):
        build = os.path.join(self.folder, "build")
        run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DCLIPEXPORT_TESTS=OFF", "-DCLIPEXPORT_SANITIZE=OFF"])
        run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2)])
        run(["cpack", "-G", "DEB"], cwd=build)
        debs = [f for f in os.listdir(build) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        return os.path.join(build, debs[0])

    def test_package_installs_and_its_program_runs(self):
        if installed("clipexport"):
            self.skipTest("a clipexport package is installed already; leaving it alone")
        deb = self.build_package()

        contents = run(["dpkg-deb", "--contents", deb])
        for path in FILES:
            self.assertIn("." + path + "\n", contents)
        depends = run(["dpkg-deb", "--field", deb, "Depends"])
        self.assertIn("libgtk-3-0", depends)
        self.assertNotIn("asan", depends)

        self.addCleanup(subprocess.run, ["dpkg", "--purge", "clipexport"], capture_output=True,
                        timeout=BUILD_TIMEOUT)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run(["apt-get", "install", "-y", "--no-install-recommends", deb], env=env)
        self.assertTrue(installed("clipexport"))
        for path in FILES:
            self.assertTrue(os.path.isfile(path), path)
        self.assertTrue(os.access("/usr/bin/clipexport", os.X_OK))
        with open("/usr/share/icons/hicolor/32x32/apps/clipexport.png", "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")),
                         (32, 32))
        if shutil.which("desktop-file-validate"):
            run(["desktop-file-validate", "/usr/share/applications/clipexport.desktop"])

        # Started the way the menu starts it: the entry's command, found on the PATH.
        entry = {}
        with open("/usr/share/applications/clipexport.desktop") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                entry.setdefault(key, value)
        self.assertEqual(entry["Icon"], "clipexport")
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
        for path in FILES:
            self.assertFalse(os.path.exists(path), path)


if __name__ == "__main__":
    rig.main()
