// The floor for a Wayland client that saves the clipboard: through data control (no focus, no
// window), receive the selection as one MIME type into a pipe enlarged to 1 MiB, and move the
// pipe's pages into the file with splice, never through user space. Opens the file the way a
// shell's redirection does (created, or an existing one truncated and kept).
//
//   wl-splice MIME FILE
//
// Exit code 0 when the whole block was written, 1 when there was no selection, 2 on any other
// failure.
#include "wl-selection.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wl-splice MIME FILE\n");
        return 2;
    }
    wl_display* display = nullptr;
    zwlr_data_control_offer_v1* selection = nullptr;
    if (const int status = wlselection::Selection(display, selection); status != 0) {
        return status;
    }
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        std::perror(argv[2]);
        return 2;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return 2;
    }
    // The owner writes a whole megabyte before it waits for us; a failure leaves 64 KiB.
    const int pipeSize = 1 << 20;
    fcntl(ends[0], F_SETPIPE_SZ, pipeSize);
    zwlr_data_control_offer_v1_receive(selection, argv[1], ends[1]);
    wl_display_flush(display);
    close(ends[1]);
    for (;;) {
        const ssize_t n = splice(ends[0], nullptr, out, nullptr, pipeSize, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::perror("splice");
            return 2;
        }
        if (n == 0) {
            break;
        }
    }
    return close(out) == 0 ? 0 : 2;
}
