"""The Linux test rig: a private Xvfb, clipboard owners, and the program under test run in a
D-Bus session of its own with its message boxes read over AT-SPI (session.py).

Everything the rig starts is stopped by process id when it closes; it also adopts whatever its
children leave behind (it is a child subreaper), so nothing outlives a test.
"""

import ctypes
import json
import os
import pwd
import selectors
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SESSION = os.path.join(HERE, "session.py")
PYTHON = "/usr/bin/python3"  # the interpreter Debian's pyatspi belongs to

# Generous bounds: the machines are shared and the build is sanitized.
START_TIMEOUT = 30
BOX_TIMEOUT = 180

PR_SET_CHILD_SUBREAPER = 36
MARK = b"@clipexport-session "  # session.py's lines


def _become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _stop(process, grace=5):
    """Stops one process we started, by pid: SIGTERM, then SIGKILL."""
    if process.poll() is not None:
        return
    try:
        os.kill(process.pid, signal.SIGTERM)
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=grace)
    except ProcessLookupError:
        pass


def _children_of(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            children.append(int(entry))
    return children


class Failure(AssertionError):
    pass


class Rig:
    def __init__(self):
        self.processes = []
        self.files = []
        self.dir = None
        self.display = None
        self.xvfb = None

    # --- lifetime ------------------------------------------------------------------------

    def __enter__(self):
        _become_subreaper()
        self.dir = tempfile.mkdtemp(prefix="clipexport-linux-")
        os.chmod(self.dir, 0o755)  # unprivileged runs must reach their folders
        self._start_xvfb()
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            _stop(process)
        for f in self.files:
            f.close()
        self._stop_orphans()
        if self.xvfb:
            _stop(self.xvfb)
        self._stop_orphans()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def _stop_orphans(self):
        # Descendants whose parents ended were handed to us; stop and reap them by pid.
        known = {p.pid for p in self.processes} | ({self.xvfb.pid} if self.xvfb else set())
        for _ in range(50):
            orphans = [pid for pid in _children_of(os.getpid()) if pid not in known]
            if not orphans:
                return
            for pid in orphans:
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = self._read_line(read_end, START_TIMEOUT, "Xvfb to report its display")
        os.close(read_end)
        self.display = ":" + number.strip()

    @staticmethod
    def _read_line(fd, timeout, what):
        selector = selectors.DefaultSelector()
        selector.register(fd, selectors.EVENT_READ)
        data = b""
        deadline = time.monotonic() + timeout
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                raise Failure(f"timed out waiting for {what}")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise Failure(f"ended while waiting for {what}")
            data += chunk
        return data.decode()

    # --- helpers -------------------------------------------------------------------------

    def env(self, **extra):
        env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS",
                     "NO_AT_BRIDGE", "XAUTHORITY"):
            env.pop(name, None)
        env.update(
            DISPLAY=self.display,
            GDK_BACKEND="x11",
            LC_ALL="C.UTF-8",
            LANG="C.UTF-8",
            # A small quarantine keeps the peak memory measured ours. The toolkit's own leaks
            # are suppressed, ours are not.
            ASAN_OPTIONS="quarantine_size_mb=16",
            LSAN_OPTIONS="suppressions=" + os.path.join(HERE, "lsan.supp"),
            UBSAN_OPTIONS="print_stacktrace=1",
        )
        env.update(extra)
        return env

    def folder(self, name, mode=0o755):
        path = os.path.join(self.dir, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path

    def start(self, args, **kwargs):
        kwargs.setdefault("env", self.env())
        process = subprocess.Popen(args, **kwargs)
        self.processes.append(process)
        return process

    # --- the clipboard -------------------------------------------------------------------

    def run(self, args, timeout=60, **kwargs):
        return subprocess.run(args, env=self.env(), timeout=timeout, **kwargs)

    def targets(self):
        result = self.run(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"],
                          capture_output=True, text=True)
        return result.stdout.split("\n") if result.returncode == 0 else []

    def paste(self, target):
        """What another client (xclip) gets for target now."""
        result = self.run(["xclip", "-selection", "clipboard", "-t", target, "-o"],
                          capture_output=True)
        if result.returncode != 0:
            raise Failure(f"xclip -o {target} failed: {result.stderr.decode().strip()}")
        return result.stdout

    def xclip(self, target, path, replacing=None):
        """Serves the file under target with xclip, in the foreground so it is ours to stop.
        An owner it replaces (an Owner) is waited for first: until it has gone, asking for the
        targets would ask that one."""
        process = self.start(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                              path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if replacing:
            replacing.wait_gone()
        deadline = time.monotonic() + START_TIMEOUT
        while target not in self.targets():
            if process.poll() is not None or time.monotonic() > deadline:
                raise Failure(f"xclip did not take the clipboard for {target}")
            time.sleep(0.05)
        return process

    def owner(self, *args):
        """Starts clipowner with args; returns once it owns the clipboard."""
        process = self.start([os.environ["CLIPOWNER"], *args], stdout=subprocess.PIPE)
        owner = Owner(process)
        owner.wait_for("ready")
        return owner

    def host(self, pairs, cwd, user=None, program=None, preload=None, full_stacks=False):
        return HostRun(self, pairs, cwd, user, program, preload, full_stacks)


class Owner:
    def __init__(self, process):
        self.process = process
        self.lines = []

    def signal_answer(self):
        """Has the owner answer its stalled requests; returns once it has."""
        os.kill(self.process.pid, signal.SIGUSR1)
        self.wait_for("answered")

    def wait_for(self, said, timeout=START_TIMEOUT):
        """Waits until the owner has said the line said (see clipowner.cpp)."""
        deadline = time.monotonic() + timeout
        while said not in self.lines:
            text = Rig._read_line(self.process.stdout.fileno(), max(deadline - time.monotonic(), 0),
                                  f"clipowner to say {said!r}")
            self.lines.extend(text.splitlines())

    def stop(self):
        """Stops the owner; returns all it said."""
        _stop(self.process)
        self.lines.extend(self.process.stdout.read().decode().splitlines())
        return self.lines

    def wait_gone(self, timeout=START_TIMEOUT):
        return self.process.wait(timeout=timeout)


class HostRun:
    """A program (clipexport-host with FORMAT FILE pairs, unless told otherwise) in a D-Bus
    session of its own, its boxes read over AT-SPI."""

    def __init__(self, rig, pairs, cwd, user=None, program=None, preload=None,
                 full_stacks=False):
        self.rig = rig
        session_dir = tempfile.mkdtemp(prefix="session-", dir=rig.dir)
        os.chmod(session_dir, 0o700)
        command = ["dbus-run-session", "--", PYTHON, SESSION,
                   program or os.environ["CLIPEXPORT_HOST"]]
        for clipboard_format, file_name in pairs:
            command += [clipboard_format, file_name]
        if user:
            account = pwd.getpwnam(user)
            os.chown(session_dir, account.pw_uid, account.pw_gid)
            command = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}",
                       "--clear-groups", "--"] + command
        self.stderr_path = os.path.join(rig.dir, os.path.basename(session_dir) + ".stderr")
        self._stderr = open(self.stderr_path, "wb")
        rig.files.append(self._stderr)
        env = rig.env(XDG_RUNTIME_DIR=session_dir, HOME=session_dir)
        if preload:
            env["PROGRAM_LD_PRELOAD"] = preload
            env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        if full_stacks:
            # Slower, but a leak inside the toolkit then shows the toolkit's frames, which is
            # what its suppressions match.
            env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"
        self.process = rig.start(command, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=self._stderr, env=env)
        self._buffer = b""
        self._messages = []
        self.exit_code = None

    def _read(self, deadline, timeout):
        fd = self.process.stdout.fileno()
        selector = selectors.DefaultSelector()
        selector.register(fd, selectors.EVENT_READ)
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"nothing from the session within {timeout} s\n{self.stderr()}")
            if not selector.select(min(left, 1)):
                # The session's daemons may hold the pipe open after it ended.
                if self.process.poll() is not None:
                    raise Failure(f"the session ended unexpectedly\n{self.stderr()}")
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                raise Failure(f"the session ended unexpectedly\n{self.stderr()}")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        if line.startswith(MARK):
            self._messages.append(json.loads(line[len(MARK):]))
        else:
            # What the session's daemons say goes with the rest of their output.
            self._stderr.write(line + b"\n")

    def _next(self, timeout, *kinds):
        """The first message of one of kinds, in the order the session sent them."""
        deadline = time.monotonic() + timeout
        while True:
            for message in self._messages:
                if "error" in message:
                    raise Failure(f"the session failed: {message['error']}\n{self.stderr()}")
                if any(kind in message for kind in kinds):
                    self._messages.remove(message)
                    return message
            self._read(deadline, timeout)

    def _send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def box(self, timeout=BOX_TIMEOUT):
        """The next message box, as it is shown (it stays until ok())."""
        message = self._next(timeout, "box", "exit")
        if "box" not in message:
            self.exit_code = message["exit"]
            raise Failure(f"the program ended ({self.exit_code}) where a box was due\n"
                          f"{self.stderr()}")
        return Box(message["box"])

    def ok(self):
        self._send("ok")

    def window(self, timeout=BOX_TIMEOUT):
        """The program's window once it shows: its accessible name and extents."""
        self._send("window")
        return self._next(timeout, "window")["window"]

    def click(self, button, timeout=BOX_TIMEOUT):
        """Clicks the program's button with the pointer."""
        self._send("click " + button)
        self._next(timeout, "clicked")

    def quit(self):
        self._send("quit")

    def finish(self, timeout=BOX_TIMEOUT, expect=0):
        """Waits for the program's end; fails on any further box or an unexpected exit code."""
        message = self._next(timeout, "box", "exit")
        if "exit" not in message:
            raise Failure(f"an unexpected box: {message}")
        self.exit_code = message["exit"]
        self.process.stdin.close()
        self.process.wait(timeout=START_TIMEOUT)
        if expect is not None and self.exit_code != expect:
            raise Failure(f"the program exited with {self.exit_code}\n{self.stderr()}")
        return self.exit_code

    def stderr(self):
        if not self._stderr.closed:
            self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")


class Box:
    def __init__(self, fields):
        self.fields = fields
        self.type = fields["type"]
        self.text = fields["text"]
        self.icons = fields["icons"]
        self.buttons = fields["buttons"]
        self.windows = fields["windows"]
        self.peak_rss_kib = fields["peak_rss_kib"]

    @property
    def window(self):
        """The box's own X window: the one window shown, or the one transient for another."""
        if len(self.windows) == 1:
            return self.windows[0]
        transient = [w for w in self.windows if w["transient_for"]]
        if len(transient) != 1:
            raise Failure(f"cannot tell the box among {self.windows}")
        return transient[0]

    @property
    def caption(self):
        return self.window["title"]

    @property
    def icon(self):
        """The theme icon the box shows, by name (without a -symbolic ending)."""
        if len(self.icons) != 1:
            raise Failure(f"expected one icon, saw {self.icons}")
        return self.icons[0]["description"].removesuffix("-symbolic")

    def __repr__(self):
        return f"Box({self.fields})"


def screenshot(rig, extents):
    """The screen's pixels within extents (x, y, width, height), as raw RGB bytes."""
    x, y, width, height = extents
    result = rig.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}",
                      "-depth", "8", "rgb:-"], capture_output=True)
    if result.returncode != 0:
        raise Failure("import failed: " + result.stderr.decode(errors="replace"))
    return result.stdout


def difference(a, b):
    """The share of pixels that differ between two screenshots of the same extents."""
    if len(a) != len(b):
        return 1.0
    pixels = len(a) // 3
    differing = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])
    return differing / max(pixels, 1)
