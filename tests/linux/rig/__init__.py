"""The Linux tests' rig: a private X server, clipboard owners, and the real program in it, read
the way a user and a screen reader see it (X11 for windows and pixels, AT-SPI for names and
texts), driven by real clicks and keys (XTEST through xdotool).

Each test script runs in a D-Bus session of its own (main()), with a runtime folder of its own so
that its accessibility bus is its own too, in a process group of its own that ends with it. Each
Rig starts its own Xvfb on a free display (-displayfd) and stops what it started by process id;
it also adopts what its children leave behind (it is a child subreaper). Every wait is bounded;
none of them asserts how long anything took.

Beside it: procs, processes by id from /proc (the benchmarks use it too), and exports, what the
tests of exports share.
"""

import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

# pyatspi calls libatspi's deprecated names on every query.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import pyatspi  # noqa: E402
from Xlib import X, Xatom, display as xdisplay, error as xerror  # noqa: E402
from Xlib.protocol import event as xevent  # noqa: E402

from . import procs  # noqa: E402

# Generous: a sanitized GTK program on a busy two-core machine starts slowly.
TIMEOUT = 60.0
# A box that ends an export: big blocks, and owners that fall silent, take longer.
BOX_TIMEOUT = 180.0
# How long a test lets the program go on before it concludes that something did not happen.
SETTLE = 0.7
# A step that takes longer than this is named on stderr.
SLOW = 10.0

CAPTION = "Save the clipboard to a file"
CAPTIONS = [
    "Paste RTF to File (Clipboard.rtf)",
    "Paste HTML to File (Clipboard.html)",
    "Paste QZF to File (Clipboard.qzf)",
]
TARGETS = [
    ("Rich Text Format", "Clipboard.rtf"),
    ("HTML Format", "Clipboard.html"),
    ("Quzelle Format", "Clipboard.qzf"),
]

PROGRAM = os.environ.get("CLIPEXPORT", "")
# The Linux tests' folder, which holds this package.
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SESSION_MARK = "CLIPEXPORT_TEST_SESSION"
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


class Failure(AssertionError):
    pass


def _note_slow(what, since):
    """Says on stderr what took long, so that a run near its bounds shows where (no verdict)."""
    took = time.monotonic() - since
    if took > SLOW:
        print(f"rig: {took:.1f} s for {what}", file=sys.stderr, flush=True)


def wait_until(what, probe, timeout=TIMEOUT, interval=0.05):
    """The first true value of probe(); fails naming `what` when none comes within timeout."""
    start = time.monotonic()
    deadline = start + timeout
    while True:
        value = probe()
        if value:
            _note_slow(what, start)
            return value
        if time.monotonic() > deadline:
            raise Failure("gave up waiting for " + what)
        time.sleep(interval)


def settle():
    time.sleep(SETTLE)


def _tolerant(probe):
    """probe, with a failed AT-SPI call (an object gone, a busy program's timeout) as no answer
    yet: the wait around it asks again until its own bound."""
    def ask():
        try:
            return probe()
        except Failure:
            raise
        except Exception:
            return None
    return ask


def _read_line(fd, timeout, what):
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure("timed out waiting for " + what)
        chunk = os.read(fd, 4096)
        if not chunk:
            raise Failure("ended while waiting for " + what)
        data += chunk
    return data.decode()


# Processes --------------------------------------------------------------------------------------

_started = set()  # pids of what live rigs started, which their orphan hunts leave alone
_ending = False  # the run was told to end: no rig starts any more


def _prctl(option, value):
    ctypes.CDLL(None, use_errno=True).prctl(option, value, 0, 0, 0)


def _become_subreaper():
    _prctl(PR_SET_CHILD_SUBREAPER, 1)


def _end_with_parent():
    """SIGTERM when the parent goes, however it went (a SIGKILL leaves it no say)."""
    _prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _stop(process, grace=5):
    """Stops one process we started, by pid: SIGTERM, once more should the first have come
    while it was not listening, then SIGKILL."""
    start = time.monotonic()
    for stop, wait in ((process.terminate, 1), (process.terminate, grace), (process.kill, None)):
        if process.poll() is not None:
            break
        try:
            stop()
            process.wait(timeout=wait)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            continue
    _note_slow(f"{process.args[0]} to stop", start)
    _started.discard(process.pid)


def _stop_strays():
    """Stops and reaps, by pid, the descendants handed to us when their parents ended."""
    for _ in range(50):
        strays = [pid for pid in procs.children(os.getpid()) if pid not in _started]
        if not strays:
            return
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


def program_env(extra=None, display=None):
    """The environment a program of the test runs in: the test's, without what would change its
    density, look, language or buses, plus `extra`."""
    env = dict(os.environ)
    for name in ("GDK_SCALE", "GDK_DPI_SCALE", "GTK_THEME", "GTK_CSD", "NO_AT_BRIDGE",
                 "WAYLAND_DISPLAY", "XAUTHORITY", "ASAN_OPTIONS", "DISPLAY"):
        env.pop(name, None)
    if display:
        env["DISPLAY"] = display
    env.update(
        GDK_BACKEND="x11",
        LC_ALL="C.UTF-8",
        LANG="C.UTF-8",
        # Leak checks on: the toolkit's own leaks are suppressed by name, ours are not. The path
        # quoted, for a checkout whose path holds a space.
        LSAN_OPTIONS="suppressions=\"%s\"" % os.path.join(HERE, "lsan.supp"),
        UBSAN_OPTIONS="print_stacktrace=1",
    )
    env.update(extra or {})
    return env


# The X server -----------------------------------------------------------------------------------

class Desktop:
    """A private X server. `resources` becomes the root window's RESOURCE_MANAGER, which GDK
    reads when a program connects (Xft.dpi is the font resolution)."""

    def __init__(self, resources=None, size="1280x1024"):
        self._x = None
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size + "x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _started.add(self.server.pid)
        os.close(write_end)
        try:
            self.name = ":" + _read_line(read_end, TIMEOUT, "Xvfb's display number").strip()
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
        if resources:
            self.root.change_property(self.atom("RESOURCE_MANAGER"), Xatom.STRING, 8,
                                      resources.encode())
            self.x.sync()

    @property
    def x(self):
        if self._x is None:
            self._x = xdisplay.Display(self.name)
        return self._x

    @property
    def root(self):
        return self.x.screen().root

    def env(self, extra=None):
        return program_env(extra, self.name)

    def run(self, args, **kwargs):
        kwargs.setdefault("timeout", TIMEOUT)
        return subprocess.run(args, env=self.env(), **kwargs)

    def atom(self, name):
        return self.x.intern_atom(name)

    def stop(self):
        if self._x is not None:
            try:
                self._x.close()
            except Exception:
                pass
            self._x = None
        _stop(self.server)

    # X11 reading -----------------------------------------------------------------------------

    def toplevels(self, pid):
        """The mapped top-level windows of process pid (inside a window manager's frames, if
        one runs)."""
        found = []
        pid_atom = self.atom("_NET_WM_PID")

        def walk(window, depth):
            try:
                children = window.query_tree().children
            except xerror.XError:
                return
            for w in children:
                try:
                    if w.get_attributes().map_state != X.IsViewable:
                        continue
                    prop = w.get_full_property(pid_atom, Xatom.CARDINAL)
                except xerror.XError:
                    continue
                if prop is not None:
                    if prop.value[0] == pid:
                        found.append(w)
                elif depth < 2:
                    walk(w, depth + 1)
        walk(self.root, 0)
        return found

    def title(self, window):
        prop = window.get_full_property(self.atom("_NET_WM_NAME"), self.atom("UTF8_STRING"))
        if prop is None:
            prop = window.get_full_property(Xatom.WM_NAME, Xatom.STRING)
        value = prop.value if prop is not None else b""
        return value.decode() if isinstance(value, bytes) else value

    def client_rect(self, window):
        """The window's client area on the screen: x, y, width, height."""
        geometry = window.get_geometry()
        origin = window.translate_coords(self.root, 0, 0)
        return (-origin.x, -origin.y, geometry.width, geometry.height)

    def atoms(self, window, name):
        prop = window.get_full_property(self.atom(name), Xatom.ATOM)
        return [self.x.get_atom_name(a) for a in prop.value] if prop is not None else []

    def cardinals(self, window, name, kind=None):
        prop = window.get_full_property(self.atom(name), kind or self.atom(name))
        return list(prop.value) if prop is not None else None

    def image(self, window, x, y, width, height):
        """The raw pixels of a part of the window, 4 bytes each (B, G, R, pad), and the stride."""
        image = window.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data if isinstance(image.data, bytes) else image.data.encode("latin-1")
        return data, len(data) // height

    def pixels(self, window, x, y, width, height):
        """Rows of (r, g, b) of a part of the window."""
        data, stride = self.image(window, x, y, width, height)
        rows = []
        for row in range(height):
            line = data[row * stride:row * stride + width * 4]
            rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, width * 4, 4)])
        return rows

    def screenshot(self, rect):
        """What the screen shows within rect (x, y, width, height), as bytes."""
        return self.image(self.root, *rect)[0]

    def request_close(self, window):
        """What a window manager's close button sends: WM_DELETE_WINDOW."""
        message = xevent.ClientMessage(
            window=window, client_type=self.atom("WM_PROTOCOLS"),
            data=(32, [self.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=X.NoEventMask)
        self.x.sync()

    # Input, as a user gives it (XTEST through xdotool) ---------------------------------------

    def click(self, x, y):
        # No --sync: it waits for a motion that never comes when the pointer is there already.
        # The server takes the motion and the click in order all the same.
        self.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)

    def move_pointer(self, x, y):
        self.run(["xdotool", "mousemove", str(x), str(y)], check=True)

    def keys(self, *names):
        self.run(["xdotool", "key", "--delay", "60", *names], check=True)

    def focus_window(self):
        return self.run(["xdotool", "getwindowfocus"], capture_output=True,
                        text=True).stdout.strip()


def difference(a, b):
    """The share of pixels that differ between two screenshots of the same extents."""
    if len(a) != len(b):
        return 1.0
    pixels = len(a) // 4
    differing = sum(1 for i in range(0, len(a), 4) if a[i:i + 3] != b[i:i + 3])
    return differing / max(pixels, 1)


# The program under test -------------------------------------------------------------------------

def _bound_by_modes(command):
    """As root, a program writes wherever it likes; without these capabilities it is held to the
    folders' modes like anyone else."""
    if os.geteuid() != 0:
        return command
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--", *command]


class Program:
    """A program under test in its own working folder. bound_by_modes: even as root it may not
    write where a folder's mode says no."""

    # How a box is read (Box, below); the Wayland rigs read their compositors' own way.
    BOX = None

    def __init__(self, desktop, cwd, exe=None, env=None, args=(), bound_by_modes=False):
        self.desktop = desktop
        self.cwd = cwd
        self.output = tempfile.TemporaryFile()
        command = [exe or PROGRAM, *args]
        # setpriv becomes the program (exec): the pid is the program's.
        self.process = subprocess.Popen(
            _bound_by_modes(command) if bound_by_modes else command, cwd=self.cwd,
            env=desktop.env(env), stdin=subprocess.DEVNULL, stdout=self.output,
            stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        _started.add(self.pid)
        self._app = None

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        _started.discard(self.pid)
        self.output.close()

    def text_output(self):
        self.output.seek(0)
        return self.output.read().decode(errors="replace")

    def exit_code(self):
        try:
            return self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end:\n" + self.text_output())

    def assert_exit(self, expected):
        """Waits for the end; a leak report or any other surprise shows in the failure."""
        code = self.exit_code()
        if code != expected:
            raise Failure("the program ended with %d, not %d:\n%s"
                          % (code, expected, self.text_output()))

    def close(self):
        """Closes the dialog the way a window manager's close button does, with no box left
        showing; the program must end with 0, which a leak or a crash would not give."""
        boxes = self.boxes()
        if boxes:
            raise Failure("a box still shows: %r" % Box(self, boxes[0]))
        self.desktop.request_close(self.window())
        self.assert_exit(0)

    def peak_rss_kib(self):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return None

    # X11 ---------------------------------------------------------------------------------------

    def window(self):
        """The dialog's X window, once it is shown."""
        def find():
            for w in self.desktop.toplevels(self.pid):
                if self.desktop.title(w) == CAPTION:
                    return w
            self.check_running()
            return None
        return wait_until("the dialog's window", find)

    def box_windows(self):
        return [w for w in self.desktop.toplevels(self.pid) if self.desktop.title(w) != CAPTION]

    def check_running(self):
        if self.process.poll() is not None:
            raise Failure("the program ended with %d:\n%s"
                          % (self.process.returncode, self.text_output()))

    # AT-SPI ------------------------------------------------------------------------------------

    def app(self):
        if self._app is None:
            def find():
                desktop = pyatspi.Registry.getDesktop(0)
                for i in range(desktop.childCount):
                    app = desktop.getChildAtIndex(i)
                    try:
                        if app is not None and app.get_process_id() == self.pid:
                            return app
                    except Exception:
                        continue
                return None
            self._app = wait_until("the program on the accessibility bus",
                                   lambda: _tolerant(find)() or self.check_running())
        # States and children change behind the cache's back; read them afresh.
        self._app.clear_cache()
        return self._app

    def accessibles(self, role, timeout=TIMEOUT):
        """The program's showing accessibles of role, from a reading that went through: one
        that a vanishing object or a slow answer broke off is taken again."""
        def read():
            found = []

            def walk(node, depth=0):
                if node is None or depth > 12:
                    return
                if node.getRole() == role and node.getState().contains(pyatspi.STATE_SHOWING):
                    found.append(node)
                for i in range(node.childCount):
                    walk(node.getChildAtIndex(i), depth + 1)
            walk(self.app())
            return (found,)
        return wait_until("a whole reading of the program's accessibles", _tolerant(read),
                          timeout)[0]

    def dialog(self):
        def find():
            for d in self.accessibles(pyatspi.ROLE_DIALOG):
                if d.name == CAPTION:
                    return d
            return None
        return wait_until("the dialog on the accessibility bus", _tolerant(find))

    def buttons(self):
        """The dialog's buttons, top to bottom."""
        def find():
            found = []

            def walk(node):
                for i in range(node.childCount):
                    child = node.getChildAtIndex(i)
                    if child.getRole() == pyatspi.ROLE_PUSH_BUTTON:
                        found.append(child)
                    else:
                        walk(child)
            walk(self.dialog())
            return found
        return wait_until("the dialog's buttons", _tolerant(find))

    def focused_caption(self):
        for b in self.buttons():
            if b.getState().contains(pyatspi.STATE_FOCUSED):
                return b.name
        return None

    def wait_focus(self, caption):
        wait_until("the focus on " + repr(caption),
                   _tolerant(lambda: self.focused_caption() == caption))

    def boxes(self, timeout=TIMEOUT):
        return self.accessibles(pyatspi.ROLE_ALERT, timeout)

    def wait_box(self, timeout=TIMEOUT):
        """The one message box shown, read: caption, text, icon."""
        box = wait_until("a message box", lambda: self.boxes(timeout) or self.check_running(),
                         timeout)
        if len(box) != 1:
            raise Failure("%d message boxes at once" % len(box))
        return wait_until("the box to be read", _tolerant(lambda: self.BOX(self, box[0])))

    def wait_no_box(self):
        wait_until("the message box to go", lambda: not self.boxes())

    def button_rects(self):
        """Each button's extents in the dialog's client area, as AT-SPI gives them."""
        rects = []
        for b in self.buttons():
            e = b.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
            rects.append((e.x, e.y, e.width, e.height))
        return rects

    def click_button(self, index, scale=1):
        """A real click in the middle of a button."""
        x, y, w, h = self.button_rects()[index]
        left, top, _, _ = self.desktop.client_rect(self.window())
        self.desktop.click(left + (x + w // 2) * scale, top + (y + h // 2) * scale)


def box_parts(accessible):
    """What shows within a box, in order: its labels' texts, its icons and its push buttons."""
    labels, icons, buttons = [], [], []

    def walk(node):
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            role = child.getRole()
            showing = child.getState().contains(pyatspi.STATE_SHOWING)
            if role == pyatspi.ROLE_LABEL and showing and child.name:
                labels.append(child.name)
            elif role in (pyatspi.ROLE_ICON, pyatspi.ROLE_IMAGE) and showing:
                icons.append(child)
            elif role == pyatspi.ROLE_PUSH_BUTTON and showing:
                buttons.append(child)
            walk(child)
    walk(accessible)
    return labels, icons, buttons


class BoxButtons:
    """Pressing a box's buttons (its push buttons in self._buttons) through AT-SPI."""

    def press_ok(self):
        for b in self._buttons:
            if b.name.replace("_", "") == "OK":
                b.queryAction().doAction(0)
                return
        raise Failure("the box has no OK button: %r" % self.buttons)


class Box(BoxButtons):
    """A message box as it shows: text, icon, buttons and type over AT-SPI; its window, caption
    and owner over X11; the program's peak memory so far."""

    def __init__(self, program, accessible):
        self.accessible = accessible
        labels, icons, buttons = box_parts(accessible)
        self.type = accessible.name
        self.text = "\n".join(labels)
        self.icons = [i.name for i in icons]
        # The theme icon each picture is, by name (without a -symbolic ending).
        self.icon_names = [i.description.removesuffix("-symbolic") for i in icons]
        self.buttons = [b.name for b in buttons]
        self._buttons = buttons
        self.modal = accessible.getState().contains(pyatspi.STATE_MODAL)
        self.peak_rss_kib = program.peak_rss_kib()
        # AT-SPI may tell of the box a moment before the server has mapped its window.
        def alone():
            windows = program.box_windows()
            return windows if len(windows) == 1 else None
        self.window = wait_until("the box's window alone beside the dialog", alone)[0]
        self.caption = program.desktop.title(self.window)
        owner = self.window.get_wm_transient_for()
        self.transient_for = owner.id if owner is not None else None
        self.windows = [w.id for w in program.desktop.toplevels(program.pid)]

    @property
    def icon(self):
        if len(self.icon_names) != 1:
            raise Failure("expected one icon, saw %r" % self.icon_names)
        return self.icon_names[0]

    def __repr__(self):
        return "Box(type=%r, caption=%r, text=%r, icons=%r, buttons=%r)" % (
            self.type, self.caption, self.text, self.icon_names, self.buttons)


Program.BOX = Box


# Clipboard owners -------------------------------------------------------------------------------

class Owner:
    """clipowner (ours, with faults), which says on its stdout what it did."""

    NAME = "clipowner"

    def __init__(self, process):
        self.process = process
        self.lines = []

    def signal_answer(self):
        """Has the owner answer its stalled requests; returns once it has."""
        os.kill(self.process.pid, signal.SIGUSR1)
        self.wait_for("answered")

    def wait_for(self, said, timeout=TIMEOUT):
        """Waits until the owner has said the line said (see clipowner.cpp)."""
        deadline = time.monotonic() + timeout
        while said not in self.lines:
            text = _read_line(self.process.stdout.fileno(), max(deadline - time.monotonic(), 0),
                              f"{self.NAME} to say {said!r}")
            self.lines.extend(text.splitlines())

    def stop(self):
        """Stops the owner; returns all it said."""
        _stop(self.process)
        self.lines.extend(self.process.stdout.read().decode().splitlines())
        return self.lines

    def wait_gone(self, timeout=TIMEOUT):
        return self.process.wait(timeout=timeout)


# Memory cgroups ---------------------------------------------------------------------------------

class MemoryCgroup:
    """A memory cgroup of the test's own below the test process's: cgroup v2 where its memory
    controller is delegated here, else v1's memory controller. Skips the test with neither.
    Removed when the test ends, the processes it holds (only those the test put there) first."""

    def __init__(self, test):
        self.path = None
        for version, make in (("v2", self._v2), ("v1", self._v1)):
            try:
                self.path = make()
            except OSError:
                self.path = None
            if self.path:
                self.version = version
                break
        if not self.path:
            raise unittest.SkipTest("no memory cgroup may be made here (v2 or v1)")
        sys.stderr.write(f"memory cgroup {self.version}: {self.path}\n")
        test.addCleanup(self.remove)

    @staticmethod
    def _own(controller):
        with open("/proc/self/cgroup") as f:
            for line in f:
                number, controllers, path = line.rstrip("\n").split(":", 2)
                if (controller in controllers.split(",")) if controller else number == "0":
                    return path
        return None

    def _child(self, parent, control):
        if not os.path.isdir(parent):
            return None
        path = tempfile.mkdtemp(prefix="clipexport-", dir=parent)
        if not os.path.exists(os.path.join(path, control)):
            os.rmdir(path)
            return None
        return path

    def _v2(self):
        own = self._own(None)
        if own is None or not os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            return None
        self.files = ("memory.max", "memory.current")
        # Below the nearest cgroup, ours or above, that hands the memory controller down (a
        # cgroup with processes of its own can't).
        path = own
        while True:
            parent = "/sys/fs/cgroup" + path.rstrip("/")
            try:
                with open(os.path.join(parent, "cgroup.subtree_control")) as f:
                    handed_down = "memory" in f.read().split()
            except OSError:
                handed_down = False
            if handed_down:
                return self._child(parent, "memory.max")
            if path in ("", "/"):
                return None
            path = os.path.dirname(path.rstrip("/"))

    def _v1(self):
        own = self._own("memory")
        if own is None:
            return None
        self.files = ("memory.limit_in_bytes", "memory.usage_in_bytes")
        return self._child("/sys/fs/cgroup/memory" + own.rstrip("/"), "memory.limit_in_bytes")

    def joining(self, program):
        """Arguments for /bin/sh that put it in the cgroup and make it program (exec)."""
        procs = os.path.join(self.path, "cgroup.procs")
        return ["-c", f'echo $$ > "{procs}" && exec "$0"', program]

    def members(self):
        with open(os.path.join(self.path, "cgroup.procs")) as f:
            return [int(pid) for pid in f.read().split()]

    def limit(self, size):
        with open(os.path.join(self.path, self.files[0]), "w") as f:
            f.write(str(size))

    def usage(self):
        with open(os.path.join(self.path, self.files[1])) as f:
            return int(f.read())

    def remove(self):
        for pid in self.members():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until("the memory cgroup to empty", lambda: not self.members())
        wait_until("the memory cgroup to go", lambda: _try_rmdir(self.path))


def _try_rmdir(path):
    try:
        os.rmdir(path)
    except FileNotFoundError:
        return True
    except OSError:
        return False
    return True


# Small disks ------------------------------------------------------------------------------------

class SmallDisk:
    """A tmpfs of size bytes of the test's own, mounted on path (made if need be), for a disk that
    fills: root only, the test skipped otherwise. Unmounted when the test ends."""

    def __init__(self, test, path, size):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a small file system needs root")
        os.makedirs(path, exist_ok=True)
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs",
                               path], capture_output=True, text=True, timeout=30)
        if made.returncode != 0:
            raise unittest.SkipTest(f"no tmpfs could be mounted: {made.stderr.strip()}")
        self.path = path
        test.addCleanup(self.unmount)

    def free(self):
        """The bytes left to write."""
        fs = os.statvfs(self.path)
        return fs.f_bavail * fs.f_frsize

    def unmount(self):
        # Lazily: the program may still have it as its folder.
        subprocess.run(["umount", "-l", self.path], capture_output=True, timeout=30)


class ImageDisk(SmallDisk):
    """A loop image of size bytes with a file system of kind, mounted on path: "ext2" (no
    fallocate), or "exfat" through FUSE (no unnamed files, no fallocate; exfatprogs and exfat-fuse)
    with the mount's options. Root only, the test skipped where it cannot be had."""

    def __init__(self, test, path, size, kind, options=""):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a loop image needs root")
        os.makedirs(path, exist_ok=True)
        self.path = path
        self.loop = None
        image = path.rstrip("/") + ".img"
        with open(image, "wb") as f:
            f.truncate(size)
        test.addCleanup(os.unlink, image)
        mkfs = {"ext2": ["mkfs.ext2", "-q"], "exfat": ["mkfs.exfat"]}[kind]
        made = subprocess.run([*mkfs, image], capture_output=True, text=True, timeout=60)
        if made.returncode != 0:
            raise unittest.SkipTest(f"no {kind} image could be made: {made.stderr.strip()}")
        if kind == "ext2":
            mount = ["mount", "-o", "loop", image, path]
        else:
            loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True,
                                  text=True, timeout=30)
            if loop.returncode != 0:
                raise unittest.SkipTest(f"no loop device: {loop.stderr.strip()}")
            self.loop = loop.stdout.strip()
            mount = ["mount.exfat-fuse", *(["-o", options] if options else []), self.loop, path]
        mounted = subprocess.run(mount, capture_output=True, text=True, timeout=60)
        test.addCleanup(self.unmount)
        if mounted.returncode != 0:
            raise unittest.SkipTest(f"{kind} could not be mounted: {mounted.stderr.strip()}")

    def unmount(self):
        super().unmount()
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop], capture_output=True, timeout=30)


def free_bytes(path):
    """The bytes left to write on path's file system."""
    fs = os.statvfs(path)
    return fs.f_bavail * fs.f_frsize


# The rig ----------------------------------------------------------------------------------------

class Session:
    """A folder, and what runs in it and on the host, the display server a subclass starts
    (_open): programs and other processes, all stopped by pid when the rig closes, with
    whatever they left behind. Both rigs' own (X11's and Wayland's), so that each has the same
    process handling."""

    PREFIX = "clipexport-"

    def __init__(self):
        self.processes = []
        self.programs = []
        self.dir = None
        # What programs run on: its env() is theirs, Program takes it first, and stop() ends it.
        self.host = None

    def _open(self):
        """Starts the host, and what the rig keeps running on it."""
        raise NotImplementedError

    def _program(self, server, cwd, **kwargs):
        return Program(server, cwd, **kwargs)

    def __enter__(self):
        if _ending:
            raise unittest.SkipTest("the run is ending")
        _become_subreaper()
        try:
            self.dir = tempfile.mkdtemp(prefix=self.PREFIX)
            self._open()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for program in reversed(self.programs):
            program.stop()
        for process in reversed(self.processes):
            _stop(process)
        _stop_strays()
        if self.host:
            self.host.stop()
        _stop_strays()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def folder(self, name, mode=0o755):
        path = os.path.join(self.dir, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def start(self, args, **kwargs):
        kwargs.setdefault("env", self.host.env())
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(args, **kwargs)
        self.processes.append(process)
        _started.add(process.pid)
        return process

    def program(self, cwd=None, **kwargs):
        """The program under test (see Program), in cwd (by default the folder "work")."""
        program = self._program(self.host, cwd or self.folder("work"), **kwargs)
        self.programs.append(program)
        return program


class Rig(Session):
    """A Desktop and a folder, and what runs in them: programs and clipboard owners."""

    PREFIX = "clipexport-linux-"

    def __init__(self, resources=None):
        super().__init__()
        self.resources = resources
        self._offer = None

    def _open(self):
        self.host = Desktop(self.resources)

    @property
    def desktop(self):
        return self.host

    @property
    def display(self):
        return self.desktop.name

    @property
    def xvfb(self):
        return self.desktop.server

    # The clipboard -----------------------------------------------------------------------------

    def targets(self):
        try:
            result = self.desktop.run(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"],
                                      capture_output=True, text=True)
        except subprocess.TimeoutExpired:
            return []
        return result.stdout.splitlines() if result.returncode == 0 else []

    def paste(self, target):
        """What another client (xclip) gets for target now."""
        result = self.desktop.run(["xclip", "-selection", "clipboard", "-t", target, "-o"],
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
        wait_until(f"xclip to offer {target}",
                   lambda: target in self.targets() or process.poll() is not None)
        if process.poll() is not None:
            raise Failure(f"xclip did not take the clipboard for {target}")
        return process

    def offer(self, target, data):
        """The clipboard holds data under target alone, in place of what this offered before."""
        if self._offer is not None:
            _stop(self._offer)
        self._offer = self.xclip(target, self.write("offer.bin", data))
        return self._offer

    def owner(self, *args):
        """Starts clipowner with args; returns once it owns the clipboard."""
        owner = Owner(self.start([os.environ["CLIPOWNER"], *args], stdout=subprocess.PIPE))
        owner.wait_for("ready")
        return owner


class Test(unittest.TestCase):
    """A test case with a rig of its own for each test and the program started in it."""

    resources = None

    def setUp(self):
        if not PROGRAM:
            self.fail("CLIPEXPORT names no program")
        self.rig = Rig(self.resources).__enter__()
        self.addCleanup(self.rig.__exit__, None, None, None)
        self.desktop = self.rig.desktop
        self.folder = self.rig.dir

    def start(self, exe=None, cwd=None, env=None, bound_by_modes=False):
        return self.rig.program(cwd, exe=exe, env=env, bound_by_modes=bound_by_modes)


# The session ------------------------------------------------------------------------------------

def _dbus_send(*args):
    try:
        result = subprocess.run(["dbus-send", "--print-reply=literal", "--reply-timeout=10000",
                                 *args], capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        return None, "dbus-send timed out"
    return (result.stdout.strip() if result.returncode == 0 else None), result.stderr.strip()


def _accessibility_bus():
    """The session's accessibility bus, once its registry answers. Asked of our own session bus
    (which starts its launcher), never read from a display, so each session keeps its own; a
    slow start under load is waited for, up to a bound."""
    start = time.monotonic()
    deadline = start + 2 * TIMEOUT
    address, why = None, ""
    while True:
        if address is None:
            address, why = _dbus_send("--session", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                      "org.a11y.Bus.GetAddress")
            address = address or None
        if address is not None:
            answer, why = _dbus_send("--bus=" + address, "--dest=org.a11y.atspi.Registry",
                                     "/org/a11y/atspi/accessible/root",
                                     "org.freedesktop.DBus.Peer.Ping")
            if answer is not None:
                _note_slow("the accessibility bus", start)
                return address
        if time.monotonic() > deadline:
            raise Failure("no accessibility bus: " + why)
        time.sleep(0.2)


def _run_in_session():
    """Runs this script again inside a D-Bus session of its own, in a process group of its own;
    returns its exit code once it and everything it left have gone."""
    _become_subreaper()
    # AT-SPI's launcher puts its socket in XDG_RUNTIME_DIR, which parallel sessions would
    # otherwise share; HOME keeps a user's toolkit settings out.
    runtime = tempfile.mkdtemp(prefix="clipexport-session-")
    home = os.path.join(runtime, "home")
    os.mkdir(home)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=home, **{SESSION_MARK: "1"})
    for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
        env.pop(name, None)
    session = subprocess.Popen(
        ["dbus-run-session", "--", sys.executable, sys.argv[0], *sys.argv[1:]], env=env,
        start_new_session=True, preexec_fn=_end_with_parent)

    def forward(signum, _frame):
        session.send_signal(signum)
    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    try:
        return session.wait()
    finally:
        # Left over only when the tests died before their cleanups (a crash in a library), or
        # when the session's daemons outlive it.
        try:
            os.killpg(session.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        _stop_strays()
        shutil.rmtree(runtime, True)


def main():
    """Runs the calling test script's tests in a session of their own (see _run_in_session)."""
    if os.environ.get(SESSION_MARK) != "1":
        sys.exit(_run_in_session())
    # Ends the test running, with its cleanups, and skips the rest when CTest times them out or
    # the session's wrapper has gone.
    def end(*_):
        global _ending
        _ending = True
        sys.exit(1)
    signal.signal(signal.SIGTERM, end)
    runner = os.getppid()
    _end_with_parent()
    try:
        # The programs find the bus by this too, never by the display.
        os.environ["AT_SPI_BUS_ADDRESS"] = _accessibility_bus()
        # A sanitized program under load may take longer than libatspi's default to answer.
        pyatspi.setTimeout(10000, 30000)
        # pyatspi warns of libatspi names on every call; unittest would show each.
        unittest.main(verbosity=2, warnings="ignore")
    finally:
        if os.getppid() != runner:
            # Nobody is left to end the session's daemons (which hold CTest's output open).
            os.killpg(os.getpgrp(), signal.SIGKILL)
