"""The dialog as it shows, at three densities: where its window is and what it asks of a window
manager, where its buttons are, their captions, font, background and the program's icon.

The density is the monitor's scale times the font resolution. The tests make it so the way a
desktop does: 144 with the font resolution alone (Xft.dpi: 144 in the root window's
RESOURCE_MANAGER, as `xrdb` would put it), 192 with the scale alone (GDK_SCALE=2, as a desktop
that doubles every pixel). Every expectation is in the screen's physical pixels.
"""

import json
import os
import subprocess
import unittest

import rig

SOURCE = os.environ.get("CLIPEXPORT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..",
                                                               "..", ".."))


class Window:
    # Filled in by each density below.
    resources = None
    env = None
    scale = 1
    client = None
    buttons = None
    character_height = None

    @classmethod
    def setUpClass(cls):
        cls.rig = rig.Rig(cls.resources).__enter__()
        cls.addClassCleanup(cls.rig.__exit__, None, None, None)
        cls.desktop = cls.rig.desktop
        cls.program = cls.rig.program(env=cls.env)
        cls.window = cls.program.window()
        cls.program.dialog()

    def test_client_area_at_the_top_left_corner(self):
        self.assertEqual(self.desktop.client_rect(self.window), (0, 0) + self.client)

    def test_fixed_size_dialog_with_title_and_close_button_only(self):
        d, w = self.desktop, self.window
        self.assertIn("_NET_WM_WINDOW_TYPE_DIALOG", d.atoms(w, "_NET_WM_WINDOW_TYPE"))
        hints = w.get_wm_normal_hints()
        self.assertEqual((hints.min_width, hints.min_height), self.client)
        self.assertEqual((hints.max_width, hints.max_height), self.client)
        # Motif hints: flags, functions, decorations. Move and close (4 | 32); border and
        # title (2 | 8): no window-menu button, which is where window managers put the icon.
        motif = d.cardinals(w, "_MOTIF_WM_HINTS")
        self.assertEqual(motif[0] & 3, 3)
        self.assertEqual(motif[1], 4 | 32)
        self.assertEqual(motif[2], 2 | 8)
        self.assertIn("WM_DELETE_WINDOW",
                      [d.x.get_atom_name(a) for a in w.get_wm_protocols()])

    def test_buttons_in_tab_order_at_their_places_with_their_captions(self):
        buttons = self.program.buttons()
        self.assertEqual([b.name for b in buttons], rig.CAPTIONS)
        # AT-SPI gives GTK's logical pixels.
        rects = [tuple(v * self.scale for v in r) for r in self.program.button_rects()]
        self.assertEqual(rects, self.buttons)
        for b in buttons:
            states = b.getState()
            self.assertTrue(states.contains(rig.pyatspi.STATE_FOCUSABLE), b.name)
            self.assertTrue(states.contains(rig.pyatspi.STATE_SENSITIVE), b.name)

    def test_dialog_is_named_by_its_caption(self):
        dialog = self.program.dialog()
        self.assertEqual(dialog.getRole(), rig.pyatspi.ROLE_DIALOG)
        self.assertEqual(self.desktop.title(self.window), rig.CAPTION)
        self.assertFalse(dialog.getState().contains(rig.pyatspi.STATE_RESIZABLE))

    def test_caption_drawn_at_the_character_height(self):
        # The ink of "Paste HTML to File (Clipboard.html)", from the top of its parentheses to
        # their foot, spans the character height give or take the antialiasing (DejaVu Sans,
        # fontconfig's choice here); GTK's own "Sans 10" would be a fifth larger.
        x, y, w, h = self.buttons[1]
        rows = self.desktop.pixels(self.window, x + 3, y + 3, w - 6, h - 6)
        inked = [i for i, row in enumerate(rows) if any(sum(p) < 3 * 128 for p in row)]
        self.assertTrue(inked, "no caption drawn")
        ink = inked[-1] - inked[0] + 1
        height = self.character_height
        self.assertGreaterEqual(ink, round(0.8 * height), "caption too small: %d px" % ink)
        self.assertLessEqual(ink, height + 1, "caption too large: %d px" % ink)

    def test_background_is_the_themes_button_face(self):
        expected = json.loads(subprocess.run(
            ["/usr/bin/python3", "-c", THEME_COLOUR], env=self.desktop.env({"NO_AT_BRIDGE": "1"}),
            capture_output=True, text=True, check=True, timeout=rig.TIMEOUT).stdout)
        width, height = self.client
        # Below the buttons and near the right edge: nothing but background.
        for x, y in [(width // 2, height - 5), (width - 5, height // 2), (3, 3)]:
            pixel = self.desktop.pixels(self.window, x, y, 1, 1)[0][0]
            for got, want in zip(pixel, expected):
                self.assertLessEqual(abs(got - want), 1, "at %d, %d: %r" % (x, y, pixel))

    def test_the_programs_icon(self):
        icon = self.desktop.cardinals(self.window, "_NET_WM_ICON", rig.Xatom.CARDINAL)
        self.assertIsNotNone(icon, "no icon")
        expected = json.loads(subprocess.run(
            ["/usr/bin/python3", "-c", ICON_PIXELS, os.path.join(SOURCE, "res", "MAINICON.ico")],
            env=self.desktop.env({"NO_AT_BRIDGE": "1"}), capture_output=True, text=True,
            check=True, timeout=rig.TIMEOUT).stdout)
        self.assertEqual(icon[:2], [32, 32])
        self.assertEqual(icon[2:2 + 32 * 32], expected)


# GTK's colour for a window's background under the theme a program gets, as r, g, b.
THEME_COLOUR = """
import json, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window()
found, colour = window.get_style_context().lookup_color("theme_bg_color")
assert found
print(json.dumps([round(colour.red * 255), round(colour.green * 255), round(colour.blue * 255)]))
"""

# The icon file's pixels as _NET_WM_ICON holds them: ARGB, one number each.
ICON_PIXELS = """
import json, sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
icon = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]).add_alpha(False, 0, 0, 0)
data, stride = icon.get_pixels(), icon.get_rowstride()
pixels = []
for y in range(icon.get_height()):
    for x in range(icon.get_width()):
        r, g, b, a = data[y * stride + 4 * x:y * stride + 4 * x + 4]
        pixels.append(a << 24 | r << 16 | g << 8 | b)
print(json.dumps(pixels))
"""


class At96(Window, unittest.TestCase):
    client = (444, 226)
    buttons = [(23, 16, 396, 25), (23, 47, 396, 25), (23, 78, 396, 25)]
    character_height = 11


class At144(Window, unittest.TestCase):
    resources = "Xft.dpi:\t144\n"
    client = (666, 339)
    buttons = [(35, 24, 594, 38), (35, 71, 594, 38), (35, 117, 594, 38)]
    character_height = 17


class At192(Window, unittest.TestCase):
    env = {"GDK_SCALE": "2"}
    scale = 2
    client = (888, 452)
    buttons = [(46, 32, 792, 50), (46, 94, 792, 50), (46, 156, 792, 50)]
    character_height = 22


if __name__ == "__main__":
    rig.main()
