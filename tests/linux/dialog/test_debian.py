"""What a distribution checks before it takes the program: the menu entry and the AppStream
metadata pass their validators with nothing to report and name the program alike, the entry names
the class of the windows it starts (how a shell tells them its own), and the Debian package built
as the README builds it passes lintian without an error or a warning and holds the icon theme's
pictures, each of the size its folder names, and the scalable one."""

import os
import tempfile
import unittest
import xml.etree.ElementTree as ET

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

import rig  # noqa: E402
from rig import debian  # noqa: E402

RES = os.path.join(debian.SOURCE, "res")


def findings(output, kinds):
    """The lines of a validator's output that report one of kinds ("E", "W", ...)."""
    return [line for line in output.splitlines() if line[:2] in {k + ":" for k in kinds}]


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            entry.setdefault(key, value)
    return entry


class Metadata(unittest.TestCase):
    def test_menu_entry_and_metainfo_pass_their_validators(self):
        desktop = os.path.join(RES, debian.APP_ID + ".desktop")
        metainfo = os.path.join(RES, debian.APP_ID + ".metainfo.xml")
        result = debian.run(["desktop-file-validate", desktop], check=False)
        # It prints only what it finds.
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        result = debian.run(["appstreamcli", "validate", "--no-net", "--pedantic", "--no-color",
                             metainfo], check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(findings(result.stdout, "EW"), [], result.stdout)

    def test_menu_entry_icons_and_metainfo_name_the_program_alike(self):
        entry = desktop_entry(os.path.join(RES, debian.APP_ID + ".desktop"))
        self.assertEqual(entry["Icon"], debian.APP_ID)
        self.assertEqual(entry["Exec"], "clipexport")
        component = ET.parse(os.path.join(RES, debian.APP_ID + ".metainfo.xml")).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id"), debian.APP_ID)
        launchable = component.find("launchable")
        self.assertEqual((launchable.get("type"), launchable.text),
                         ("desktop-id", debian.APP_ID + ".desktop"))
        self.assertEqual(component.findtext("provides/binary"), "clipexport")
        # What a software centre lists: no screenshots, which could not be made reproducibly.
        for path in ["name", "summary", "description/p", "categories/category"]:
            self.assertTrue(component.findtext(path, "").strip(), path)
        self.assertEqual(component.find("content_rating").get("type"), "oars-1.1")
        self.assertIsNone(component.find("screenshots"))


class WindowClass(rig.Test):
    def test_the_dialogs_window_class_is_the_menu_entrys(self):
        entry = desktop_entry(os.path.join(RES, debian.APP_ID + ".desktop"))
        program = self.start()
        instance, _ = program.window().get_wm_class()
        self.assertEqual(instance, entry["StartupWMClass"])
        self.desktop.request_close(program.window())
        program.assert_exit(0)


class Package(unittest.TestCase):
    def test_passes_lintian_and_holds_every_icon_size(self):
        with tempfile.TemporaryDirectory(prefix="clipexport-deb-") as folder:
            deb = debian.build_package(folder)
            # Errors and warnings fail; pedantic and informational tags are shown, not counted.
            result = debian.run(["lintian", "--pedantic", "--display-info", deb], check=False)
            self.assertEqual(findings(result.stdout, "EW"), [], result.stdout + result.stderr)

            tree = os.path.join(folder, "tree")
            debian.run(["dpkg-deb", "--extract", deb, tree])
            for path in debian.FILES:
                self.assertTrue(os.path.isfile(tree + path), path)
            for size, path in zip(debian.ICON_SIZES, debian.ICONS):
                with self.subTest(size=size):
                    self.assertEqual(debian.png_size(tree + path), (size, size))
            # Nothing but these sizes and the scalable one in the icon theme.
            folders = sorted(os.listdir(tree + debian.HICOLOR))
            self.assertEqual(folders, sorted(["%dx%d" % (n, n) for n in debian.ICON_SIZES] +
                                             ["scalable"]))
            svg = ET.parse(tree + debian.SCALABLE).getroot()
            self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
            self.assertEqual(svg.get("viewBox"), "0 0 32 32")

            # Drawn anew from the source, the picture at 32 pixels is the exe's icon's.
            drawn = rgba(tree + debian.ICONS[debian.ICON_SIZES.index(32)])
            icon = rgba(os.path.join(RES, "MAINICON.ico"))
            self.assertEqual(len(drawn), len(icon))
            differing = [(x, y) for y, (a, b) in enumerate(zip(drawn, icon))
                         for x, (p, q) in enumerate(zip(a, b)) if p != q]
            self.assertEqual(differing[:10], [], "pixels (x, y) that differ from the exe's icon")


def rgba(path):
    """An image's pixels as rows of RGBA tuples, every fully transparent one as (0, 0, 0, 0)."""
    image = GdkPixbuf.Pixbuf.new_from_file(path).add_alpha(False, 0, 0, 0)
    data, stride = image.get_pixels(), image.get_rowstride()
    rows = []
    for y in range(image.get_height()):
        row = []
        for x in range(image.get_width()):
            pixel = tuple(data[y * stride + 4 * x:y * stride + 4 * x + 4])
            row.append(pixel if pixel[3] else (0, 0, 0, 0))
        rows.append(row)
    return rows


if __name__ == "__main__":
    rig.main()
