"""The dialog tests' rig: a private X server, the real program in it, and the program read the
way a user and a screen reader see it (X11 for windows and pixels, AT-SPI for names and texts).

Every test runs under `dbus-run-session`, so AT-SPI's bus is its own. Each Desktop starts its
own Xvfb on a free display (-displayfd) and stops what it started by process id. Every wait is
bounded; none of them asserts how long anything took.
"""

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

# Generous: a sanitized GTK program on a busy two-core machine starts slowly.
TIMEOUT = 60.0
# How long a test lets the program go on before it concludes that something did not happen.
SETTLE = 0.7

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
HERE = os.path.dirname(os.path.abspath(__file__))


def wait_until(what, probe, timeout=TIMEOUT, interval=0.05):
    """The first true value of probe(); fails naming `what` when none comes within timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(interval)


def settle():
    time.sleep(SETTLE)


def program_env(extra=None):
    """The environment a program of the test runs in: the test's, without the settings that would
    change its density or look, plus `extra`."""
    env = dict(os.environ)
    for name in ("GDK_SCALE", "GDK_DPI_SCALE", "GTK_THEME", "GTK_CSD", "NO_AT_BRIDGE",
                 "GDK_BACKEND", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    # Leak checks on: the toolkit's own leaks are those the Linux tests suppress by name.
    env.pop("ASAN_OPTIONS", None)
    env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(HERE, "..", "lsan.supp")
    env.update(extra or {})
    return env


class Desktop:
    """A private X server. `resources` becomes the root window's RESOURCE_MANAGER, which GDK
    reads when a program connects (Xft.dpi is the font resolution)."""

    def __init__(self, resources=None, size="1280x1024"):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size + "x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + TIMEOUT
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise AssertionError("Xvfb gave no display number")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise AssertionError("Xvfb ended before it gave a display number")
                number += chunk
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
        self.name = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.name
        self.x = xdisplay.Display(self.name)
        self.root = self.x.screen().root
        if resources:
            self.root.change_property(self.atom("RESOURCE_MANAGER"), Xatom.STRING, 8,
                                      resources.encode())
        self.x.sync()

    def atom(self, name):
        return self.x.intern_atom(name)

    def stop(self):
        if getattr(self, "x", None):
            try:
                self.x.close()
            except Exception:
                pass
            self.x = None
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()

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

    def pixels(self, window, x, y, width, height):
        """Rows of (r, g, b) of a part of the window."""
        image = window.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data if isinstance(image.data, bytes) else image.data.encode("latin-1")
        stride = len(data) // height
        rows = []
        for row in range(height):
            line = data[row * stride:row * stride + width * 4]
            rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, width * 4, 4)])
        return rows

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
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"],
                       check=True, timeout=TIMEOUT)

    def keys(self, *names):
        subprocess.run(["xdotool", "key", "--delay", "60", *names], check=True, timeout=TIMEOUT)

    def focus_window(self):
        return subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True,
                              timeout=TIMEOUT).stdout.strip()


class Program:
    """A program under test in its own working folder."""

    def __init__(self, desktop, cwd, exe=None, env=None, args=()):
        self.desktop = desktop
        self.cwd = cwd
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [exe or PROGRAM, *args], cwd=self.cwd, env=program_env(env),
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self._app = None

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.output.close()

    def text_output(self):
        self.output.seek(0)
        return self.output.read().decode(errors="replace")

    def exit_code(self):
        try:
            return self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end")

    def assert_exit(self, expected):
        """Waits for the end; a leak report or any other surprise shows in the failure."""
        code = self.exit_code()
        if code != expected:
            raise AssertionError("the program ended with %d, not %d:\n%s"
                                 % (code, expected, self.text_output()))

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
            raise AssertionError("the program ended with %d:\n%s"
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
                self.check_running()
                return None
            self._app = wait_until("the program on the accessibility bus", find)
        # States and children change behind the cache's back; read them afresh.
        self._app.clear_cache()
        return self._app

    def accessibles(self, role):
        found = []

        def walk(node, depth=0):
            if node is None or depth > 12:
                return
            try:
                if node.getRole() == role and node.getState().contains(pyatspi.STATE_SHOWING):
                    found.append(node)
                for i in range(node.childCount):
                    walk(node.getChildAtIndex(i), depth + 1)
            except Exception:
                return
        walk(self.app())
        return found

    def dialog(self):
        def find():
            for d in self.accessibles(pyatspi.ROLE_DIALOG):
                if d.name == CAPTION:
                    return d
            return None
        return wait_until("the dialog on the accessibility bus", find)

    def buttons(self):
        """The dialog's buttons, top to bottom."""
        dialog = self.dialog()
        found = []

        def walk(node):
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child.getRole() == pyatspi.ROLE_PUSH_BUTTON:
                    found.append(child)
                else:
                    walk(child)
        walk(dialog)
        return found

    def focused_caption(self):
        for b in self.buttons():
            if b.getState().contains(pyatspi.STATE_FOCUSED):
                return b.name
        return None

    def wait_focus(self, caption):
        wait_until("the focus on " + repr(caption), lambda: self.focused_caption() == caption)

    def boxes(self):
        return self.accessibles(pyatspi.ROLE_ALERT)

    def wait_box(self):
        """The one message box shown, read: caption, text, icon."""
        box = wait_until("a message box", lambda: self.boxes() or self.check_running())
        if len(box) != 1:
            raise AssertionError("%d message boxes at once" % len(box))
        return Box(self, box[0])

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


class Box:
    def __init__(self, program, accessible):
        self.accessible = accessible
        labels, icons, buttons = [], [], []

        def walk(node):
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                role = child.getRole()
                showing = child.getState().contains(pyatspi.STATE_SHOWING)
                if role == pyatspi.ROLE_LABEL and showing and child.name:
                    labels.append(child.name)
                elif role in (pyatspi.ROLE_ICON, pyatspi.ROLE_IMAGE) and showing:
                    icons.append(child.name)
                elif role == pyatspi.ROLE_PUSH_BUTTON and showing:
                    buttons.append(child)
                walk(child)
        walk(accessible)
        self.text = "\n".join(labels)
        self.icons = icons
        self.buttons = [b.name for b in buttons]
        self._buttons = buttons
        windows = program.box_windows()
        self.caption = program.desktop.title(windows[0]) if len(windows) == 1 else None
        self.modal = accessible.getState().contains(pyatspi.STATE_MODAL)

    def press_ok(self):
        for b in self._buttons:
            if b.name.replace("_", "") == "OK":
                b.queryAction().doAction(0)
                return
        raise AssertionError("the box has no OK button: %r" % self.buttons)

    def __repr__(self):
        return "Box(caption=%r, text=%r, icons=%r, buttons=%r)" % (
            self.caption, self.text, self.icons, self.buttons)


class Clipboard:
    """The CLIPBOARD selection served by xclip, one target at a time, from exact bytes."""

    def __init__(self, folder):
        self.folder = folder
        self.server = None

    def offer(self, target, data):
        self.clear()
        path = os.path.join(self.folder, "offer.bin")
        with open(path, "wb") as f:
            f.write(data)
        self.server = subprocess.Popen(
            ["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("xclip to offer " + target, lambda: target in self.targets())

    def targets(self):
        try:
            return subprocess.run(
                ["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], capture_output=True,
                text=True, timeout=TIMEOUT).stdout.splitlines()
        except subprocess.TimeoutExpired:
            return []

    def clear(self):
        if self.server is not None:
            if self.server.poll() is None:
                self.server.terminate()
            self.server.wait(timeout=TIMEOUT)
            self.server = None


class DialogTest(unittest.TestCase):
    """A test case with a desktop for each test and helpers to start programs in it."""

    resources = None

    def setUp(self):
        if not PROGRAM:
            self.fail("CLIPEXPORT names no program")
        self.desktop = Desktop(self.resources)
        self.addCleanup(self.desktop.stop)
        self.folder = tempfile.mkdtemp(prefix="clipexport-dialog-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.clipboard = Clipboard(self.folder)
        self.addCleanup(self.clipboard.clear)

    def start(self, exe=None, cwd=None, env=None):
        if cwd is None:
            cwd = os.path.join(self.folder, "work")
            os.makedirs(cwd, exist_ok=True)
        program = Program(self.desktop, exe=exe, cwd=cwd, env=env)
        self.addCleanup(program.stop)
        return program


def main():
    """Runs the calling test script's tests inside a D-Bus session of their own, whose
    accessibility bus is theirs alone: AT-SPI's launcher puts its socket in XDG_RUNTIME_DIR, which
    parallel sessions would otherwise share."""
    if os.environ.get("CLIPEXPORT_DIALOG_SESSION") != "1":
        runtime = tempfile.mkdtemp(prefix="clipexport-session-")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, CLIPEXPORT_DIALOG_SESSION="1")
        # A process group of its own: what the tests start is in it, and goes with it.
        session = subprocess.Popen(
            ["dbus-run-session", "--", sys.executable, sys.argv[0], *sys.argv[1:]], env=env,
            start_new_session=True)

        def forward(signum, _frame):
            session.send_signal(signum)
        signal.signal(signal.SIGTERM, forward)
        signal.signal(signal.SIGINT, forward)
        code = session.wait()
        # Left over only when the tests died before their cleanups (a crash in a library).
        try:
            os.killpg(session.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        shutil.rmtree(runtime, True)
        sys.exit(code)
    # Ends the tests, and with them every cleanup, when CTest times them out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    # pyatspi warns of libatspi names on every call; unittest would show each.
    unittest.main(verbosity=2, warnings="ignore")
