"""What the tests of the Debian package share: the package built as the README builds it (the
`linux` preset's build type, by CPack), in a folder of the test's own, and what it must hold."""

import os
import subprocess

SOURCE = os.environ.get("CLIPEXPORT_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD_TIMEOUT = 600

APP_ID = "example.c_seed_09ebffc2.clipexport"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
DESKTOP = "/usr/share/applications/%s.desktop" % APP_ID
METAINFO = "/usr/share/metainfo/%s.metainfo.xml" % APP_ID
MANUAL = "/usr/share/man/man1/clipexport.1.gz"
HICOLOR = "/usr/share/icons/hicolor"
ICONS = ["%s/%dx%d/apps/%s.png" % (HICOLOR, n, n, APP_ID) for n in ICON_SIZES]
SCALABLE = "%s/scalable/apps/%s.svg" % (HICOLOR, APP_ID)
FILES = ["/usr/bin/clipexport", DESKTOP, METAINFO, MANUAL, SCALABLE,
         "/usr/share/doc/clipexport/copyright", "/usr/share/doc/clipexport/changelog.gz"] + ICONS


def run(args, check=True, **kwargs):
    kwargs.setdefault("timeout", BUILD_TIMEOUT)
    result = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                            **kwargs)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), result.returncode,
                                                        result.stdout, result.stderr))
    return result


# The optimised tree the tests run from, where it is unsanitized (`bash scripts/run` makes it):
# the package is then built there, with the README's own command.
PROGRAM_BUILD = os.environ.get("CLIPEXPORT_PACKAGE_BUILD")


def build_package(folder):
    """Builds the package as the README does, `cpack` in the program's optimised tree, and
    returns the .deb's path. Run from a sanitized build, the tests build the program unsanitized
    in folder/build first."""
    if PROGRAM_BUILD:
        build = PROGRAM_BUILD
    else:
        build = os.path.join(folder, "build")
        run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCLIPEXPORT_TESTS=OFF",
             "-DCLIPEXPORT_SANITIZE=OFF"])
        run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2)])
    run(["cpack"], cwd=build)
    debs = [f for f in os.listdir(build) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError("CPack made %r, not one package" % debs)
    return os.path.join(build, debs[0])


def png_size(path):
    """A PNG's width and height, from its header; None for what is no PNG."""
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
