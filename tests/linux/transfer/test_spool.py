"""The block on its way from the owner goes to disk, in the folder the file goes to, and takes the
file's place only when whole: the real program under Xvfb, served by clipowner (ours). Every
failure on the way (a full disk while the block comes or while it is put in place, the folder
removed meanwhile, the program killed, an owner that never ends; broken transfers are
test_export's BrokenTransfers) keeps the earlier file's bytes and time, leaves no
other name in the folder and gives the disk's room back; a block larger than the program's memory
is saved whole."""

import errno
import os
import shutil

import rig
from rig.exports import EARLIER, QZF, RTF, ExportTest, MiB, block, write_block

WRITE_ERROR = "Stream write error."
OLD_TIME = 1_000_000_000


class SpoolTest(ExportTest):
    """The program in a folder of the test's choosing, and the checks of what is left there."""

    def earlier(self, folder, name, data=EARLIER):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, ns=(OLD_TIME, OLD_TIME))
        return path

    def assertKept(self, path, data=EARLIER):
        self.assertFileBytes(path, data)
        self.assertEqual(os.stat(path).st_mtime_ns, OLD_TIME)

    def assertGoesOn(self, program, folder, replacing):
        """The next export into folder saves the next owner's block."""
        replacing.stop()
        data = block(200_000)
        self.rig.xclip(QZF[0], self.rig.write("anew", data))
        self.assertSaved(self.export(program, QZF), QZF[1])
        self.assertFileBytes(os.path.join(folder, QZF[1]), data)

    def program_on(self, folder):
        program = self.start(cwd=folder, env={"ASAN_OPTIONS": rig.exports.ASAN})
        program.window()
        program.buttons()
        return program


class EarlierFileKept(SpoolTest):
    """Each failure gets its box; the earlier file is as it was, and nothing else is left."""

    def test_disk_full_while_the_block_comes(self):
        disk = rig.SmallDisk(self, self.path("disk"), 4 * MiB)
        earlier = self.earlier(disk.path, QZF[1])
        free = disk.free()
        owner = self.rig.owner("--chunk", "65536", "--target", QZF[0], "--file",
                               write_block(os.path.join(self.rig.dir, "big"), 8 * MiB))
        program = self.program_on(disk.path)
        box = self.press(program, QZF)
        self.assertFailure(box, WRITE_ERROR)
        self.assertKept(earlier)
        self.assertEqual(os.listdir(disk.path), [QZF[1]])
        self.assertEqual(disk.free(), free, "the spool's room came back")
        self.dismiss(program, box)
        self.assertGoesOn(program, disk.path, owner)
        program.close()

    def test_disk_full_while_rewriting_in_place(self):
        # A second link keeps the earlier file's inode: it is rewritten in place, its room
        # reserved first. 1 MiB earlier and a 5 MiB spool fit 8 MiB; the room to rewrite does not.
        disk = rig.SmallDisk(self, self.path("disk"), 8 * MiB)
        old = block(MiB)
        earlier = self.earlier(disk.path, QZF[1], old)
        os.link(earlier, os.path.join(disk.path, "other"))
        free = disk.free()
        owner = self.rig.owner("--target", QZF[0], "--file",
                               write_block(os.path.join(self.rig.dir, "big"), 5 * MiB))
        program = self.program_on(disk.path)
        box = self.press(program, QZF)
        self.assertFailure(box, WRITE_ERROR)
        self.assertKept(earlier, old)
        self.assertEqual(sorted(os.listdir(disk.path)), sorted([QZF[1], "other"]))
        self.assertEqual(disk.free(), free, "the spool's and the reserved room came back")
        self.dismiss(program, box)
        os.unlink(os.path.join(disk.path, "other"))
        self.assertGoesOn(program, disk.path, owner)
        program.close()

    def assertFullDiskKeeps(self, disk, size, program_folder=None, bound_by_modes=False,
                            other=None):
        """A size-byte block exported over a 1 MiB earlier file on disk: the write fails, and
        the earlier file keeps its bytes and its time, with no other name left."""
        old = block(MiB)
        earlier = self.earlier(disk.path, QZF[1], old)
        if other:
            os.link(earlier, os.path.join(disk.path, other))
        was = os.stat(earlier).st_mtime_ns  # as the file system keeps it
        names = sorted(os.listdir(disk.path))
        owner = self.rig.owner("--target", QZF[0], "--file",
                               write_block(os.path.join(self.rig.dir, "big"), size))
        if program_folder:
            program_folder()
        program = self.start(cwd=disk.path, env={"ASAN_OPTIONS": rig.exports.ASAN},
                             bound_by_modes=bound_by_modes)
        program.window()
        program.buttons()
        box = self.press(program, QZF)
        self.assertFailure(box, WRITE_ERROR)
        self.assertFileBytes(earlier, old)
        self.assertEqual(os.stat(earlier).st_mtime_ns, was)
        self.assertEqual(sorted(os.listdir(disk.path)), names)
        self.dismiss(program, box)
        self.assertGoesOn(program, disk.path, owner)
        self.assertEqual(sorted(os.listdir(disk.path)), names)
        program.close()

    def test_disk_full_in_a_folder_the_user_cannot_write(self):
        # No file can be made beside the user's own file: it is rewritten in place, its room
        # claimed first. The program is held to the folder's mode, as a user is.
        disk = rig.SmallDisk(self, self.path("disk"), 4 * MiB)
        self.assertFullDiskKeeps(disk, 8 * MiB, bound_by_modes=True,
                                 program_folder=lambda: os.chmod(disk.path, 0o555))

    def test_disk_full_on_exfat(self):
        # No unnamed file: the block is held in memory and written beside the file under a
        # hidden name, which goes when the disk is full.
        disk = rig.ImageDisk(self, self.path("disk"), 8 * MiB, "exfat")
        self.assertFullDiskKeeps(disk, 8 * MiB)

    def test_disk_full_rewriting_in_place_without_fallocate(self):
        # ext2 claims no room ahead: the part past the earlier end is written first and cut back.
        disk = rig.ImageDisk(self, self.path("disk"), 8 * MiB, "ext2")
        self.assertFullDiskKeeps(disk, 5 * MiB, other="other")

    def test_folder_removed_mid_transfer(self):
        folder = self.rig.folder("work/inner")
        self.earlier(folder, QZF[1])
        owner = self.rig.owner("--incr-above", "0", "--target", QZF[0], "--file",
                               self.rig.write("qzf", block(100_000)), "--trickle")
        program = self.program_on(folder)
        program.click_button(rig.exports.BUTTON[QZF])
        owner.wait_for(f"request {QZF[0]}")
        shutil.rmtree(folder)
        owner.signal_answer()
        box = program.wait_box(rig.BOX_TIMEOUT)
        self.assertFailure(
            box, f'Cannot create file "{folder}/{QZF[1]}". {os.strerror(errno.ENOENT)}.')
        self.assertFalse(os.path.exists(folder), "nothing made where the folder was")
        self.dismiss(program, box)
        program.close()

    def test_program_killed_mid_transfer_leaves_nothing(self):
        # The spool has no name: a program that ends mid-transfer, even by SIGKILL, leaves none.
        earlier = self.earlier(self.work, QZF[1])
        owner = self.rig.owner("--incr-above", "0", "--target", QZF[0], "--file",
                               self.rig.write("qzf", block(100_000)), "--trickle")
        program = self.start_dialog()
        program.click_button(rig.exports.BUTTON[QZF])
        owner.wait_for(f"request {QZF[0]}")
        program.stop()  # SIGKILL
        self.assertKept(earlier)
        self.assertEqual(os.listdir(self.work), [QZF[1]])
        owner.stop()


class BoundedByTheDisk(SpoolTest):
    """The block's size is bounded by the disk it is spooled to, not by memory."""

    def test_block_larger_than_the_memory_allowed(self):
        size = 3 << 30
        # The owner's copy, the file, and room to spare.
        if rig.free_bytes(self.rig.dir) < 2 * size + (2 << 30):
            self.skipTest(f"{self.rig.dir} has no room for two {size >> 30} GiB files")
        group = rig.MemoryCgroup(self)  # v2 where delegated, else v1; skips without either
        source = write_block(os.path.join(self.rig.dir, "big"), size)
        program = self.start_dialog(exe="/bin/sh", args=group.joining(rig.PROGRAM))
        self.assertEqual(group.members(), [program.pid])
        group.limit(1 << 30)
        self.rig.owner("--target", QZF[0], "--file", source)
        self.assertSaved(self.export(program, QZF), QZF[1])
        self.assertFileBytes(self.path(QZF[1]), source)
        os.unlink(source)
        os.unlink(self.path(QZF[1]))
        program.close()

    def test_endless_owner_fills_the_disk_then_stops(self):
        disk = rig.SmallDisk(self, self.path("disk"), 256 * MiB)
        earlier = os.path.join(disk.path, QZF[1])
        with open(earlier, "wb") as f:
            f.write(EARLIER)
        free = disk.free()
        owner = self.rig.owner("--incr-above", "0", "--chunk", str(MiB), "--target", QZF[0],
                               "--file", self.rig.write("qzf", block(MiB)), "--endless")
        program = self.program_on(disk.path)
        box = self.press(program, QZF)
        self.assertFailure(box, WRITE_ERROR)
        self.assertFileBytes(earlier, EARLIER)
        self.assertEqual(os.listdir(disk.path), [QZF[1]])
        self.assertEqual(disk.free(), free, "the spool's room came back")
        self.dismiss(program, box)
        said = owner.stop()
        sent = max(int(line.split()[1]) for line in said if line.startswith("sent "))
        self.assertGreater(sent, free // 2, f"{sent} bytes taken of {free} free")
        self.assertGoesOn(program, disk.path, owner)
        program.close()


if __name__ == "__main__":
    rig.main()
