// The least a Wayland program can do to save the clipboard: through data control (no focus, no
// window), receive the selection as one MIME type into memory, then write it to a file in one
// go. The peer that the program's Wayland export is measured against.
//
//   wl-reader MIME FILE
#include "wl-selection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wl-reader MIME FILE\n");
        return 2;
    }
    wl_display* display = nullptr;
    zwlr_data_control_offer_v1* selection = nullptr;
    if (const int status = wlselection::Selection(display, selection); status != 0) {
        return status;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return 2;
    }
    zwlr_data_control_offer_v1_receive(selection, argv[1], ends[1]);
    wl_display_flush(display);
    close(ends[1]);
    std::size_t size = 0;
    std::size_t capacity = 1 << 20;
    auto* data = static_cast<unsigned char*>(std::malloc(capacity));
    for (;;) {
        if (size == capacity) {
            capacity *= 2;
            data = static_cast<unsigned char*>(std::realloc(data, capacity));
        }
        if (!data) {
            return 2;
        }
        const ssize_t n = read(ends[0], data + size, capacity - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return 2;
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::size_t at = 0; out >= 0 && at < size;) {
        const ssize_t n = write(out, data + at, size - at);
        if (n <= 0) {
            return 2;
        }
        at += static_cast<std::size_t>(n);
    }
    std::free(data);
    return out >= 0 && close(out) == 0 ? 0 : 2;
}
