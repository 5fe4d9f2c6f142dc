"""The rig of the desktops' own compositors: GNOME's mutter and KDE's KWin, each headless with
Xwayland, beside sway's rig (wlrig). One compositor serves all the cases of a test class.

Both take the first free X display from :0 and have no say in it, so each test script runs in
mount and network namespaces of its own (main()): a fresh /tmp, and abstract sockets of its own,
where no other X server can be met and none of ours is seen. As root that takes nothing more; as
an unprivileged user the namespaces come with a user namespace that maps us to root.

The program runs in one of three builds (BUILDS): GDK on Wayland with DISPLAY set and unset (the
Wayland requestor), and GDK on X11 through Xwayland (the X11 requestor). Buttons are pressed and
boxes read and closed through AT-SPI, which reaches the program on either backend; the seat's
keyboard gives the dialog the focus that brings it the clipboard's offer. Clipboard owners: on
Wayland wlowner (ours, wlr-data-control: KWin only) or wl-copy, on X11 clipowner (ours); KWin
bridges an X11 selection only while an X11 window is active, so there clipowner shows a window and
the dialog is activated again through KWin's scripting. Every wait is bounded, and everything
started is stopped by pid (the X11 rig's Session).
"""

import json
import os
import signal
import shutil
import subprocess
import sys
import tempfile

import rig as xrig  # noqa: E402
from rig import CAPTION, Failure, TIMEOUT, wait_until  # noqa: E402,F401
from rig.exports import TITLE  # noqa: E402

BOX_TIMEOUT, CAPTIONS, TARGETS = xrig.BOX_TIMEOUT, xrig.CAPTIONS, xrig.TARGETS
NAMESPACE_MARK = "CLIPEXPORT_TEST_NAMESPACE"
KEEP_MARK = "CLIPEXPORT_TEST_KEEP_TMP"

# How the program is started: GDK's backend and whether it sees the X server.
BUILDS = {
    "wayland": {"GDK_BACKEND": "wayland"},
    "wayland-no-x": {"GDK_BACKEND": "wayland", "DISPLAY": None, "XAUTHORITY": None},
    "x11": {"GDK_BACKEND": "x11"},
}

# What the compositor runs as its session: it writes down the environment the compositor gave
# it, then waits to be stopped.
SESSION_SCRIPT = """#!/bin/sh
printf '%s\\n' "$$" "$DISPLAY" "$XAUTHORITY" > "$0.env.new" && mv "$0.env.new" "$0.env"
exec sleep 2147483647
"""


# Run first thing in the namespaces: nothing mounted here may reach the mounts outside, then a
# fresh /tmp. Where the root is no mount point (a plain chroot), it cannot be made private; the
# fresh /tmp is then kept only if it did not show up outside too (a mount made under a shared one
# is shared with its copies), and otherwise taken down again, which takes the copies with it.
# What the run reads or writes under the outer /tmp (a checkout cloned there, its build, TMPDIR:
# the names in CLIPEXPORT_TEST_KEEP_TMP, one a line) is bound into the fresh one from the outer
# /tmp, still open as descriptor 3 (taken as it is: mount must not resolve the path anew).
NAMESPACE_PREPARE = """
tmp() { mount -t tmpfs -o mode=1777 clipexport /tmp; }
exec 3</tmp || exit 1
if mount --make-rprivate / 2>/dev/null; then
  tmp || exit 1
else
  tmp || exit 1
  if grep -qE '^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /tmp [^ ]+ ([^ -][^ ]* )*shared:' /proc/self/mountinfo; then
    umount /tmp
    echo "the root's mount is shared with the outside: no /tmp of our own here" >&2
    exit 1
  fi
fi
printf '%s' "$CLIPEXPORT_TEST_KEEP_TMP" | while IFS= read -r name; do
  [ -n "$name" ] || continue
  if [ -d "/proc/self/fd/3/$name" ]; then mkdir "/tmp/$name"; else : > "/tmp/$name"; fi &&
    mount --no-canonicalize --rbind "/proc/self/fd/3/$name" "/tmp/$name" || exit 1
done || exit 1
exec 3<&-
mkdir -m 1777 /tmp/.X11-unix && exec "$@"
"""


def outer_tmp_names():
    """The entries of /tmp that the run needs to see: those that hold the working folder, the
    interpreter, the script, TMPDIR, or a path named by the environment."""
    paths = [os.getcwd(), sys.executable, sys.argv[0], tempfile.gettempdir()]
    for value in os.environ.values():
        paths += [p for p in value.split(os.pathsep) if p.startswith("/")]
    names = set()
    for path in paths:
        parts = os.path.realpath(path).split(os.sep)
        # The X11 sockets' folder is the one thing of /tmp's that must be the run's own.
        if len(parts) > 2 and parts[1] == "tmp" and parts[2] and parts[2] != ".X11-unix":
            names.add(parts[2])
    return sorted(names)


def reexec_in_namespaces():
    """Runs the calling script again, from the start, in mount and network namespaces of its own
    with a fresh /tmp (see above); returns at once where it already runs in them."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return
    unshare = ["unshare", "--mount", "--net", "--propagation", "unchanged"]
    if os.geteuid() != 0:
        unshare.insert(1, "--map-root-user")
    os.environ[NAMESPACE_MARK] = "1"
    os.environ[KEEP_MARK] = "".join(name + "\n" for name in outer_tmp_names())
    # The same process all the way (exec), so that CTest's signals reach it.
    os.execvp(unshare[0], [*unshare, "sh", "-c", NAMESPACE_PREPARE, "sh", sys.executable,
                           *sys.argv])


def main():
    """Runs the calling test script in namespaces of its own (see above), then as the X11 rig's
    main() does, in a D-Bus session of its own."""
    reexec_in_namespaces()
    xrig.main()


class Compositor:
    """A headless compositor with Xwayland, in a runtime folder of its own; its session is
    SESSION_SCRIPT, which tells the rig DISPLAY and XAUTHORITY."""

    NAME = None

    def __init__(self, folder):
        self.folder = folder
        self.runtime = tempfile.mkdtemp(prefix="runtime-", dir=folder)
        os.chmod(self.runtime, 0o700)
        self.socket = os.path.join(self.runtime, "wayland-clipexport")
        self.session = os.path.join(folder, "session")
        with open(self.session, "w") as f:
            f.write(SESSION_SCRIPT)
        os.chmod(self.session, 0o755)
        self.log = tempfile.TemporaryFile()
        env = xrig.program_env()
        env.update(XDG_RUNTIME_DIR=self.runtime, **self._environment())
        self.server = subprocess.Popen(self._command(), env=env, stdin=subprocess.DEVNULL,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        xrig._started.add(self.server.pid)
        self.sleeper = None
        try:
            self.sleeper, self.display, self.authority = wait_until(
                f"{self.NAME}'s session", self._session_env)
            wait_until(f"{self.NAME}'s socket", lambda: os.path.exists(self.socket))
        except BaseException:
            self.stop()
            raise

    def _environment(self):
        return {}

    def _command(self):
        raise NotImplementedError

    def _session_env(self):
        if self.server.poll() is not None:
            raise Failure("%s ended with %d:\n%s" % (self.NAME, self.server.returncode,
                                                      self.text_log()))
        try:
            with open(self.session + ".env") as f:
                pid, display, authority = f.read().split("\n")[:3]
        except OSError:
            return None
        xrig._started.add(int(pid))
        return int(pid), display, authority

    def text_log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-4000:]

    def env(self, extra=None):
        """A client's environment: Wayland and X11 both reachable, GDK on Wayland, with extra
        on top (a value of None removes the variable)."""
        env = xrig.program_env()
        env.update(GDK_BACKEND="wayland", WAYLAND_DISPLAY=self.socket, DISPLAY=self.display)
        if self.authority:
            env["XAUTHORITY"] = self.authority
        env.update(extra or {})
        return {name: value for name, value in env.items() if value is not None}

    def stop(self):
        if self.sleeper:
            xrig.procs.stop_pid(self.sleeper)
            xrig._started.discard(self.sleeper)
        xrig._stop(self.server)
        self.log.close()


class Mutter(Compositor):
    """GNOME's compositor. Its seat gets a keyboard with the first key sent through its
    remote-desktop D-Bus API; until then no window has the focus."""

    NAME = "mutter"

    def _command(self):
        return ["mutter", "--headless", "--wayland", "--virtual-monitor", "1280x1024",
                "--wayland-display", self.socket, "--", self.session]

    def __init__(self, folder):
        super().__init__(folder)
        self.remote = None
        try:
            self.remote = RemoteDesktop()
            # A key that types nothing: the seat has a keyboard from now on.
            self.remote.key(0xFFE1)  # Shift_L
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.remote:
            self.remote.close()
        super().stop()


_bus = []  # our session bus connection, kept: mutter ends a remote-desktop session with it


def bus_call(name, path, interface, method, signature=None, *args):
    """A method call on our session bus; its answer, unpacked."""
    from gi.repository import Gio, GLib
    if not _bus:
        _bus.append(Gio.bus_get_sync(Gio.BusType.SESSION, None))
    bus = _bus[0]
    parameters = GLib.Variant(signature, args) if signature else None
    return bus.call_sync(name, path, interface, method, parameters, None, 0,
                         int(TIMEOUT * 1000), None).unpack()


def bus_error():
    from gi.repository import GLib
    return GLib.Error


class RemoteDesktop:
    """A session of mutter's remote-desktop API on our session bus, for keys."""

    def __init__(self):
        def create():
            try:
                return bus_call("org.gnome.Mutter.RemoteDesktop",
                                "/org/gnome/Mutter/RemoteDesktop",
                                "org.gnome.Mutter.RemoteDesktop", "CreateSession")
            except bus_error():
                return None
        self.path = wait_until("mutter's remote desktop", create)[0]
        self._session("Start")

    def _session(self, method, signature=None, *args):
        return bus_call("org.gnome.Mutter.RemoteDesktop", self.path,
                        "org.gnome.Mutter.RemoteDesktop.Session", method, signature, *args)

    def key(self, keysym):
        for pressed in (True, False):
            self._session("NotifyKeyboardKeysym", "(ub)", keysym, pressed)

    def close(self):
        try:
            self._session("Stop")
        except Exception:
            pass


class KWin(Compositor):
    """KDE's compositor, from a copy of its binary: the installed one carries a file capability
    that this machine's bounding set may lack, and a copy carries none."""

    NAME = "kwin"

    def _command(self):
        binary = os.path.join(self.folder, "kwin_wayland")
        shutil.copy(shutil.which("kwin_wayland"), binary)
        return [binary, "--virtual", "--width", "1280", "--height", "1024", "--socket",
                self.socket, "--xwayland", "--", self.session]

    def activate(self, pid, caption):
        """Activates the window of process pid with caption, through KWin's scripting."""
        self._scripts = getattr(self, "_scripts", 0) + 1
        name = f"clipexport-activate-{self._scripts}"
        path = os.path.join(self.folder, name + ".js")
        with open(path, "w") as f:
            f.write("var all = workspace.clientList();\n"
                    "for (var i = 0; i < all.length; ++i)\n"
                    f"    if (all[i].pid == {pid} && all[i].caption == {json.dumps(caption)})\n"
                    "        workspace.activeClient = all[i];\n")
        script = bus_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                          "(ss)", path, name)[0]
        bus_call("org.kde.KWin", f"/{script}", "org.kde.kwin.Script", "run")
        bus_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                 "(s)", name)


class Box(xrig.BoxButtons):
    """A message box as AT-SPI shows it: text, type and buttons (the caption is the window
    manager's to show, and on Wayland GTK draws it as one more label: left out)."""

    def __init__(self, program, accessible):
        labels, _, buttons = xrig.box_parts(accessible)
        self.type = accessible.name
        self.text = "\n".join(label for label in labels
                              if label not in ("Error", TITLE))
        self.buttons = [b.name.replace("_", "") for b in buttons]
        self._buttons = buttons
        self.peak_rss_kib = program.peak_rss_kib()

    def __repr__(self):
        return "Box(type=%r, text=%r, buttons=%r)" % (self.type, self.text, self.buttons)


class Program(xrig.Program):
    """The program under test in one of BUILDS, read through AT-SPI alone."""

    BOX = Box


    def wait_active(self):
        """Waits until the dialog's window is the active one (and so has the keyboard, and
        with it the clipboard's latest offer)."""
        import pyatspi
        wait_until("the dialog to be active", xrig._tolerant(
            lambda: self.dialog().getState().contains(pyatspi.STATE_ACTIVE)))


class Rig(xrig.Session):
    """A compositor and a folder, and what runs in them: programs and clipboard owners."""

    PREFIX = "clipexport-desktop-"

    def __init__(self, compositor):
        super().__init__()
        self.compositor_class = compositor

    def _open(self):
        self.host = self.compositor_class(self.dir)

    @property
    def compositor(self):
        return self.host

    def _program(self, server, cwd, **kwargs):
        return Program(server, cwd, **kwargs)

    def run(self, args, env=None, **kwargs):
        kwargs.setdefault("timeout", TIMEOUT)
        return subprocess.run(args, env=self.compositor.env(env), **kwargs)

    # The clipboard as X11 clients see it -----------------------------------------------------

    def x11_targets(self):
        try:
            result = self.run(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"],
                              capture_output=True, text=True)
        except subprocess.TimeoutExpired:
            return []
        return result.stdout.splitlines() if result.returncode == 0 else []

    def x11_owner(self, *args):
        """clipowner (ours) on Xwayland with args; returns once it owns the clipboard."""
        owner = xrig.Owner(self.start([os.environ["CLIPOWNER"], *args],
                                      stdout=subprocess.PIPE))
        owner.wait_for("ready")
        # The compositor's bridge asks what it offers, and then offers it on Wayland too.
        owner.wait_for("request TARGETS")
        xrig.settle()
        return owner

    # The clipboard as Wayland clients see it -------------------------------------------------

    def wl_copy(self, mime, path):
        """wl-copy serving the file under mime, in the foreground so it is ours to stop; once
        X11 clients see it through the bridge (which asks nothing of the Wayland focus)."""
        with open(path, "rb") as source:
            process = self.start(["wl-copy", "--foreground", "--type", mime], stdin=source,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(f"wl-copy to offer {mime}",
                   lambda: mime in self.x11_targets() or process.poll() is not None)
        if process.poll() is not None:
            raise Failure(f"wl-copy did not take the clipboard for {mime}")
        return WlCopy(process, self, mime)


    def wl_owner(self, *args):
        """wlowner (ours, wlr-data-control: KWin) with args; returns once it owns the
        clipboard."""
        owner = xrig.Owner(self.start([os.environ["WLOWNER"], *args], stdout=subprocess.PIPE))
        owner.NAME = "wlowner"
        owner.wait_for("ready")
        return owner


class WlCopy:
    """wl-copy as an owner: stalled by SIGSTOP (it takes requests and answers none)."""

    def __init__(self, process, rig, mime):
        self.process = process
        self.rig = rig
        self.mime = mime

    def stall(self):
        os.kill(self.process.pid, signal.SIGSTOP)

    def die_in(self, seconds):
        """SIGKILL in seconds, from a timer thread of ours (by pid)."""
        import threading
        timer = threading.Timer(seconds, lambda: self._kill())
        timer.daemon = True
        timer.start()

    def _kill(self):
        try:
            os.kill(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def stop(self):
        try:
            os.kill(self.process.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
        xrig._stop(self.process)
        # Until X11 clients no longer see its offer, the next owner's of the same type could be
        # taken for it.
        wait_until("wl-copy's offer to go", lambda: self.mime not in self.rig.x11_targets())
