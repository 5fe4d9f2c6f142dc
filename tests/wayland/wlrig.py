"""The Wayland tests' rig: a headless sway of its own, run as an unprivileged user (it refuses
root) with a runtime folder of its own, its socket handed to clients by absolute path; a keyboard
of ours in its seat, created before the program starts and kept for the run; clipboard owners
(wlowner, ours, with faults, and wl-copy) through wlr-data-control, which needs no focus; and the
real program on it with GDK_BACKEND=wayland and no DISPLAY, read over AT-SPI and sway's tree.

The session, the AT-SPI readings and the process handling are the X11 rig's (tests/linux/rig):
every wait is bounded, and everything started is stopped by pid when the rig closes, also when a
test fails.
"""

import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time


import rig as xrig  # noqa: E402
from rig import Failure, TIMEOUT, CAPTION, wait_until  # noqa: E402

# The X11 rig's, for the tests.
main = xrig.main
BOX_TIMEOUT, CAPTIONS, TARGETS = xrig.BOX_TIMEOUT, xrig.CAPTIONS, xrig.TARGETS

USER = "nobody"  # whom sway runs as when the tests run as root


def as_compositor_user(command):
    """command, run as the compositor's user (as root; otherwise we are that user already)."""
    if os.geteuid() != 0:
        return command
    return ["setpriv", f"--reuid={USER}", "--regid=nogroup", "--clear-groups", *command]
SWAY_CONFIG = """xwayland disable
output HEADLESS-1 resolution 1280x1024
focus_follows_mouse no
"""


def _line(process, what, timeout=TIMEOUT):
    return xrig._read_line(process.stdout.fileno(), timeout, what).strip()


class Compositor:
    """A headless sway as USER, in a runtime folder of its own."""

    def __init__(self, xwayland=False):
        account = pwd.getpwnam(USER)
        self.runtime = tempfile.mkdtemp(prefix="clipexport-sway-")
        if os.geteuid() == 0:
            os.chown(self.runtime, account.pw_uid, account.pw_gid)
        os.chmod(self.runtime, 0o700)
        config = os.path.join(self.runtime, "config")
        with open(config, "w") as f:
            f.write(SWAY_CONFIG.replace("disable", "force") if xwayland else SWAY_CONFIG)
        os.chmod(config, 0o644)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.runtime,
            "XDG_RUNTIME_DIR": self.runtime,
            "WLR_BACKENDS": "headless",
            "WLR_RENDERER": "pixman",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "LC_ALL": "C.UTF-8",
        }
        self.log = tempfile.TemporaryFile()
        command = ["sway", "-c", config]
        if os.geteuid() == 0:
            command = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}",
                       "--clear-groups", *command]
        self.server = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        xrig._started.add(self.server.pid)
        try:
            self.socket = wait_until("sway's socket", self._socket)
            self.ipc = wait_until("sway's IPC socket", self._ipc)
        except BaseException:
            self.stop()
            raise

    def _running(self):
        if self.server.poll() is not None:
            raise Failure("sway ended with %d:\n%s" % (self.server.returncode, self.text_log()))

    def _socket(self):
        self._running()
        for name in os.listdir(self.runtime):
            if name.startswith("wayland-") and not name.endswith(".lock"):
                return os.path.join(self.runtime, name)
        return None

    def _ipc(self):
        self._running()
        for name in os.listdir(self.runtime):
            if name.startswith("sway-ipc"):
                return os.path.join(self.runtime, name)
        return None

    def text_log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-4000:]

    def env(self, extra=None):
        env = xrig.program_env(extra)
        env["GDK_BACKEND"] = "wayland"
        env["WAYLAND_DISPLAY"] = self.socket
        env.pop("DISPLAY", None)
        env.update(extra or {})
        return env

    def swaymsg(self, *args):
        result = subprocess.run(["swaymsg", "-s", self.ipc, *args], capture_output=True,
                                text=True, timeout=TIMEOUT)
        if result.returncode != 0:
            raise Failure("swaymsg %r: %s" % (args, result.stderr.strip()))
        return result.stdout

    def windows(self, pid=None):
        """The windows sway manages (of process pid): dicts with name, pid, focused, rect."""
        found = []

        def walk(node):
            if node.get("pid") is not None and (pid is None or node["pid"] == pid):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(self.swaymsg("-t", "get_tree")))
        return found

    def screenshot(self, rect):
        """What the output shows within rect (x, y, width, height), 4 bytes a pixel (R, G, B,
        pad) as the X11 rig's, through grim (wlroots' screen copy)."""
        result = subprocess.run(["grim", "-g", "%d,%d %dx%d" % tuple(rect), "-t", "ppm", "-"],
                                env=self.env(), capture_output=True, timeout=TIMEOUT)
        if result.returncode != 0:
            raise Failure("grim: " + result.stderr.decode(errors="replace").strip())
        # A binary PPM: "P6", width, height, the largest value, then the pixels.
        fields = result.stdout.split(maxsplit=4)
        pixels = fields[4]
        return b"".join(pixels[i:i + 3] + b"\0" for i in range(0, len(pixels), 3))

    def content_rect(self, window):
        """Where a window of windows() shows its content on the output."""
        outer, inner = window["rect"], window["window_rect"]
        return (outer["x"] + inner["x"], outer["y"] + inner["y"], inner["width"],
                inner["height"])

    def x_display(self):
        """DISPLAY and XAUTHORITY of the Xwayland the compositor runs (with xwayland), as its
        own clients get them."""
        path = os.path.join(self.runtime, "display")
        self.swaymsg("exec", f"printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > {path}.new"
                     f" && mv {path}.new {path}")
        wait_until("sway's DISPLAY", lambda: os.path.exists(path))
        with open(path) as f:
            display, authority = (f.read().split("\n") + ["", ""])[:2]
        return {"DISPLAY": display, "XAUTHORITY": authority}

    def stop(self):
        xrig._stop(self.server)
        self.log.close()
        shutil.rmtree(self.runtime, ignore_errors=True)


class Keyboard:
    """vkbd (ours): one virtual keyboard in the seat for the whole run."""

    def __init__(self, rig):
        self.process = rig.start([os.environ["VKBD"]], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        if _line(self.process, "the keyboard") != "ready":
            raise Failure("vkbd did not start")

    def key(self, *names):
        for name in names:
            self.process.stdin.write((name + "\n").encode())
            self.process.stdin.flush()
            if _line(self.process, "the key " + name) != "ok":
                raise Failure("vkbd failed on " + name)
            time.sleep(0.06)


class Owner(xrig.Owner):
    """wlowner (ours, with faults), which says on its stdout what it did."""

    NAME = "wlowner"


class Box(xrig.BoxButtons):
    """A message box as AT-SPI shows it; its caption from sway."""

    def __init__(self, program, accessible):
        labels, _, buttons = xrig.box_parts(accessible)
        self.type = accessible.name
        self.buttons = [b.name.replace("_", "") for b in buttons]
        self._buttons = buttons
        self.peak_rss_kib = program.peak_rss_kib()
        others = wait_until("the box's window beside the dialog", lambda: [
            w for w in program.compositor.windows(program.pid) if w.get("name") != CAPTION])
        self.caption = others[0].get("name")
        # On Wayland GTK draws the title bar itself: its title is a label too.
        self.text = "\n".join(label for label in labels if label != self.caption)

    def __repr__(self):
        return "Box(type=%r, caption=%r, text=%r, buttons=%r)" % (
            self.type, self.caption, self.text, self.buttons)


class Program(xrig.Program):
    """The program under test on the compositor; AT-SPI readings as on X11."""

    def __init__(self, compositor, cwd, env=None):
        self.compositor = compositor
        super().__init__(compositor, cwd, env=env)

    def window(self):
        def find():
            self.check_running()
            for w in self.compositor.windows(self.pid):
                if w.get("name") == CAPTION:
                    return w
            return None
        return wait_until("the dialog's window", find)

    def wait_focused(self):
        wait_until("the dialog to have the focus", lambda: any(
            w.get("focused") and w.get("name") == CAPTION
            for w in self.compositor.windows(self.pid)) or self.check_running())

    BOX = Box

    def close(self):
        boxes = self.boxes()
        if boxes:
            raise Failure("a box still shows: %r" % Box(self, boxes[0]))
        self.compositor.swaymsg(f"[con_id={self.window()['id']}]", "kill")
        self.assert_exit(0)


class Rig(xrig.Session):
    """A compositor, a keyboard and a folder, and what runs in them."""

    PREFIX = "clipexport-wayland-"

    def __init__(self, xwayland=False):
        super().__init__()
        self.xwayland = xwayland
        self.keyboard = None

    def _open(self):
        self.host = Compositor(self.xwayland)
        self.keyboard = Keyboard(self)

    @property
    def compositor(self):
        return self.host

    def _program(self, server, cwd, **kwargs):
        return Program(server, cwd, **kwargs)

    # The clipboard -----------------------------------------------------------------------------

    def types(self):
        """The MIME types offered now, as wl-paste (data control, no focus) sees them."""
        try:
            result = subprocess.run(["wl-paste", "--list-types"], env=self.compositor.env(),
                                    capture_output=True, text=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return []
        return result.stdout.splitlines() if result.returncode == 0 else []

    def paste(self, mime):
        """What another client (wl-paste, through data control) gets for mime now."""
        result = subprocess.run(["wl-paste", "--no-newline", "--type", mime],
                                env=self.compositor.env(), capture_output=True, timeout=TIMEOUT)
        if result.returncode != 0:
            raise Failure(f"wl-paste {mime} failed: {result.stderr.decode().strip()}")
        return result.stdout

    def owner(self, *args):
        """Starts wlowner with args; returns once it owns the clipboard."""
        owner = Owner(self.start([os.environ["WLOWNER"], *args], stdout=subprocess.PIPE))
        owner.wait_for("ready")
        return owner

    def wl_copy(self, mime, path):
        """wl-copy serving the file under mime, in the foreground so it is ours to stop."""
        with open(path, "rb") as source:
            process = self.start(["wl-copy", "--foreground", "--type", mime], stdin=source,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(f"wl-copy to offer {mime}",
                   lambda: mime in self.types() or process.poll() is not None)
        if process.poll() is not None:
            raise Failure(f"wl-copy did not take the clipboard for {mime}")
        return process

    def clear(self):
        subprocess.run(["wl-copy", "--clear"], env=self.compositor.env(), timeout=TIMEOUT,
                       check=True)
        wait_until("the clipboard to be empty", lambda: not self.types())
