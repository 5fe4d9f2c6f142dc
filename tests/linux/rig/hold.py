"""Holding one program still at a chosen point: its first open of a file in a folder waits,
through fanotify's permission events, until the test lets it go. The program makes its spool (an
unnamed file in its folder) once the owner has named its targets and before it asks for the
data, so a hold there puts the test between the two. Every other open in the folder, the test's
own included, goes through at once. Root only (fanotify's permission events need it): the test is
skipped otherwise."""

import ctypes
import os
import select
import struct
import threading
import unittest

from . import TIMEOUT, Failure

_FAN_CLOEXEC = 0x01
_FAN_CLASS_CONTENT = 0x04
_FAN_MARK_ADD = 0x01
_FAN_OPEN_PERM = 0x00010000
_FAN_EVENT_ON_CHILD = 0x08000000
_FAN_ALLOW = 0x01
_AT_FDCWD = -100
# struct fanotify_event_metadata: event_len, vers, reserved, metadata_len, mask, fd, pid
_EVENT = struct.Struct("IBBHQii")


class OpenHold:
    """Holds pid's first open of a file in folder (its spool, say) until release(); started at
    once, ended by the test's cleanup, which lets everything go."""

    def __init__(self, test, folder, pid):
        if os.geteuid() != 0:
            raise unittest.SkipTest("holding an open with fanotify needs root")
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64,
                                       ctypes.c_int, ctypes.c_char_p]
        self._fd = libc.fanotify_init(_FAN_CLOEXEC | _FAN_CLASS_CONTENT, os.O_RDONLY)
        if self._fd < 0:
            raise unittest.SkipTest(f"no fanotify: {os.strerror(ctypes.get_errno())}")
        if libc.fanotify_mark(self._fd, _FAN_MARK_ADD, _FAN_OPEN_PERM | _FAN_EVENT_ON_CHILD,
                              _AT_FDCWD, os.fsencode(folder)) != 0:
            error = ctypes.get_errno()
            os.close(self._fd)
            raise unittest.SkipTest(f"no fanotify mark on {folder}: {os.strerror(error)}")
        self._pid = pid
        self._held = None  # the event's descriptor, until it is answered
        self._caught = threading.Event()
        self._lock = threading.Lock()
        self._stop_read, self._stop_write = os.pipe()
        self._thread = threading.Thread(target=self._answer, daemon=True)
        self._thread.start()
        test.addCleanup(self.close)

    def _allow(self, fd):
        os.write(self._fd, struct.pack("iI", fd, _FAN_ALLOW))
        os.close(fd)

    def _answer(self):
        while True:
            ready, _, _ = select.select([self._fd, self._stop_read], [], [])
            if self._stop_read in ready:
                return
            data = os.read(self._fd, 4096)
            for at in range(0, len(data), _EVENT.size):
                length, _, _, _, _, fd, pid = _EVENT.unpack_from(data, at)
                if length != _EVENT.size or fd < 0:
                    continue
                with self._lock:
                    if pid == self._pid and not self._caught.is_set():
                        self._held = fd
                        self._caught.set()
                        continue
                self._allow(fd)

    def wait_held(self, timeout=TIMEOUT):
        """Until the program is held in its open."""
        if not self._caught.wait(timeout):
            raise Failure(f"the program opened no file in {timeout} s")

    def release(self):
        with self._lock:
            if self._held is not None:
                self._allow(self._held)
                self._held = None

    def close(self):
        if self._fd < 0:
            return
        self.release()
        os.write(self._stop_write, b"x")
        self._thread.join(TIMEOUT)
        # What comes after the mark's end is no longer asked about.
        os.close(self._fd)
        os.close(self._stop_read)
        os.close(self._stop_write)
        self._fd = -1
