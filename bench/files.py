"""Where the benchmarks write, and the cases they write in: folders on each file system (loop
images made for the run), the three cases of an export's file, and the blocks written. No
display server here, so that every transport's benchmark and the soak share it alike.

Importing it puts the tests' rigs on the path (tests/linux's package rig, tests/wayland's
wlrig): processes by id come from there, and the Wayland benchmark and soak run on that rig."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
for _tests in ("linux", "wayland"):
    _path = os.path.normpath(os.path.join(HERE, "..", "tests", _tests))
    if _path not in sys.path:
        sys.path.append(_path)

from rig.procs import wait_for  # noqa: E402,F401

MiB = 1 << 20

# What the lines of progress are signed with: the script that runs (bench, soak, deaths).
SCRIPT = os.path.splitext(os.path.basename(sys.argv[0]))[0] or "bench"


def say(*words):
    """A line of progress on stderr (the report goes to stdout)."""
    print(f"{SCRIPT}:", *words, file=sys.stderr, flush=True)


class Failed(Exception):
    """A run that cannot go on: a program that did not come up, a wrong file."""


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def temp_dir(prefix, under=None):
    return tempfile.mkdtemp(prefix=prefix, dir=under)


def random_file(path, size):
    """SIZE random bytes, NULs and every other value among them."""
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 16 << 20)
            f.write(os.urandom(n))
            left -= n
    return path


def size_of(path):
    """The file's size, or -1 where there is none."""
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


def fs_type(path):
    """The type of the file system holding path (ext4, xfs, tmpfs, ...)."""
    answer = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", path],
                            capture_output=True, text=True)
    # A folder mounted over more than once is listed once a mount.
    return (answer.stdout.split() or ["unknown"])[0]


class LoopFileSystem:
    """A file system of its own (xfs, btrfs) on a sparse loop image in a folder under UNDER,
    mounted until closed; closing unmounts it and removes the image. Raises Failed, saying why,
    where the image cannot be made or mounted (no mkfs, not root, no loop devices)."""

    MKFS = {"xfs": ["mkfs.xfs", "-q", "-f"], "btrfs": ["mkfs.btrfs", "-q", "-f"]}

    def __init__(self, kind, under, size="3G"):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix=f"clipexport-{kind}.", dir=under)
        self.image = os.path.join(self.dir, f"{kind}.img")
        self.path = os.path.join(self.dir, "mnt")
        self.mounted = False
        try:
            os.mkdir(self.path)
            self._run(["truncate", "-s", size, self.image], "make the image")
            self._run(self.MKFS[kind] + [self.image], f"make {kind}")
            self._run(["mount", "-o", "loop", self.image, self.path], "mount the image")
            self.mounted = True
        except BaseException:
            self.close()
            raise

    def _run(self, argv, what):
        try:
            answer = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise Failed(f"{self.kind}: cannot {what}: {e}")
        if answer.returncode != 0:
            why = (answer.stderr or answer.stdout).strip() or f"exit {answer.returncode}"
            raise Failed(f"{self.kind}: cannot {what}: {why}")

    def close(self):
        if self.mounted:
            # Busy for a moment while the last writer's file is being released.
            if not wait_for(lambda: subprocess.run(["umount", self.path],
                                                     capture_output=True).returncode == 0,
                              30, 0.5):
                raise Failed(f"{self.kind}: cannot unmount {self.path}; left mounted there")
            self.mounted = False
        shutil.rmtree(self.dir, ignore_errors=True)


# What users do: the first press saves into a new file, the second over the file the first left
# (a plain file, one link), and a file the program must keep (a second hard link to it) is
# rewritten in place. Each runner takes them in this order, on one path.
MODES = ("new file", "existing file", "in place")
# Where the exports are written (see Places).
KINDS = ("disk", "xfs", "btrfs", "tmpfs")


def before_run(path, mode, settled=False):
    """Makes path ready for a run in mode: absent, left as the last run left it, or given a
    second hard link (path + ".link"). Settled, an earlier file is written back first (fsync),
    as it is some 30 s after it was written."""
    link = path + ".link"
    if settled and mode != "new file":
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    if mode == "new file":
        for p in (path, link):
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass
    elif mode == "existing file":
        if not os.path.isfile(path) or os.stat(path).st_nlink != 1:
            raise Failed(f"{path}: no plain earlier file for the second press")
    else:
        os.link(path, link)


def after_run(path, mode, source, full=True):
    """Checks what a run left: the whole source (compared byte for byte, or by size when full is
    false) and, in place, the same file under both links."""
    if full:
        if not same_file(path, source):
            raise Failed(f"{path} differs from its source")
    elif os.path.getsize(path) != os.path.getsize(source):
        raise Failed(f"{path}: {os.path.getsize(path)} bytes of {os.path.getsize(source)}")
    if mode == "in place":
        link = path + ".link"
        if os.stat(path).st_ino != os.stat(link).st_ino:
            raise Failed(f"{path}: rewritten as another file, its second link left behind")
        os.unlink(link)


def remove_run(path):
    for p in (path, path + ".link"):
        try:
            os.unlink(p)
        except FileNotFoundError:
            pass


def clear_peak(pid):
    """Resets the peak resident set (VmHWM) of a process to its resident set now."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Places:
    """The folders the exports are written to, one per file system of kinds (default: those of
    --filesystems): a folder on the disk people save to (under --disk-dir), xfs and btrfs on loop
    images made for the run, and tmpfs. A file system that cannot be made or mounted is left out
    with a note saying why."""

    def __init__(self, args, work, kinds=None):
        self.folders = []  # (label, path)
        self.notes = []
        self.loops = []
        self.dirs = []
        self.disk = None  # the folder on the disk people save to
        try:
            for kind in kinds or args.filesystems:
                if kind == "disk":
                    path = temp_dir("clipexport-bench-disk.", args.disk_dir)
                    self.dirs.append(path)
                    self.disk = path
                    self.folders.append((f"{fs_type(path)} (disk, {args.disk_dir})", path))
                elif kind == "tmpfs":
                    path = os.path.join(work, "tmpfs-out")
                    os.mkdir(path)
                    self.folders.append((f"{fs_type(path)} ({os.path.dirname(work)})",
                                         path))
                else:
                    try:
                        loop = LoopFileSystem(kind, args.disk_dir)
                    except Failed as e:
                        self.notes.append(f"{kind} left out: {e}")
                        say(self.notes[-1])
                        continue
                    self.loops.append(loop)
                    self.folders.append((f"{fs_type(loop.path)} (loop image)", loop.path))
        except BaseException:
            self.close()
            raise

    def disk_folder(self, args):
        """A folder on the disk people save to, also when the exports leave the disk out."""
        if not self.disk:
            self.disk = temp_dir("clipexport-bench-disk.", args.disk_dir)
            self.dirs.append(self.disk)
        return self.disk

    def close(self):
        problems = []
        for loop in self.loops:
            try:
                loop.close()
            except Failed as e:
                problems.append(str(e))
        self.loops = []
        for path in self.dirs:
            shutil.rmtree(path, ignore_errors=True)
        self.dirs = []
        if problems:
            raise Failed("; ".join(problems))
