"""The export on the desktops' own compositors, GNOME's mutter and KDE's KWin, headless with
Xwayland: each build of the program (GDK on Wayland with and without DISPLAY, GDK on X11), with
Wayland and X11 owners, one compositor and one program for all the cases of a class.

Buttons are pressed and boxes read and closed through AT-SPI."""

import os
import unittest

import deskrig as rig

from rig.exports import (ASAN, BUTTON, EARLIER, HTML, MiB, QZF, RTF,  # noqa: E402
                         ExportChecks, block, write_block)
from rig.assistive import AssistiveSteps  # noqa: E402
from wlexports import QUIT, SILENT  # noqa: E402

EARLIER_NS = 1_000_000_000


class _Desktop(AssistiveSteps, ExportChecks, unittest.TestCase):
    """The cases, on COMPOSITOR with the program in BUILD (deskrig.BUILDS)."""

    COMPOSITOR = None
    BUILD = None
    # One CTest test, one compositor and one program for all of a class's cases.
    RUN_AS_ONE = True
    # Why a Wayland owner's cases can't be trusted here, if they can't.
    WAYLAND_OWNERS_UNRELIABLE = None

    @classmethod
    def setUpClass(cls):
        if cls.BUILD is None:
            raise unittest.SkipTest("a base of the cases, for no build")
        if not rig.xrig.PROGRAM:
            raise unittest.SkipTest("CLIPEXPORT names no program")
        cls.rig = rig.Rig(cls.COMPOSITOR).__enter__()
        cls.addClassCleanup(cls.rig.__exit__, None, None, None)
        cls.work = cls.rig.folder("work")
        cls.dialog = cls.rig.program(cls.work, env=dict(rig.BUILDS[cls.BUILD],
                                                        ASAN_OPTIONS=ASAN))
        cls.dialog.dialog()
        cls.dialog.buttons()
        cls.dialog.wait_focus(rig.CAPTIONS[0])

    def setUp(self):
        super().setUp()
        for name in os.listdir(self.work):
            os.unlink(self.path(name))
        self.addCleanup(self.close_boxes)

    def close_boxes(self):
        """Closes what a failed case left showing, so that the next case starts afresh."""
        for accessible in self.dialog.boxes():
            rig.Box(self.dialog, accessible).press_ok()
        self.dialog.wait_no_box()

    def start_dialog(self):
        return self.dialog

    def serve(self, offer):
        """The assistive steps' owner: clipowner, with the compositor's way in."""
        target, data = offer
        return self.x11_owner(target[0], self.rig.write("offer-" + target[1], data))

    def press(self, program, target):
        """Presses target's button through AT-SPI; returns the box it brings, still showing."""
        self.button(program, target).queryAction().doAction(0)
        return program.wait_box(rig.BOX_TIMEOUT)

    def button(self, program, target):
        # By caption: on Wayland GTK's own title bar has push buttons too.
        caption = rig.CAPTIONS[BUTTON[target]]
        return next(b for b in program.buttons() if b.name == caption)

    def act(self, program, target):
        return self.press(program, target)

    # Owners ----------------------------------------------------------------------------------

    def wayland_owner(self, mime, path, fault=None):
        """A Wayland client owning the clipboard with path's bytes under mime; fault: it takes
        the request and sends nothing ("start"), a part and then nothing more ("part"), or a
        part and then dies ("die"). None where the compositor has no such owner."""
        raise NotImplementedError

    def x11_owner(self, name, path, fault=None, *options):
        faults = {None: [], "start": ["--stall"], "part": ["--stall-after-chunks", "2"],
                  "die": ["--die-after-chunks", "2"]}  # chunks of 256 KiB
        return self.rig.x11_owner(*options, "--target", name, "--file", path, *faults[fault])

    def owner(self, kind, name, path, fault=None):
        if kind == "wayland" and self.WAYLAND_OWNERS_UNRELIABLE:
            self.skipTest(self.WAYLAND_OWNERS_UNRELIABLE)
        return (self.wayland_owner if kind == "wayland" else self.x11_owner)(name, path, fault)

    def earlier(self, target):
        path = self.path(target[1])
        with open(path, "wb") as f:
            f.write(EARLIER)
        os.utime(path, ns=(EARLIER_NS, EARLIER_NS))
        return path

    def assertKept(self, path):
        self.assertFileBytes(path, EARLIER)
        self.assertEqual(os.stat(path).st_mtime_ns, EARLIER_NS, f"{path} was written")

    # The cases -------------------------------------------------------------------------------

    def test_blocks_exact(self):
        """A Wayland owner's and an X11 owner's blocks, through whichever way the build reads:
        the file holds exactly the block."""
        for kind in ("wayland", "x11"):
            for target, size in ((HTML, 3 * MiB), (QZF, 64 * MiB)):
                with self.subTest(owner=kind, size=size):
                    source = write_block(os.path.join(self.rig.dir, "block"), size)
                    owner = self.owner(kind, target[0], source)
                    self.assertSaved(self.export(self.dialog, target), target[1])
                    self.assertFileBytes(self.path(target[1]), source)
                    owner.stop()
                    os.unlink(source)

    def test_mime_fallback_and_absent(self):
        """A MIME type that stands for a format, from either owner, is saved; a format nobody
        offers gives its box and leaves the earlier file as it was."""
        for kind in ("wayland", "x11"):
            with self.subTest(owner=kind):
                data = block(100_000)
                owner = self.owner(kind, "application/rtf", self.rig.write("rtf", data))
                self.assertSaved(self.export(self.dialog, RTF), RTF[1])
                self.assertFileBytes(self.path(RTF[1]), data)
                earlier = self.earlier(QZF)
                self.assertAbsent(self.export(self.dialog, QZF), QZF[0])
                self.assertKept(earlier)
                owner.stop()

    # Where a bridge reads a stalled owner for us, the program's idle limit (5 s) must end the
    # wait first. Measured with bench/bridges.py (Debian 12, headless, 8 MiB offered): KWin 5.27
    # ends a stalled X11 owner's data by itself 9.6-10.4 s after the request, as a normal end
    # of a short block (0 bytes, or the 512 KiB sent before the stall), its offer unchanged
    # after it; mutter 43 keeps the pipe open (nothing within 30 s); neither ends a stalled
    # Wayland owner's INCR to X11 within 30 s. A limit above KWin's 9.6 s would save the part
    # as the whole with "is saved!": these cases give the honest box only while it is below.
    STALLS = [("wayland", "start"), ("wayland", "part"), ("x11", "start"), ("x11", "part")]

    def test_stalled_owner(self):
        """An owner that takes the request and sends nothing, or a part and then nothing, on
        either side: the honest box, the earlier file kept, and the next export exact."""
        source = write_block(os.path.join(self.rig.dir, "stalled"), 4 * MiB)
        for kind, stall in self.STALLS:
            with self.subTest(owner=kind, stall=stall):
                earlier = self.earlier(QZF)
                owner = self.owner(kind, QZF[0], source, stall)
                if owner is None:
                    self.skipTest(f"no {kind} owner here that stalls after a part")
                box = self.press(self.dialog, QZF)
                self.assertFailure(box, SILENT)
                self.assertKept(earlier)
                self.dismiss(self.dialog, box)
                self.assertKept(earlier)
                owner.stop()
                data = block(200_000)
                owner = self.owner(kind, QZF[0], self.rig.write("next", data))
                self.assertSaved(self.export(self.dialog, QZF), QZF[1])
                self.assertFileBytes(self.path(QZF[1]), data)
                owner.stop()

    def test_dying_wayland_owner(self):
        self.dying_owner("wayland")

    def test_dying_x11_owner(self):
        self.dying_owner("x11")

    def dying_owner(self, kind):
        """An owner that dies part way through: an honest failure (a bridge between may hide
        the death behind silence), the earlier file kept, the next export exact."""
        source = write_block(os.path.join(self.rig.dir, "dying"), 4 * MiB)
        earlier = self.earlier(QZF)
        owner = self.owner(kind, QZF[0], source, "die")
        box = self.press(self.dialog, QZF)
        self.assertIn(box.text, (QUIT, SILENT), box)
        self.assertFailure(box, box.text)
        self.assertKept(earlier)
        self.dismiss(self.dialog, box)
        owner.stop()
        data = block(200_000)
        owner = self.owner(kind, QZF[0], self.rig.write("next", data))
        self.assertSaved(self.export(self.dialog, QZF), QZF[1])
        self.assertFileBytes(self.path(QZF[1]), data)
        owner.stop()

    def test_box_of_a_pressed_button_is_read_and_closed_through_atspi(self):
        _, owner = self.read_and_close_boxes(reread=True)
        owner.stop()


class _X11Build:
    """The program with GDK on X11 through Xwayland, on a compositor of _Desktop's."""

    BUILD = "x11"

    # Through Xwayland the bridge relays a dying Wayland owner as a normal end (KWin: the 1 MiB
    # sent; mutter: an empty block in one property); the X11 requestor tells it from a real end
    # by the TARGETS it asks afterwards, which no longer name the target (mutter 43 refuses them
    # outright) while the bridge's window still owns the selection: test_dying_wayland_owner
    # gets the honest box here too.


class _Mutter(_Desktop):
    COMPOSITOR = rig.Mutter

    def wayland_owner(self, mime, path, fault=None):
        # mutter offers no data control: wl-copy, whose window takes the focus for a moment,
        # stalled by SIGSTOP (at its start only), and killed so to die.
        if fault == "part":
            return None
        owner = self.rig.wl_copy(mime, path)
        if fault:
            owner.stall()
        self.dialog.wait_active()
        if fault == "die":
            # Once the request has reached it: the press follows at once.
            owner.die_in(3)
        return owner


class MutterWayland(_Mutter):
    BUILD = "wayland"


class MutterWaylandNoX(_Mutter):
    BUILD = "wayland-no-x"


class MutterX11(_X11Build, _Mutter):
    pass


class _KWin(_Desktop):
    COMPOSITOR = rig.KWin

    def wayland_owner(self, mime, path, fault=None):
        faults = {None: [], "start": ["--stall-after", "0"], "part": ["--stall-after", str(MiB)],
                  "die": ["--die-after", str(MiB)]}
        return self.rig.wl_owner("--type", mime, "--file", path, *faults[fault])

    def x11_owner(self, name, path, fault=None):
        # KWin takes an X11 selection to Wayland only while an X11 window is active: the owner
        # shows one, then the dialog is made active again.
        owner = super().x11_owner(name, path, fault, "--show")
        self.rig.compositor.activate(self.dialog.pid, rig.CAPTION)
        self.dialog.wait_active()
        return owner


class KWinWayland(_KWin):
    BUILD = "wayland"


class KWinWaylandNoX(_KWin):
    BUILD = "wayland-no-x"


class KWinX11(_X11Build, _KWin):
    # Seen on two processors with other tests running, a fresh owner each time: exports of 3 and
    # 64 MiB saved 62-310 KiB too long, the bytes after the first 64 KiB replaced by others
    # (among them 8-byte values like pointers, 0x55..). A Python requestor sharing no code with
    # the program read the same garbling from the bridge (2 of 4 reads, chunks of 64512 bytes),
    # xclip 12 of 12 exact; and once wedged, the bridge left every later owner unanswered
    # ("stopped answering"), one export after another.
    WAYLAND_OWNERS_UNRELIABLE = ("KWin 5.27's bridge from a Wayland owner to X11 garbles and "
                                 "wedges under load (see KWinX11)")


if __name__ == "__main__":
    rig.main()
