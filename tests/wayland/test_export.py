"""The export on a real compositor: the real program on a headless sway with GDK on Wayland and
no X server, its buttons pressed with the keyboard in the seat, the clipboard served by wlowner
(ours, with faults) or wl-copy, every box read and dismissed over AT-SPI. One program per test; after each fault the clipboard and the next export
must work, and the program must end with 0 when its dialog is closed (a leak would not)."""

import os
import subprocess
import unittest

import wlrig as rig

from rig.exports import ASAN, HTML, MiB, QZF, RTF, block, write_block  # noqa: E402
from rig.hold import OpenHold  # noqa: E402
from wlexports import QUIT, SILENT, WaylandTest  # noqa: E402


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
    """An owner that misbehaves mid-transfer: an honest error, the file of an earlier export
    untouched (the block is fetched before the file is created), other clients served by the
    next owner and the next export saved; a slow owner that keeps sending succeeds."""

    CASES = [
        # (what, wlowner modifiers, the box's text, whether the owner takes its offer with it)
        ("silent from the start", ["--stall-after", "0"], SILENT, False),
        ("silent after a part", ["--stall-after", str(3 * MiB)], SILENT, False),
        ("withdrawn while the pipe stays open", ["--withdraw-after", str(MiB)], QUIT, True),
        ("killed mid-transfer", ["--die-after", str(3 * MiB)], QUIT, True),
        # The pipe's end a moment before the owner's connection, as when a writer of its own dies
        # with it: the withdrawal comes after the end of data.
        ("killed just after its pipe's end", ["--die-after", str(3 * MiB), "--end-first", "5"],
         QUIT, True),
    ]

    def test_faults(self):
        program = self.start_dialog()
        source = write_block(os.path.join(self.rig.dir, "block"), 8 * MiB)
        for what, modifiers, text, gone in self.CASES:
            with self.subTest(what):
                earlier = self.earlier(QZF)
                owner = self.rig.owner("--type", QZF[0], "--file", source, *modifiers)
                box = self.press(program, QZF)
                self.assertFailure(box, text)
                self.assertKept(earlier)
                if gone:
                    owner.process.wait(timeout=rig.TIMEOUT)
                    rig.wait_until("the offer to go with its owner", lambda: not self.rig.types())
                box.press_ok()
                program.wait_no_box()
                self.assertKept(earlier)
                owner.stop()
                self.assertNextExportWorks(program, QZF)
        program.close()

    def test_gone_between_offer_and_request(self):
        """The offer seen, then gone before the program receives it (the program held in the
        making of its spool, which comes between the two): its owner quit, or another program
        took the clipboard without the type. Said as an owner that quit, never an empty file
        saved over the earlier one."""
        def stop(owner):
            owner.stop()
            rig.wait_until("the offer to go with its owner", lambda: not self.rig.types())

        def replace(owner):
            other = self.rig.owner("--type", "text/plain", "--file", self.rig.write("t", b"t"))
            owner.wait_gone()
            return other

        program = self.start_dialog()
        source = self.rig.write("q", block(5000))
        for what, change in (("its owner gone", stop), ("another owner, without it", replace)):
            with self.subTest(what):
                earlier = self.earlier(QZF)
                owner = self.rig.owner("--type", QZF[0], "--file", source)
                hold = OpenHold(self, self.work, program.pid)
                self.focus(program, QZF)
                self.rig.keyboard.key("space")
                hold.wait_held()
                other = change(owner)
                hold.close()
                box = program.wait_box(rig.BOX_TIMEOUT)
                self.assertFailure(box, QUIT)
                self.assertKept(earlier)
                box.press_ok()
                program.wait_no_box()
                if other:
                    other.stop()
                self.assertNextExportWorks(program, QZF)
        program.close()

    def test_disk_full_while_the_block_comes(self):
        """The block is spooled to the disk the file goes to: a full one is a write error, the
        earlier file untouched, the spool's room given back."""
        disk = rig.xrig.SmallDisk(self, self.path("disk"), 4 * MiB)
        earlier = self.earlier(QZF, disk.path)
        free = disk.free()
        program = self.start_dialog(disk.path)
        owner = self.rig.owner("--type", QZF[0], "--file",
                               write_block(os.path.join(self.rig.dir, "big"), 8 * MiB))
        box = self.press(program, QZF)
        self.assertFailure(box, "Stream write error.")
        self.assertKept(earlier)
        self.assertEqual(disk.free(), free)
        box.press_ok()
        program.wait_no_box()
        owner.stop()
        data = block(4096)
        owner = self.rig.owner("--type", QZF[0], "--file", self.rig.write("next.bin", data))
        self.assertSaved(self.export(program, QZF), QZF[1])
        self.assertFileBytes(earlier, data)
        owner.stop()
        program.close()

    def test_replaced_mid_transfer(self):
        """Another program takes the clipboard while the owner is still sending (slowly, so
        the idle limit never ends it): the block is a part, the earlier file stays as it was,
        and the new owner's is served."""
        earlier = self.earlier(QZF)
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
        self.assertKept(earlier)
        self.assertEqual(self.rig.paste(QZF[0]), data)
        box.press_ok()
        program.wait_no_box()
        self.assertKept(earlier)
        self.assertSaved(self.export(program, QZF), QZF[1])
        self.assertFileBytes(earlier, data)
        replacement.stop()
        owner.stop()
        self.assertNextExportWorks(program, RTF)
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

    def test_dialog_repaints_while_waiting(self):
        """The dialog draws itself during a wait: the focus taken away and given back while an
        owner sends slowly, it shows itself without the focus, then with it as before, and the
        transfer goes on to the whole block."""
        program = self.start_dialog()
        compositor = self.rig.compositor
        window = program.window()
        extents = compositor.content_rect(window)
        drawn = self.settled(extents)
        data = block(100 * 1024)  # 20 s in all: room for the focus to go and come back
        owner = self.rig.owner("--type", RTF[0], "--file", self.rig.write("rtf", data),
                               "--trickle", "200", "--piece", "1024")
        self.rig.keyboard.key("space")  # the first button has the focus: RTF
        owner.wait_for("request " + RTF[0])
        compositor.swaymsg("focus", "parent")  # the workspace: no window has the focus
        self.settled(extents, unlike=drawn, waiting=program)
        # The compositor offers the selection anew with the focus: the same, still sending.
        compositor.swaymsg(f"[con_id={window['id']}]", "focus")
        self.settled(extents, like=drawn, waiting=program)
        self.assertIsNone(owner.process.poll())
        box = program.wait_box(rig.BOX_TIMEOUT)
        self.assertSaved(box, RTF[1])
        box.press_ok()
        program.wait_no_box()
        self.assertFileBytes(self.path(RTF[1]), data)
        owner.stop()
        self.assertNextExportWorks(program)
        program.close()

    def settled(self, extents, like=None, unlike=None, waiting=None):
        """A screenshot of extents once it looks like like (or no longer like unlike), or, with
        neither, once two in a row are the same. With waiting (a program in a transfer), a box
        it shows meanwhile fails the test."""
        compositor = self.rig.compositor
        last = [compositor.screenshot(extents)]

        def looks():
            if waiting is not None and waiting.boxes():
                raise rig.Failure("a box during the transfer: %r" % waiting.wait_box())
            before = last[0]
            shot = last[0] = compositor.screenshot(extents)
            if like is not None:
                return shot if rig.xrig.difference(shot, like) < 0.02 else None
            if unlike is not None:
                return shot if rig.xrig.difference(shot, unlike) > 0.2 else None
            return shot if shot == before else None
        return rig.wait_until("the screen to change as expected", looks, interval=0.1)

    def test_compositor_lost_saves_no_part(self):
        """The compositor gone mid-transfer: whatever the program does then, it never saves
        what arrived as the whole, and the earlier export's file stays as it was."""
        earlier = self.earlier(RTF)
        program = self.start_dialog()
        owner = self.rig.owner("--type", RTF[0], "--file", self.rig.write("r", block(4 * MiB)),
                               "--stall-after", str(MiB))
        self.rig.keyboard.key("space")
        owner.wait_for("stalled")
        rig.xrig._stop(self.rig.compositor.server)
        code = program.exit_code()
        self.assertNotEqual(code, 0, program.text_output())
        self.assertKept(earlier)
        self.assertEqual(os.listdir(self.work), [RTF[1]])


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
