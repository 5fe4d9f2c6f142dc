"""Files the program cannot create or write, and files that are not regular files, through the
real dialog: a folder it may not write, a directory where the file goes, a full disk, a FIFO with
and without a reader, a file another program holds locked, a working folder removed under the
program. The box says what happened, nothing else is lost, and the next export works."""

import errno
import os
import stat
import subprocess
import sys

import rig
from rig.exports import ASAN, EARLIER, QZF, RTF, ExportTest, MiB, block


class CreateFailures(ExportTest):
    """The file cannot be created or written: the failure box under the application title,
    nothing left in the file's place, other clients keep the clipboard, and once the fault is
    gone the next export of the same process works."""

    def test_file_faults(self):
        data = block(64 * 1024)
        self.rig.xclip(RTF[0], self.rig.write("rtf", data))
        path = self.path(RTF[1])

        def locked():
            os.chmod(self.work, 0o555)
            return lambda: os.chmod(self.work, 0o755)

        def file_not_writable():
            with open(path, "wb") as f:
                f.write(EARLIER)
            os.chmod(path, 0o444)
            return lambda: os.unlink(path)

        def in_the_way():
            os.mkdir(path)
            return lambda: os.rmdir(path)

        def full():
            os.symlink("/dev/full", path)
            return lambda: os.unlink(path)

        def fifo_without_reader():
            os.mkfifo(path)
            return lambda: os.unlink(path)

        def held(kind):
            def hold():
                with open(path, "wb") as f:
                    f.write(EARLIER)
                holder = LockHolder(self.rig, path, kind)
                return holder.release
            return hold

        def kept():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), EARLIER)

        cases = [
            ("folder not writable", locked,
             f'Cannot create file "{path}". Permission denied.',
             lambda: self.assertEqual(os.listdir(self.work), [])),
            ("file not writable", file_not_writable,
             f'Cannot create file "{path}". Permission denied.', kept),
            ("a directory where the file goes", in_the_way,
             f'Cannot create file "{path}". Is a directory.',
             lambda: self.assertTrue(os.path.isdir(path) and not os.listdir(path))),
            ("disk full", full, "Stream write error.",
             lambda: self.assertEqual(os.readlink(path), "/dev/full")),
            # Opened for writing only, it would wait for a reader for good; for reading too,
            # its bytes would vanish with the success box.
            ("a FIFO without a reader", fifo_without_reader,
             f'Cannot create file "{path}". {os.strerror(errno.ENXIO)}.',
             lambda: self.assertTrue(stat.S_ISFIFO(os.stat(path).st_mode))),
        ] + [
            (f"the file held with {kind} by another program", held(kind),
             f'Cannot create file "{path}". {os.strerror(errno.EBUSY)}.', kept)
            for kind in LockHolder.KINDS
        ]
        # Even as root, the program is held to the folder's mode.
        program = self.start_dialog(bound_by_modes=True)
        for what, fault, text, left_as_it_was in cases:
            with self.subTest(what):
                undo = fault()
                try:
                    box = self.press(program, RTF)
                    self.assertFailure(box, text)
                    # The clipboard is not held while the failure shows.
                    self.assertEqual(self.rig.paste(RTF[0]), data)
                    self.dismiss(program, box)
                    left_as_it_was()
                finally:
                    undo()
                self.assertSaved(self.export(program, RTF), RTF[1])
                self.assertFileBytes(path, data)
                os.unlink(path)
        program.close()


class LockHolder:
    """Another program that holds a file with a lock of one kind until released."""

    KINDS = ("flock", "a POSIX record lock", "an open-file-description lock")
    SCRIPT = """
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
kind = sys.argv[2]
whole = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
if kind == "flock":
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
elif kind == "a POSIX record lock":
    fcntl.fcntl(fd, fcntl.F_SETLK, whole)
else:
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, whole)
print("locked", flush=True)
sys.stdin.read()
"""

    def __init__(self, a_rig, path, kind):
        self.process = a_rig.start([sys.executable, "-c", self.SCRIPT, path, kind],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        said = rig._read_line(self.process.stdout.fileno(), rig.TIMEOUT, "the lock")
        if said.strip() != "locked":
            raise rig.Failure(f"could not take {kind}: {said!r}")

    def release(self):
        self.process.stdin.close()
        self.process.wait(timeout=rig.TIMEOUT)


class SpecialFiles(ExportTest):
    """Where the file goes is no regular file: a FIFO with a reader gets every byte, one whose
    reader stops reading or goes away fails within a bound, the null device takes everything.
    After each, the next export of the same process works."""

    def reader(self, fifo, out, script="import shutil, sys; shutil.copyfileobj(sys.stdin.buffer, "
               "sys.stdout.buffer)"):
        # Opened for reading before the export: it waits in its open for the writer.
        with open(out, "wb") as sink:
            return self.rig.start(["sh", "-c", 'exec "$0" -c "$1" <"$2"', sys.executable, script,
                                   fifo], stdout=sink)

    def test_fifo_and_devices(self):
        data = block(3 * MiB)
        self.rig.xclip(RTF[0], self.rig.write("rtf", data))
        path = self.path(RTF[1])
        got = os.path.join(self.rig.dir, "got")
        program = self.start_dialog()

        with self.subTest("a FIFO with a reader"):
            os.mkfifo(path)
            reader = self.reader(path, got)
            self.assertSaved(self.export(program, RTF), RTF[1])
            self.assertEqual(reader.wait(timeout=rig.TIMEOUT), 0)
            self.assertFileBytes(got, data)
            os.unlink(path)

        # What the reader took before it stopped, then nothing: it sleeps, or ends.
        for what, script in (
                ("a FIFO whose reader stops reading",
                 "import sys, time; sys.stdout.buffer.write(sys.stdin.buffer.read(100000)); "
                 "sys.stdout.flush(); time.sleep(600)"),
                ("a FIFO whose reader goes away",
                 "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read(100000))")):
            with self.subTest(what):
                os.mkfifo(path)
                reader = self.reader(path, got, script)
                box = self.press(program, RTF)
                self.assertFailure(box, "Stream write error.")
                self.dismiss(program, box)
                reader.kill()
                reader.wait(timeout=rig.TIMEOUT)
                self.assertFileBytes(got, data[:100000])
                os.unlink(path)

        with self.subTest("the null device"):
            os.symlink("/dev/null", path)
            self.assertSaved(self.export(program, RTF), RTF[1])
            self.assertEqual(os.readlink(path), "/dev/null")
            os.unlink(path)

        self.assertSaved(self.export(program, RTF), RTF[1])
        self.assertFileBytes(path, data)
        program.close()


class RemovedFolder(ExportTest):
    """The working folder removed under the running program: the create failure names the
    folder it was, and the dialog goes on."""

    def test_create_names_the_removed_folder(self):
        self.rig.xclip(RTF[0], self.rig.write("rtf", block(1000)))
        gone = self.rig.folder("work/gone")
        program = self.start(cwd=gone, env={"ASAN_OPTIONS": ASAN})
        program.window()
        program.buttons()
        os.rmdir(gone)
        for _ in range(2):
            box = self.press(program, RTF)
            self.assertFailure(
                box, f'Cannot create file "{gone}/{RTF[1]}". {os.strerror(errno.ENOENT)}.')
            self.dismiss(program, box)
        self.assertAbsent(self.export(program, QZF), QZF[0])
        program.close()


if __name__ == "__main__":
    rig.main()
