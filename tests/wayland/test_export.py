"""The export on a real compositor: the real program on a headless sway with GDK on Wayland and
no X server, its buttons pressed with the keyboard in the seat, the clipboard served by wlowner (ours, with faults) or wl-copy, every box read and
dismissed over AT-SPI. One program per test; after each fault the clipboard and the next export
must work, and the program must end with 0 when its dialog is closed (a leak would not)."""

import os
import subprocess
import unittest

import wlrig as rig

from rig.exports import block, write_block, same_bytes  # noqa: E402

MiB = 1 << 20

RTF, HTML, QZF = rig.TARGETS
BUTTON = {target: index for index, target in enumerate(rig.TARGETS)}
SILENT = "Cannot get clipboard data: the program holding the clipboard stopped answering."
QUIT = "Cannot get clipboard data: the program holding the clipboard quit during the transfer."
ASAN = "quarantine_size_mb=16"


class WaylandTest(unittest.TestCase):
    def setUp(self):
        if not rig.xrig.PROGRAM:
            self.fail("CLIPEXPORT names no program")
        self.rig = rig.Rig().__enter__()
        self.addCleanup(self.rig.__exit__, None, None, None)
        self.work = self.rig.folder("work")

    def path(self, name):
        return os.path.join(self.work, name)

    def start_dialog(self):
        program = self.rig.program(self.work, env={"ASAN_OPTIONS": ASAN})
        program.window()
        program.buttons()
        program.wait_focused()
        program.wait_focus(rig.CAPTIONS[0])
        return program

    def focus(self, program, target):
        """Moves the focus to target's button with Tab."""
        caption = rig.CAPTIONS[BUTTON[target]]
        for _ in range(len(rig.CAPTIONS)):
            if program.focused_caption() == caption:
                break
            self.rig.keyboard.key("Tab")
            rig.xrig.settle()
        program.wait_focus(caption)
        return caption

    def press(self, program, target):
        """Presses target's button with Space; returns the box it brings, still showing."""
        self.focus(program, target)
        self.rig.keyboard.key("space")
        return program.wait_box(rig.BOX_TIMEOUT)

    def export(self, program, target):
        box = self.press(program, target)
        box.press_ok()
        program.wait_no_box()
        return box

    def assertSaved(self, box, file_name):
        self.assertEqual(box.text, f"{file_name} is saved!", box)
        self.assertEqual(box.type, "Information", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertAbsent(self, box, clipboard_format):
        self.assertEqual(box.text, f"Clipboard does not contain {clipboard_format}", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertFailure(self, box, text):
        self.assertEqual(box.text, text, box)
        self.assertEqual(box.type, "Error", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertFileBytes(self, path, expected):
        self.assertTrue(os.path.exists(path), f"{path} missing")
        size = len(expected) if isinstance(expected, bytes) else os.path.getsize(expected)
        self.assertTrue(same_bytes(path, expected),
                        f"{path}: {os.path.getsize(path)} bytes, expected {size} exactly")

    def assertNextExportWorks(self, program, target=QZF):
        """A good owner after a fault: the clipboard and the export work as ever."""
        data = block(4096)
        owner = self.rig.owner("--type", target[0], "--file", self.rig.write("next.bin", data))
        self.assertSaved(self.export(program, target), target[1])
        self.assertFileBytes(self.path(target[1]), data)
        owner.stop()


class ByteExact(WaylandTest):
    """Blocks from empty to big under each format's own name: the file holds exactly the block,
    and the block is held once (no second copy on the way from the owner to the file)."""

    CASES = [(QZF, 0), (RTF, 1), (HTML, 3 * MiB), (QZF, 256 * MiB), (QZF, 0)]

    def test_sizes(self):
        program = self.start_dialog()
        peaks = {}
        for step, (target, size) in enumerate(self.CASES):
            with self.subTest(step=step, size=size):
                source = write_block(os.path.join(self.rig.dir, f"block-{step}"), size)
                owner = self.rig.owner("--type", target[0], "--file", source)
                box = self.export(program, target)
                self.assertSaved(box, target[1])
                self.assertFileBytes(self.path(target[1]), source)
                peaks.setdefault(size, box.peak_rss_kib)
                owner.stop()
                os.unlink(source)
        program.close()
        big, empty = peaks.get(256 * MiB), peaks.get(0)
        if big is not None and empty is not None:
            self.assertLess((big - empty) * 1024, 1.5 * 256 * MiB,
                            f"peak memory {big} KiB for the big block, {empty} KiB for none")


class Owners(WaylandTest):
    def test_mime_fallbacks(self):
        """The MIME types that stand for a format, in the table's order, from either owner."""
        program = self.start_dialog()
        rtf_app, rtf_rich, html = block(100), block(200), block(300)
        owner = self.rig.owner("--type", "text/richtext", "--file",
                               self.rig.write("rich", rtf_rich), "--type", "application/rtf",
                               "--file", self.rig.write("app", rtf_app))
        self.assertSaved(self.export(program, RTF), RTF[1])
        self.assertFileBytes(self.path(RTF[1]), rtf_app)
        self.assertAbsent(self.export(program, QZF), QZF[0])
        owner.stop()
        copy = self.rig.wl_copy("text/html", self.rig.write("html", html))
        self.assertSaved(self.export(program, HTML), HTML[1])
        self.assertFileBytes(self.path(HTML[1]), html)
        rig.xrig._stop(copy)
        program.close()

    def test_absent(self):
        """An empty clipboard, then one with other types only: the error box and no file."""
        program = self.start_dialog()
        self.rig.clear()
        for target in (RTF, HTML, QZF):
            self.assertAbsent(self.export(program, target), target[0])
        owner = self.rig.owner("--type", "text/plain", "--file", self.rig.write("t", b"text"))
        for target in (RTF, HTML, QZF):
            self.assertAbsent(self.export(program, target), target[0])
        owner.stop()
        self.assertEqual(os.listdir(self.work), [])
        self.assertNextExportWorks(program)
        program.close()

    def test_refusal_saves_empty_file(self):
        """An owner that closes its end at once has sent an empty block: Wayland has no other
        way to refuse."""
        program = self.start_dialog()
        owner = self.rig.owner("--type", QZF[0], "--refuse")
        self.assertSaved(self.export(program, QZF), QZF[1])
        self.assertFileBytes(self.path(QZF[1]), b"")
        owner.stop()
        self.assertNextExportWorks(program, RTF)
        program.close()


class BrokenTransfers(WaylandTest):
    """An owner that misbehaves mid-transfer: an honest error, no file, and the next export
    works; a slow owner that keeps sending succeeds."""

    CASES = [
        # (what, wlowner modifiers, the box's text)
        ("silent from the start", ["--stall-after", "0"], SILENT),
        ("silent after a part", ["--stall-after", str(3 * MiB)], SILENT),
        ("withdrawn while the pipe stays open", ["--withdraw-after", str(MiB)], QUIT),
        ("killed mid-transfer", ["--die-after", str(3 * MiB)], QUIT),
    ]

    def test_faults(self):
        program = self.start_dialog()
        source = write_block(os.path.join(self.rig.dir, "block"), 8 * MiB)
        for what, modifiers, text in self.CASES:
            with self.subTest(what):
                owner = self.rig.owner("--type", QZF[0], "--file", source, *modifiers)
                self.assertFailure(self.export(program, QZF), text)
                # No part went into the file (created before the transfer, or not at all).
                path = self.path(QZF[1])
                self.assertEqual(os.path.getsize(path) if os.path.exists(path) else 0, 0,
                                 "a part was saved")
                owner.stop()
                self.assertNextExportWorks(program, RTF)
        program.close()

    def test_replaced_mid_transfer(self):
        """Another program takes the clipboard while the owner is still sending (slowly, so
        the idle limit never ends it): the block is a part, and the new owner's is served."""
        program = self.start_dialog()
        owner = self.rig.owner("--type", QZF[0], "--file",
                               write_block(os.path.join(self.rig.dir, "big"), 8 * MiB),
                               "--trickle", "100", "--piece", "4096")
        self.focus(program, QZF)
        self.rig.keyboard.key("space")
        owner.wait_for("request " + QZF[0])
        data = block(5000)
        replacement = self.rig.owner("--type", QZF[0], "--file", self.rig.write("new", data))
        box = program.wait_box(rig.BOX_TIMEOUT)
        self.assertFailure(box, QUIT)
        box.press_ok()
        program.wait_no_box()
        path = self.path(QZF[1])
        self.assertEqual(os.path.getsize(path) if os.path.exists(path) else 0, 0,
                         "a part was saved")
        self.assertSaved(self.export(program, QZF), QZF[1])
        self.assertFileBytes(path, data)
        replacement.stop()
        owner.stop()
        program.close()

    def test_trickling_owner_succeeds(self):
        """96 KiB, 4 KiB every 300 ms: longer in all than the idle limit, never silent for it."""
        program = self.start_dialog()
        data = block(96 * 1024)
        owner = self.rig.owner("--type", QZF[0], "--file", self.rig.write("slow", data),
                               "--trickle", "300", "--piece", "4096")
        self.assertSaved(self.export(program, QZF), QZF[1])
        self.assertFileBytes(self.path(QZF[1]), data)
        owner.stop()
        self.assertNextExportWorks(program, HTML)
        program.close()


class DuringTransfer(WaylandTest):
    def test_keys_ignored_while_waiting(self):
        """Keys typed while an owner is silent go nowhere: no focus moves, no second export
        starts inside the first, and the one box that ends it is the failure."""
        program = self.start_dialog()
        owner = self.rig.owner("--type", QZF[0], "--file", self.rig.write("q", block(MiB)),
                               "--stall-after", "65536")
        caption = self.focus(program, QZF)
        self.rig.keyboard.key("space")
        owner.wait_for("stalled")
        self.rig.keyboard.key("Tab", "space", "shift+Tab", "Return")
        box = program.wait_box(rig.BOX_TIMEOUT)
        self.assertFailure(box, SILENT)
        box.press_ok()
        program.wait_no_box()
        rig.xrig.settle()
        self.assertEqual(program.boxes(), [])
        self.assertEqual(program.focused_caption(), caption)
        owner.stop()
        self.assertNextExportWorks(program)
        program.close()

    def test_compositor_lost_saves_no_part(self):
        """The compositor gone mid-transfer: whatever the program does then, it never saves
        what arrived as the whole."""
        program = self.start_dialog()
        owner = self.rig.owner("--type", RTF[0], "--file", self.rig.write("r", block(4 * MiB)),
                               "--stall-after", str(MiB))
        self.rig.keyboard.key("space")
        owner.wait_for("stalled")
        rig.xrig._stop(self.rig.compositor.server)
        code = program.exit_code()
        self.assertNotEqual(code, 0, program.text_output())
        path = self.path(RTF[1])
        self.assertEqual(os.path.getsize(path) if os.path.exists(path) else 0, 0,
                         "a part was saved")


class Transport(unittest.TestCase):
    """GDK on Wayland with Xwayland there too (DISPLAY set): the transfer goes over Wayland.
    sway's bridge hands X11 clients the first 64 KiB of a Wayland owner's block as the whole, so
    this export shows which way the bytes went. The program runs as the compositor's user (its
    Xwayland lets in no one else), without the accessibility bus (root's, not its own): the box is
    read from sway's tree and dismissed with the keyboard."""

    def setUp(self):
        self.rig = rig.Rig(xwayland=True).__enter__()
        self.addCleanup(self.rig.__exit__, None, None, None)
        self.work = self.rig.folder("work")
        os.chmod(self.work, 0o777)

    def test_wayland_where_xwayland_runs_too(self):
        compositor = self.rig.compositor
        data = block(3 * MiB)
        owner = self.rig.owner("--type", RTF[0], "--file", self.rig.write("rtf", data))
        program = self.rig.start(
            rig.as_compositor_user([rig.xrig.PROGRAM]), cwd=self.work,
            env=compositor.env(dict(compositor.x_display(), NO_AT_BRIDGE="1",
                                    ASAN_OPTIONS=ASAN)),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def focused():
            if program.poll() is not None:
                raise rig.Failure("the program ended with %d" % program.returncode)
            return next((w.get("name") for w in compositor.windows() if w.get("focused")), None)
        rig.wait_until("the dialog to have the focus", lambda: focused() == rig.CAPTION)
        self.rig.keyboard.key("space")  # the first button has the focus: RTF
        rig.wait_until("a box", lambda: focused() not in (rig.CAPTION, None), rig.BOX_TIMEOUT)
        self.assertEqual(focused(), "Error")  # the saved box: the system's caption
        with open(os.path.join(self.work, RTF[1]), "rb") as f:
            saved = f.read()
        self.assertTrue(saved == data, f"{len(saved)} bytes saved of {len(data)}")
        self.rig.keyboard.key("Return")
        rig.wait_until("the box to go", lambda: focused() == rig.CAPTION)
        owner.stop()


if __name__ == "__main__":
    rig.main()
