"""The X11 pieces the benchmarks and the soak share: a private X server (the Linux tests' rig
starts it), the xdrive tool, and xclip as a clipboard owner."""

import subprocess

import files
import rig as xrig
from rig.procs import stop_pid as stop


class Xvfb:
    """A private X server, started by the Linux tests' rig (on a display number of its own
    choosing); stopping it also stops whatever was left behind by processes started here."""

    def __init__(self):
        self.rig = xrig.Rig()
        self.rig.__enter__()
        self.display = self.rig.display
        self.pid = self.rig.xvfb.pid

    def stop(self):
        self.rig.__exit__(None, None, None)


class XDrive:
    """The xdrive tool: clicks, spawns and waits for windows, timed from the X server's side."""

    def __init__(self, tool, env, cwd):
        self.process = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env, cwd=cwd, text=True, bufsize=1)

    def ask(self, *words):
        self.process.stdin.write("\t".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().split()
        if not answer or answer[0] != "ok":
            raise files.Failed(f"xdrive {words[0]}: {' '.join(answer) or 'no answer'}")
        return answer[1:]

    def spawn(self, title, argv, seconds=60):
        pid, window, micros = self.ask("spawn", title, int(seconds * 1000), *argv)
        return int(pid), int(window), int(micros)

    def click(self, window, x, y):
        self.ask("click", window, x, y)

    def box(self, window, seconds=120):
        """The next top-level window mapped since the click: its id, the microseconds from the
        click, and its title."""
        self.process.stdin.write(f"box\t{window}\t{int(seconds * 1000)}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().rstrip("\n").split(" ", 3)
        if answer[0] != "ok":
            raise files.Failed("xdrive box: " + " ".join(answer))
        return int(answer[1]), int(answer[2]), answer[3] if len(answer) > 3 else ""

    def dismiss(self, box, seconds=10):
        self.ask("dismiss", box, int(seconds * 1000))

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            stop(self.process.pid)
            self.process.wait()


class XclipOwner:
    """xclip serving one file under one target of CLIPBOARD, in the foreground, until stopped."""

    def __init__(self, target, path, env):
        self.env = env
        self.process = subprocess.Popen(
            ["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=env)
        self.pid = self.process.pid

        def offered():
            targets = subprocess.run(
                ["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"],
                capture_output=True, env=env, timeout=30).stdout.decode(errors="replace")
            return target in targets.splitlines()

        if not files.wait_for(offered, 60, 0.05):
            self.stop()
            raise files.Failed(f"xclip does not offer {target}")

    def stop(self):
        stop(self.process.pid)
        self.process.wait()


