"""Transfers from the clipboard's owner on the real Linux backend: the real program under Xvfb,
its buttons clicked, the clipboard served by xclip or by clipowner (ours, with faults: refusals,
silence, death mid-INCR, broken rules, endless blocks), every box read and dismissed over AT-SPI.
One program for each test, in the test's folder; it must end with 0 when its dialog is closed (a
leak would not)."""

import os
import subprocess

import rig
from rig import difference
from rig.exports import (BUTTON, EARLIER, HTML, QZF, RTF, ExportTest, MiB, block,
                         write_block)
from rig.hold import OpenHold

SILENT = ("Cannot get clipboard data: the program holding the clipboard stopped answering.")
QUIT = ("Cannot get clipboard data: the program holding the clipboard quit during the "
        "transfer.")
CHANGED = ("Cannot get clipboard data: the program holding the clipboard changed the data "
           "during the transfer.")
OUT_OF_MEMORY = "Out of memory."


class ByteExact(ExportTest):
    """Each target, blocks from empty to big, served by xclip: the file holds exactly the block.
    Largest first, so each export also truncates the bigger file before it; an empty export
    before them all is what the memory of the big one is measured against."""

    SIZES = [256 * MiB, 3 * MiB, 1, 0]

    def check_target(self, target):
        clipboard_format, file_name = target
        program = self.start_dialog()
        peaks = {}
        for step, size in enumerate([0] + self.SIZES):
            with self.subTest(step=step, size=size):
                source = write_block(os.path.join(self.rig.dir, f"block-{size}"), size)
                server = self.rig.xclip(clipboard_format, source)
                box = self.export(program, target)
                self.assertSaved(box, file_name)
                self.assertFileBytes(self.path(file_name), source)
                peaks.setdefault(size, box.peak_rss_kib)
                server.terminate()
                server.wait(timeout=30)
                os.unlink(source)
        program.close()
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
        program = self.start_dialog()
        for what, size, options in self.CASES:
            with self.subTest(what):
                source = write_block(os.path.join(self.rig.dir, "block"), size)
                owner = self.rig.owner(*options, "--target", QZF[0], "--file", source)
                self.assertSaved(self.export(program, QZF), QZF[1])
                self.assertFileBytes(self.path(QZF[1]), source)
                owner.process.terminate()
                owner.wait_gone()
        program.close()


class Absent(ExportTest):
    """A format the clipboard does not offer: the error box, and no file is touched."""

    def check_absent(self):
        earlier = self.rig.write("work/Clipboard.html", b"<p>an earlier export</p>")
        os.utime(earlier, ns=(1_000_000_000, 1_000_000_000))
        program = self.start_dialog()
        for target in (RTF, HTML, QZF):
            self.assertAbsent(self.export(program, target), target[0])
        program.close()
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
        # One program for all the owners: what one offered must not linger into the next.
        program = self.start_dialog()
        for number, (offers, expected) in enumerate(self.CASES):
            with self.subTest(offers=[name for name, _ in offers]):
                for name in os.listdir(self.work):
                    os.unlink(self.path(name))
                options = []
                for name, data in offers:
                    file = self.rig.write(f"{number}-{name.replace('/', '_')}", data)
                    options += ["--target", name, "--file", file]
                owner = self.rig.owner(*options)
                for target, chosen in zip((RTF, HTML, QZF), expected):
                    box = self.export(program, target)
                    if chosen is None:
                        self.assertAbsent(box, target[0])
                    else:
                        self.assertSaved(box, target[1])
                for (_, file_name), chosen in zip((RTF, HTML, QZF), expected):
                    path = self.path(file_name)
                    if chosen is None:
                        self.assertFalse(os.path.exists(path), path)
                    else:
                        self.assertFileBytes(path, dict(offers)[chosen])
                owner.process.terminate()
                owner.wait_gone()
        program.close()


class OwnerRefuses(ExportTest):
    def test_refused_conversion_saves_empty_file(self):
        html = block(1000)
        self.rig.owner("--target", RTF[0], "--refuse",
                       "--target", HTML[0], "--file", self.rig.write("html", html))
        self.rig.write("work/Clipboard.rtf", b"an earlier export")
        program = self.start_dialog()
        self.assertSaved(self.export(program, RTF), RTF[1])
        self.assertSaved(self.export(program, HTML), HTML[1])
        program.close()
        self.assertFileBytes(self.path(RTF[1]), b"")
        self.assertFileBytes(self.path(HTML[1]), html)


class BrokenTransfers(ExportTest):
    """An owner that stops answering or dies: the wait ends, the failure says so, nothing is
    reported saved and the file of an earlier export keeps its bytes; the next export works."""

    def check_broken(self, target, text, then, next_target=None):
        """Exports target (failing with text), then next_target (target again unless told)
        after then() set things up; returns what then() returned."""
        earlier = self.rig.write(f"work/{target[1]}", EARLIER)
        os.utime(earlier, ns=(1_000_000_000, 1_000_000_000))
        program = self.start_dialog()
        box = self.press(program, target)
        self.assertFailure(box, text)
        # The transfer broke off before the file was touched: the earlier export is whole, and
        # what came of the block has no name.
        self.assertFileBytes(earlier, EARLIER)
        self.assertEqual(os.stat(earlier).st_mtime_ns, 1_000_000_000)
        self.assertEqual(os.listdir(self.work), [target[1]])
        replacement = then()
        self.dismiss(program, box)
        next_target = next_target or target
        self.assertSaved(self.export(program, next_target), next_target[1])
        program.close()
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

        self.check_broken(RTF, SILENT, answer_late_then_check_others, next_target=HTML)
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
        data = self.check_broken(RTF, SILENT, lambda: self.serve_anew(RTF, replacing=owner))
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


class OwnerVanishes(ExportTest):
    """An owner that named the target in TARGETS and is gone when the data is asked for has quit:
    the honest box, the earlier file kept with its time, no stray name; the next export works.
    (A live owner that refuses is a refusal: OwnerRefuses.)"""

    # (what, clipowner's options, rounds): an owner that quits races the server's cleanup after
    # it, which every round must win for the same box.
    CASES = [
        ("its window destroyed after TARGETS", ["--vanish-after-targets", "destroy"], 3),
        ("quit after TARGETS", ["--vanish-after-targets", "quit"], 12),
    ]

    def check_quit(self, program, target, earlier, box):
        self.assertFailure(box, QUIT)
        self.assertFileBytes(earlier, EARLIER)
        self.assertEqual(os.stat(earlier).st_mtime_ns, 1_000_000_000)
        self.assertEqual(os.listdir(self.work), [target[1]])
        self.dismiss(program, box)

    def earlier(self, target):
        earlier = self.rig.write(f"work/{target[1]}", EARLIER)
        os.utime(earlier, ns=(1_000_000_000, 1_000_000_000))
        return earlier

    def test_gone_after_targets(self):
        program = self.start_dialog()
        source = self.rig.write("rtf", block(5000))
        for what, options, rounds in self.CASES:
            for number in range(rounds):
                with self.subTest(what, round=number):
                    earlier = self.earlier(RTF)
                    owner = self.rig.owner(*options, "--target", RTF[0], "--file", source)
                    self.check_quit(program, RTF, earlier, self.press(program, RTF))
                    owner.stop()
        self.assertGoesOn(program, RTF)
        program.close()

    def test_killed_between_targets_and_request(self):
        """Held in the making of its spool, after TARGETS and before the request for the data,
        the program finds the owner killed and its selection cleaned up by the server."""
        program = self.start_dialog()
        earlier = self.earlier(QZF)
        owner = self.rig.owner("--target", QZF[0], "--file", self.rig.write("q", block(5000)))
        hold = OpenHold(self, self.work, program.pid)
        program.click_button(BUTTON[QZF])
        hold.wait_held()
        owner.process.kill()
        owner.wait_gone()
        rig.wait_until("the server to drop the dead owner's selection",
                       lambda: self.rig.targets() == [])
        hold.release()
        self.check_quit(program, QZF, earlier, program.wait_box(rig.BOX_TIMEOUT))
        self.assertGoesOn(program, QZF)
        program.close()


class OfferAfterEnd(ExportTest):
    """Data that ended by the rules, and what the same owner offers right after: a compositor's
    bridge relays a dying Wayland owner's end as a normal one, and then no longer offers the
    target. Withdrawn (left out of TARGETS, or TARGETS refused): the honest box, the earlier file
    kept. No word about it, or another owner by then: the block is saved exactly."""

    CASES = [
        # (what, size, clipowner's --after-end, the failure's text or None for saved)
        ("INCR, then left out of TARGETS", 3 * MiB, "withdraw", QUIT),
        ("an empty property, then left out of TARGETS", 0, "withdraw", QUIT),
        ("one property, then TARGETS refused", 100_000, "refuse-targets", QUIT),
        ("INCR, then TARGETS unanswered", 3 * MiB, "stall-targets", None),
        ("INCR, the selection handed to another window at the end", 3 * MiB, "hand-over", None),
        ("one property, the selection handed to another window", 100_000, "hand-over", None),
    ]

    def test_offer_after_the_end(self):
        program = self.start_dialog()
        for what, size, after_end, text in self.CASES:
            with self.subTest(what):
                earlier = self.rig.write(f"work/{QZF[1]}", EARLIER)
                os.utime(earlier, ns=(1_000_000_000, 1_000_000_000))
                source = write_block(os.path.join(self.rig.dir, "block"), size)
                owner = self.rig.owner("--target", QZF[0], "--file", source,
                                       "--after-end", after_end)
                # Dismissed first: a case that fails leaves no box for the next one.
                box = self.export(program, QZF)
                owner.wait_for(f"ended {QZF[0]}")
                owner.stop()
                if text:
                    self.assertFailure(box, text)
                    self.assertFileBytes(earlier, EARLIER)
                    self.assertEqual(os.stat(earlier).st_mtime_ns, 1_000_000_000)
                    self.assertEqual(os.listdir(self.work), [QZF[1]])
                else:
                    self.assertSaved(box, QZF[1])
                    self.assertFileBytes(self.path(QZF[1]), source)
        program.close()


class RuleBreakers(ExportTest):
    """Owners and other clients that break the rules of the selection: the file holds exactly a
    block the owner delivered, or the failure says what went wrong; the next export works."""

    def test_repeated_targets_notification_is_no_answer(self):
        data = block(5000)
        owner = self.rig.owner("--repeat-notify", "--target", QZF[0], "--file",
                               self.rig.write("qzf", data))
        program = self.start_dialog()
        for _ in range(2):
            self.assertSaved(self.export(program, QZF), QZF[1])
            self.assertFileBytes(self.path(QZF[1]), data)
        self.assertGoesOn(program, QZF, replacing=owner)
        program.close()

    def test_property_rewritten_while_read(self):
        # One request each: whatever is read whole is one of the two, a mix is neither.
        first, second = block(8 * MiB), block(8 * MiB)
        files = self.rig.write("first", first), self.rig.write("second", second)
        program = self.start_dialog()
        for round in range(3):
            with self.subTest(round=round):
                owner = self.rig.owner("--no-incr", "--target", QZF[0], "--file", files[0],
                                       "--rewrite", files[1])
                self.rig.write(f"work/{QZF[1]}", EARLIER)
                box = self.press(program, QZF)
                if box.text == CHANGED:
                    self.assertFailure(box, CHANGED)
                    self.assertFileBytes(self.path(QZF[1]), EARLIER)
                else:
                    self.assertSaved(box, QZF[1])
                    with open(self.path(QZF[1]), "rb") as f:
                        saved = f.read()
                    self.assertTrue(saved in (first, second), "a mix of two blocks saved")
                self.dismiss(program, box)
                owner.stop()
        self.assertGoesOn(program, QZF)
        program.close()

    def test_requestor_window_destroyed(self):
        qzf, html = block(5000), block(3 * MiB)
        owner = self.rig.owner("--target", QZF[0], "--file", self.rig.write("qzf", qzf),
                               "--destroy-after",
                               "--target", HTML[0], "--file", self.rig.write("html", html),
                               "--destroy-requestor")
        program = self.start_dialog()
        # Destroyed once the block is in; then while the next request is on its way.
        for target, data in ((QZF, qzf), (QZF, qzf), (HTML, html), (QZF, qzf)):
            self.assertSaved(self.export(program, target), target[1])
            self.assertFileBytes(self.path(target[1]), data)
        self.assertGreaterEqual(owner.stop().count("destroyed"), 3)
        self.assertGoesOn(program, QZF)
        program.close()


class Memory(ExportTest):
    """Where no spool can be made (a folder the program may not write, its file writable), the
    block is held in memory. An owner that streams without end: the block grows only as far as
    the system will give, then "Out of memory." shows like any other failure, the earlier file
    keeps its bytes, and the program goes on, under a memory cgroup's limit and under an
    address-space limit."""

    def endless_owner(self):
        return self.rig.owner("--incr-above", "0", "--chunk", str(MiB), "--target", QZF[0],
                              "--file", self.rig.write("qzf", block(MiB)), "--endless")

    def check_out_of_memory(self, program, owner, room):
        """The block got a fair part of the room the limit left before it was given up."""
        earlier = self.rig.write(f"work/{QZF[1]}", EARLIER)
        os.chmod(self.work, 0o555)
        self.addCleanup(os.chmod, self.work, 0o755)
        box = self.press(program, QZF)
        self.assertFailure(box, OUT_OF_MEMORY)
        self.assertFileBytes(earlier, EARLIER)
        self.dismiss(program, box)
        said = owner.stop()
        sent = max(int(line.split()[1]) for line in said if line.startswith("sent "))
        self.assertGreater(sent, room // 3, f"{sent} bytes taken of {room} left")
        self.assertGoesOn(program, QZF)
        program.close()

    def test_memory_cgroup_limit(self):
        group = rig.MemoryCgroup(self)  # v2 where delegated, else v1; skips without either
        program = self.start_dialog(exe="/bin/sh", args=group.joining(rig.PROGRAM),
                                    bound_by_modes=True)
        self.assertEqual(group.members(), [program.pid])
        # Room for a little more than what the program uses once its dialog shows.
        group.limit(group.usage() + 192 * MiB)
        self.check_out_of_memory(program, self.endless_owner(), 192 * MiB)

    def test_address_space_limit(self):
        program = self.start_dialog(bound_by_modes=True)
        with open(f"/proc/{program.pid}/status") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status
                          if line.startswith("VmSize:"))
        subprocess.run(["prlimit", f"--pid={program.pid}", f"--as={mapped + 512 * MiB}"],
                       check=True, timeout=30)
        self.check_out_of_memory(program, self.endless_owner(), 512 * MiB)


class DialogDuringTransfer(ExportTest):
    """While a transfer goes on, the dialog keeps drawing but takes no input, and the box that
    ends it belongs to the dialog."""

    def settled(self, extents, like=None, unlike=None):
        """A screenshot of extents once it looks like like (or no longer like unlike), or, with
        neither, once two in a row are the same."""
        last = [self.desktop.screenshot(extents)]

        def looks():
            before = last[0]
            shot = last[0] = self.desktop.screenshot(extents)
            if like is not None:
                return shot if difference(shot, like) < 0.02 else None
            if unlike is not None:
                return shot if difference(shot, unlike) > 0.5 else None
            return shot if shot == before else None
        return rig.wait_until("the screen to change as expected", looks, interval=0.1)

    def test_dialog_repaints_and_ignores_clicks_while_waiting(self):
        data = block(100_000)
        # A transfer that goes on, one byte at a time, until the owner is told to finish.
        owner = self.rig.owner(
            "--incr-above", "0", "--target", RTF[0], "--file", self.rig.write("rtf", data),
            "--trickle", "--target", HTML[0], "--file", self.rig.write("html", b"<b>html</b>"))
        program = self.start_dialog()
        extents = self.desktop.client_rect(program.window())
        away = (1200, 1000)  # no hover highlight
        self.desktop.move_pointer(*away)
        drawn = self.settled(extents)

        program.click_button(BUTTON[RTF])
        owner.wait_for(f"request {RTF[0]}")
        # A click meanwhile must not start a second export inside the first.
        program.click_button(BUTTON[HTML])
        self.desktop.move_pointer(*away)
        # Cover the dialog and uncover it: it must draw itself again while the transfer waits.
        cover = self.rig.start(["xmessage", "-geometry", "{2}x{3}+{0}+{1}".format(*extents),
                                "covering the dialog"], stderr=subprocess.DEVNULL)
        self.settled(extents, unlike=drawn)
        cover.terminate()
        cover.wait(timeout=30)
        self.settled(extents, like=drawn)

        owner.signal_answer()  # the rest at full speed
        box = program.wait_box(rig.BOX_TIMEOUT)
        self.assertSaved(box, RTF[1])
        dialog = [w for w in box.windows if w != box.window.id]
        self.assertEqual([box.transient_for], dialog)
        self.dismiss(program, box)
        self.assertFileBytes(self.path(RTF[1]), data)

        # The click that came during the transfer left nothing behind: the next box is the
        # next click's.
        self.assertAbsent(self.export(program, QZF), QZF[0])
        program.close()
        self.assertEqual(os.listdir(self.work), [RTF[1]])
        self.assertNotIn(f"request {HTML[0]}", owner.stop())


class GtkStandIn(ExportTest):
    """With no X connection of its own and no Wayland data device, GTK's clipboard does the
    transfer: the same targets, the same bytes."""

    def start_through_gtk(self):
        # Preloaded by name from its folder: the loader splits LD_PRELOAD at spaces, which the
        # checkout's path may hold. Slower unwinding, but a leak inside the toolkit then shows
        # the toolkit's frames, which is what its suppressions match.
        library = os.path.realpath(os.environ["NO_OWN_X11"])
        program = self.start_dialog(
            env={"LD_PRELOAD": os.path.basename(library),
                 "LD_LIBRARY_PATH": os.path.dirname(library)},
            asan=":verify_asan_link_order=0:fast_unwind_on_malloc=0")
        with open(f"/proc/{program.pid}/maps") as maps:
            self.assertIn(library, maps.read(), "the program runs without its X connection taken")
        return program

    def test_exports_through_gtk(self):
        rtf, html = block(3 * MiB), block(10_000)
        owner = self.rig.owner("--target", "text/html", "--file", self.rig.write("html", html),
                               "--target", RTF[0], "--file", self.rig.write("rtf", rtf))
        program = self.start_through_gtk()
        self.assertSaved(self.export(program, RTF), RTF[1])
        self.assertSaved(self.export(program, HTML), HTML[1])
        self.assertAbsent(self.export(program, QZF), QZF[0])
        self.assertFileBytes(self.path(RTF[1]), rtf)
        self.assertFileBytes(self.path(HTML[1]), html)
        owner.stop()

        refusing = self.rig.owner("--target", RTF[0], "--refuse")
        self.assertSaved(self.export(program, RTF), RTF[1])
        self.assertFileBytes(self.path(RTF[1]), b"")
        refusing.stop()

        # Gone once it named its targets: GTK's null at once is then no refusal.
        earlier = self.rig.write(f"work/{QZF[1]}", EARLIER)
        os.utime(earlier, ns=(1_000_000_000, 1_000_000_000))
        vanishing = self.rig.owner("--vanish-after-targets", "destroy", "--target", QZF[0],
                                   "--file", self.rig.write("qzf", block(5000)))
        box = self.press(program, QZF)
        self.assertFailure(box, QUIT)
        self.assertFileBytes(earlier, EARLIER)
        self.assertEqual(os.stat(earlier).st_mtime_ns, 1_000_000_000)
        self.assertEqual(sorted(os.listdir(self.work)), sorted([RTF[1], HTML[1], QZF[1]]))
        self.dismiss(program, box)
        vanishing.stop()
        program.close()

    def test_silent_owner_is_no_refusal(self):
        """GTK gives up on an owner after its own limit with the same null as for a refusal:
        that null is a silent owner, told as one, the earlier export kept; the next export
        works. GTK tells an owner that died mid-transfer no better than a silent one."""
        big = self.rig.write("big", block(3 * MiB))
        cases = [
            ("silent on the conversion", ["--target", QZF[0], "--stall"]),
            ("silent mid-INCR", ["--chunk", "65536", "--target", QZF[0], "--file", big,
                                 "--stall-after-chunks", "5"]),
            ("silent on the targets", ["--stall-targets", "--target", QZF[0], "--file", big]),
            ("dead mid-INCR", ["--chunk", "65536", "--target", QZF[0], "--file", big,
                               "--die-after-chunks", "3"]),
        ]
        program = self.start_through_gtk()
        for what, options in cases:
            with self.subTest(what):
                earlier = self.rig.write(f"work/{QZF[1]}", EARLIER)
                os.utime(earlier, ns=(1_000_000_000, 1_000_000_000))
                owner = self.rig.owner(*options)
                box = self.press(program, QZF)
                self.assertFailure(box, SILENT)
                self.assertFileBytes(earlier, EARLIER)
                self.assertEqual(os.stat(earlier).st_mtime_ns, 1_000_000_000)
                self.dismiss(program, box)
                self.assertGoesOn(program, QZF, replacing=owner)
        program.close()


if __name__ == "__main__":
    rig.main()
