"""The export on the real Linux backend: clipexport-host under Xvfb, the clipboard served by
xclip or by clipowner (ours, with faults), every box read and dismissed over AT-SPI."""

import os
import subprocess
import unittest

from rig import Rig, difference, screenshot

MiB = 1 << 20

RTF = ("Rich Text Format", "Clipboard.rtf")
HTML = ("HTML Format", "Clipboard.html")
QZF = ("Quzelle Format", "Clipboard.qzf")

TITLE = "clipexport-host"  # the application title, from the host's executable name
SILENT = ("Cannot get clipboard data: the program holding the clipboard stopped answering.")
QUIT = ("Cannot get clipboard data: the program holding the clipboard quit during the "
        "transfer.")


def block(size):
    """Random bytes with NULs at both ends and within."""
    if size == 0:
        return b""
    data = bytearray(os.urandom(size))
    for at in (0, size // 2, size - 1):
        data[at] = 0
    return bytes(data)


def write_block(path, size):
    """A file of random bytes with NULs, written piece by piece so big ones cost no memory."""
    with open(path, "wb") as f:
        left = size
        while left:
            f.write(block(min(left, 8 * MiB)))
            left -= min(left, 8 * MiB)
    os.chmod(path, 0o644)
    return path


def same_bytes(path, expected):
    """Whether the file at path holds exactly expected: bytes, or the bytes of the file so named."""
    if isinstance(expected, bytes):
        with open(path, "rb") as f:
            return f.read() == expected
    if os.path.getsize(path) != os.path.getsize(expected):
        return False
    with open(path, "rb") as actual, open(expected, "rb") as wanted:
        while chunk := wanted.read(8 * MiB):
            if actual.read(len(chunk)) != chunk:
                return False
    return True


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig().__enter__()
        self.addCleanup(self.rig.__exit__, None, None, None)
        self.work = self.rig.folder("work")

    def path(self, name):
        return os.path.join(self.work, name)

    def assertSaved(self, box, file_name):
        self.assertEqual(box.text, f"{file_name} is saved!", box)
        self.assertEqual(box.caption, "Error", box)  # the system's default caption
        self.assertEqual(box.icon, "dialog-information", box)
        self.assertEqual(box.type, "Information", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertAbsent(self, box, clipboard_format):
        self.assertEqual(box.text, f"Clipboard does not contain {clipboard_format}", box)
        self.assertEqual(box.caption, "Error", box)
        self.assertEqual(box.icon, "dialog-error", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertFailure(self, box, text):
        self.assertEqual(box.text, text, box)
        self.assertEqual(box.caption, TITLE, box)
        self.assertEqual(box.icon, "dialog-error", box)
        self.assertEqual(box.type, "Error", box)
        self.assertEqual(box.buttons, ["OK"], box)

    def assertFileBytes(self, path, expected):
        """The file at path holds exactly expected (bytes, or a file's path)."""
        self.assertTrue(os.path.exists(path), f"{path} missing")
        size = len(expected) if isinstance(expected, bytes) else os.path.getsize(expected)
        self.assertTrue(same_bytes(path, expected),
                        f"{path}: {os.path.getsize(path)} bytes, expected {size} exactly")

    def export_one(self, target, **host):
        """Runs one export of target; returns its box, already dismissed."""
        run = self.rig.host([target], self.work, **host)
        box = run.box()
        run.ok()
        run.finish()
        return box


class ByteExact(ExportTest):
    """Each target, blocks from empty to big, served by xclip: the file holds exactly the block.
    Largest first, so each export also truncates the bigger file before it."""

    SIZES = [256 * MiB, 3 * MiB, 1, 0]

    def check_target(self, target):
        clipboard_format, file_name = target
        peaks = {}
        for size in self.SIZES:
            with self.subTest(size=size):
                source = write_block(os.path.join(self.rig.dir, f"block-{size}"), size)
                server = self.rig.xclip(clipboard_format, source)
                box = self.export_one(target)
                self.assertSaved(box, file_name)
                self.assertFileBytes(self.path(file_name), source)
                peaks[size] = box.peak_rss_kib
                server.terminate()
                server.wait(timeout=30)
                os.unlink(source)
        # The block is held once: no second copy on the way from the owner to the file.
        big, empty = peaks.get(self.SIZES[0]), peaks.get(0)
        if big is None or empty is None:
            return  # a size failed above
        self.assertLess((big - empty) * 1024, 1.5 * self.SIZES[0],
                        f"peak memory {big} KiB for the big block, {empty} KiB for none")

    def test_rtf(self):
        self.check_target(RTF)

    def test_html(self):
        self.check_target(HTML)

    def test_qzf(self):
        self.check_target(QZF)


class Transfers(ExportTest):
    """Ways an owner may send a block: ICCCM allows all of them, and the bytes must not care."""

    CASES = [
        # (what, size, clipowner options)
        ("INCR whose size hint is far too short", 64 * MiB, ["--hint", "1"]),
        ("INCR without a size hint", 3 * MiB, ["--hint", "0"]),
        ("INCR in tiny chunks", 3 * MiB, ["--chunk", "4096"]),
        ("INCR with chunks not a multiple of 4", 1 * MiB + 7, ["--chunk", "65537",
                                                              "--incr-above", "1000"]),
        ("one property of many pieces, no INCR", 48 * MiB + 3, ["--no-incr"]),
    ]

    def test_owner_sends_block_its_way(self):
        for what, size, options in self.CASES:
            with self.subTest(what):
                source = write_block(os.path.join(self.rig.dir, "block"), size)
                owner = self.rig.owner(*options, "--target", QZF[0], "--file", source)
                self.assertSaved(self.export_one(QZF), QZF[1])
                self.assertFileBytes(self.path(QZF[1]), source)
                owner.process.terminate()
                owner.wait_gone()


class Absent(ExportTest):
    """A format the clipboard does not offer: the error box, and no file is touched."""

    def check_absent(self):
        earlier = self.rig.write("work/Clipboard.html", b"<p>an earlier export</p>")
        os.utime(earlier, ns=(1_000_000_000, 1_000_000_000))
        run = self.rig.host([RTF, HTML, QZF], self.work)
        for clipboard_format, _ in (RTF, HTML, QZF):
            box = run.box()
            self.assertAbsent(box, clipboard_format)
            run.ok()
        run.finish()
        self.assertEqual(sorted(os.listdir(self.work)), ["Clipboard.html"])
        with open(earlier, "rb") as f:
            self.assertEqual(f.read(), b"<p>an earlier export</p>")
        self.assertEqual(os.stat(earlier).st_mtime_ns, 1_000_000_000)

    def test_empty_clipboard(self):
        self.check_absent()

    def test_other_targets_only(self):
        text = self.rig.write("text", b"plain text only")
        self.rig.owner("--target", "UTF8_STRING", "--file", text, "--target", "text/plain",
                       "--file", text, "--target", "rich text format", "--file", text)
        self.check_absent()


class MimeEquivalents(ExportTest):
    """Owners that offer MIME types: which target each format takes, in which order."""

    # (offers in the order the owner lists them, what each of RTF, HTML, QZF gets: a target
    # whose bytes end up in the file, or None for the absent box)
    CASES = [
        ([("text/rtf", b"{\\rtf1 mime}"), ("text/html", b"<b>mime</b>")],
         ["text/rtf", "text/html", None]),
        ([("text/richtext", b"richtext"), ("application/rtf", b"{\\rtf1 app}")],
         ["application/rtf", None, None]),
        ([("text/richtext", b"only richtext")], ["text/richtext", None, None]),
        ([("application/rtf", b"{\\rtf1 app}"), ("text/rtf", b"{\\rtf1 text}")],
         ["text/rtf", None, None]),
        # The literal name wins over its MIME types, even listed after them.
        ([("text/rtf", b"{\\rtf1 mime}"), ("text/html", b"<b>mime</b>"),
          ("Rich Text Format", b"{\\rtf1 literal}\0"), ("HTML Format", b"Version:0.9\r\n")],
         ["Rich Text Format", "HTML Format", None]),
        # Quzelle documents have no MIME equivalent.
        ([("application/x-quzelle", b"qz"), ("application/octet-stream", b"qz")],
         [None, None, None]),
    ]

    def test_targets_chosen(self):
        for number, (offers, expected) in enumerate(self.CASES):
            with self.subTest(offers=[name for name, _ in offers]):
                folder = self.rig.folder(f"work/case{number}")
                options = []
                for name, data in offers:
                    options += ["--target", name, "--file", self.rig.write(f"{number}-{name.replace('/', '_')}", data)]
                owner = self.rig.owner(*options)
                run = self.rig.host([RTF, HTML, QZF], folder)
                for (clipboard_format, file_name), target in zip((RTF, HTML, QZF), expected):
                    box = run.box()
                    if target is None:
                        self.assertAbsent(box, clipboard_format)
                    else:
                        self.assertSaved(box, file_name)
                    run.ok()
                run.finish()
                for (_, file_name), target in zip((RTF, HTML, QZF), expected):
                    path = os.path.join(folder, file_name)
                    if target is None:
                        self.assertFalse(os.path.exists(path), path)
                    else:
                        self.assertFileBytes(path, dict(offers)[target])
                owner.process.terminate()
                owner.wait_gone()


class CreateFailures(ExportTest):
    """The file cannot be created or written: the failure box under the application title, and
    the next export of the same process works; other clients keep the clipboard."""

    def test_file_faults(self):
        data = block(64 * 1024)
        self.rig.xclip(RTF[0], self.rig.write("rtf", data))
        saved_to = self.rig.folder("saved", 0o777)
        next_export = (RTF[0], os.path.join(saved_to, "Clipboard.rtf"))

        locked = self.rig.folder("locked", 0o755)  # root's; written by nobody
        in_the_way = self.rig.folder("in-the-way")
        os.mkdir(os.path.join(in_the_way, "Clipboard.rtf"))
        full = self.rig.folder("full")
        os.symlink("/dev/full", os.path.join(full, "Clipboard.rtf"))

        cases = [
            ("folder not writable", locked, "nobody",
             f'Cannot create file "{locked}/Clipboard.rtf". Permission denied.'),
            ("a directory where the file goes", in_the_way, None,
             f'Cannot create file "{in_the_way}/Clipboard.rtf". Is a directory.'),
            ("disk full", full, None, "Stream write error."),
        ]
        for what, folder, user, text in cases:
            with self.subTest(what):
                if os.path.exists(next_export[1]):
                    os.unlink(next_export[1])
                run = self.rig.host([RTF, next_export], folder, user=user)
                self.assertFailure(run.box(), text)
                # The clipboard is not held while the failure shows.
                self.assertEqual(self.rig.paste(RTF[0]), data)
                run.ok()
                self.assertSaved(run.box(), next_export[1])
                run.ok()
                run.finish()
                self.assertFileBytes(next_export[1], data)
        self.assertEqual(os.listdir(locked), [])
        self.assertTrue(os.path.isdir(os.path.join(in_the_way, "Clipboard.rtf")))


class OwnerRefuses(ExportTest):
    def test_refused_conversion_saves_empty_file(self):
        html = block(1000)
        self.rig.owner("--target", RTF[0], "--refuse",
                       "--target", HTML[0], "--file", self.rig.write("html", html))
        self.rig.write("work/Clipboard.rtf", b"an earlier export")
        run = self.rig.host([RTF, HTML], self.work)
        self.assertSaved(run.box(), RTF[1])
        run.ok()
        self.assertSaved(run.box(), HTML[1])
        run.ok()
        run.finish()
        self.assertFileBytes(self.path(RTF[1]), b"")
        self.assertFileBytes(self.path(HTML[1]), html)


class BrokenTransfers(ExportTest):
    """An owner that stops answering or dies: the wait ends, the failure says so, nothing is
    reported saved and no part of a block is written; the next export works."""

    def check_broken(self, target, text, then):
        """Exports target (failing with text), then target again after then() set things up."""
        self.rig.write(f"work/{target[1]}", b"an earlier export")
        run = self.rig.host([target, target], self.work)
        self.assertFailure(run.box(), text)
        # The file was created before the transfer broke off, and nothing of it went in.
        self.assertFileBytes(self.path(target[1]), b"")
        replacement = then()
        run.ok()
        self.assertSaved(run.box(), target[1])
        run.ok()
        run.finish()
        return replacement

    def serve_anew(self, target, size=200_000, replacing=None):
        data = block(size)
        self.rig.xclip(target[0], self.rig.write("anew", data), replacing)
        self.assertEqual(self.rig.paste(target[0]), data)  # other clients are served
        return data

    def test_owner_silent_on_conversion(self):
        late = self.rig.write("late", b"a late answer")
        html = block(5000)
        owner = self.rig.owner("--target", RTF[0], "--stall", "--answer-on-signal",
                               "--file", late, "--target", HTML[0], "--file",
                               self.rig.write("html", html))

        def answer_late_then_check_others():
            # The abandoned request is answered now: that must not spill into the next one.
            owner.signal_answer()
            self.assertEqual(self.rig.paste(HTML[0]), html)

        self.rig.write("work/Clipboard.rtf", b"an earlier export")
        run = self.rig.host([RTF, HTML], self.work)
        self.assertFailure(run.box(), SILENT)
        self.assertFileBytes(self.path(RTF[1]), b"")
        answer_late_then_check_others()
        run.ok()
        self.assertSaved(run.box(), HTML[1])
        run.ok()
        run.finish()
        self.assertFileBytes(self.path(HTML[1]), html)

    def test_owner_silent_mid_incr(self):
        source = self.rig.write("big", block(3 * MiB))
        owner = self.rig.owner("--chunk", "65536", "--target", QZF[0], "--file", source,
                               "--stall-after-chunks", "5")
        data = self.check_broken(QZF, SILENT, lambda: self.serve_anew(QZF, replacing=owner))
        self.assertFileBytes(self.path(QZF[1]), data)

    def test_owner_silent_on_targets(self):
        source = self.rig.write("rtf", b"{\\rtf1 never}")
        owner = self.rig.owner("--stall-targets", "--target", RTF[0], "--file", source)
        run = self.rig.host([RTF, RTF], self.work)
        self.assertFailure(run.box(), SILENT)
        # Asking what the clipboard holds already failed: no file was created.
        self.assertFalse(os.path.exists(self.path(RTF[1])))
        data = self.serve_anew(RTF, replacing=owner)
        run.ok()
        self.assertSaved(run.box(), RTF[1])
        run.ok()
        run.finish()
        self.assertFileBytes(self.path(RTF[1]), data)

    def test_owner_dies_mid_incr(self):
        source = self.rig.write("big", block(3 * MiB))
        owner = self.rig.owner("--chunk", "65536", "--target", QZF[0], "--file", source,
                               "--die-after-chunks", "3")

        def after_death():
            owner.wait_gone()
            self.assertEqual(self.rig.targets(), [])  # it took its offer with it
            return self.serve_anew(QZF)

        data = self.check_broken(QZF, QUIT, after_death)
        self.assertFileBytes(self.path(QZF[1]), data)

    def test_owner_dies_on_request(self):
        source = self.rig.write("html", block(1000))
        owner = self.rig.owner("--target", HTML[0], "--file", source, "--die-after-chunks", "0")

        def after_death():
            owner.wait_gone()
            return self.serve_anew(HTML)

        data = self.check_broken(HTML, QUIT, after_death)
        self.assertFileBytes(self.path(HTML[1]), data)


class DialogDuringTransfer(ExportTest):
    """The real program: while a transfer goes on, the dialog keeps drawing but takes no input,
    and the box that ends it belongs to the dialog."""

    BUTTONS = {RTF: "Paste RTF to File (Clipboard.rtf)",
               HTML: "Paste HTML to File (Clipboard.html)",
               QZF: "Paste QZF to File (Clipboard.qzf)"}

    def settled(self, extents, like=None, unlike=None):
        """A screenshot of extents once it looks like like (or no longer like unlike)."""
        for _ in range(300):
            shot = screenshot(self.rig, extents)
            if like is not None and difference(shot, like) < 0.02:
                return shot
            if unlike is not None and difference(shot, unlike) > 0.5:
                return shot
            self.rig.run(["sleep", "0.1"])
        self.fail("the screen did not change as expected")

    def test_dialog_repaints_and_ignores_clicks_while_waiting(self):
        data = block(100_000)
        # A transfer that goes on, one byte at a time, until the owner is told to finish.
        owner = self.rig.owner(
            "--incr-above", "0", "--target", RTF[0], "--file", self.rig.write("rtf", data),
            "--trickle", "--target", HTML[0], "--file", self.rig.write("html", b"<b>html</b>"))
        run = self.rig.host([], self.work, program=os.environ["CLIPEXPORT"])
        extents = run.window()["extents"]
        away = ["xdotool", "mousemove", "--sync", "1200", "1000"]  # no hover highlight
        self.rig.run(away)
        drawn = screenshot(self.rig, extents)

        run.click(self.BUTTONS[RTF])
        owner.wait_for(f"request {RTF[0]}")
        # A click meanwhile must not start a second export inside the first.
        run.click(self.BUTTONS[HTML])
        self.rig.run(away)
        # Cover the dialog and uncover it: it must draw itself again while the transfer waits.
        cover = self.rig.start(["xmessage", "-geometry", "{2}x{3}+{0}+{1}".format(*extents),
                                "covering the dialog"], stderr=subprocess.DEVNULL)
        self.settled(extents, unlike=drawn)
        cover.terminate()
        cover.wait(timeout=30)
        self.settled(extents, like=drawn)

        owner.signal_answer()  # the rest at full speed
        box = run.box()
        self.assertSaved(box, RTF[1])
        dialog = [w for w in box.windows if w is not box.window]
        self.assertEqual([box.window["transient_for"]], [w["id"] for w in dialog])
        run.ok()
        self.assertFileBytes(self.path(RTF[1]), data)

        # The click that came during the transfer left nothing behind: the next box is the
        # next click's.
        run.click(self.BUTTONS[QZF])
        self.assertAbsent(run.box(), QZF[0])
        run.ok()
        run.quit()
        run.finish(expect=None)
        self.assertEqual(os.listdir(self.work), [RTF[1]])
        self.assertNotIn(f"request {HTML[0]}", owner.stop())


class GtkStandIn(ExportTest):
    """With no X connection of its own (Wayland without X11), GTK's clipboard does the transfer:
    the same targets, the same bytes."""

    def test_exports_through_gtk(self):
        rtf, html = block(3 * MiB), block(10_000)
        owner = self.rig.owner("--target", "text/html", "--file", self.rig.write("html", html),
                               "--target", RTF[0], "--file", self.rig.write("rtf", rtf))
        gtk = {"preload": os.environ["NO_OWN_X11"], "full_stacks": True}
        run = self.rig.host([RTF, HTML, QZF], self.work, **gtk)
        self.assertSaved(run.box(), RTF[1])
        run.ok()
        self.assertSaved(run.box(), HTML[1])
        run.ok()
        self.assertAbsent(run.box(), QZF[0])
        run.ok()
        run.finish()
        self.assertFileBytes(self.path(RTF[1]), rtf)
        self.assertFileBytes(self.path(HTML[1]), html)
        owner.stop()

        self.rig.owner("--target", RTF[0], "--refuse")
        self.assertSaved(self.export_one(RTF, **gtk), RTF[1])
        self.assertFileBytes(self.path(RTF[1]), b"")


class Start(unittest.TestCase):
    """Without a display the program says which one it could not open, and ends with 1."""

    def test_no_display(self):
        for display, named in ((None, "(DISPLAY is not set)"), (":9999", ":9999")):
            with self.subTest(display=display):
                env = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                env["ASAN_OPTIONS"] = "detect_leaks=0"
                if display:
                    env["DISPLAY"] = display
                result = subprocess.run([os.environ["CLIPEXPORT_HOST"], *RTF], env=env,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"clipexport-host: cannot open display {named}\n",
                              result.stderr)


if __name__ == "__main__":
    unittest.main()
