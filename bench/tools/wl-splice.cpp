// The floor for a Wayland client that saves the clipboard: through data control (no focus, no
// window), receive the selection as one MIME type into a pipe enlarged to 1 MiB, and move the
// pipe's pages into the file with splice, never through user space. Opens the file the way a
// shell's redirection does (created, or an existing one truncated and kept).
//
//   wl-splice MIME FILE
//
// Exit code 0 when the whole block was written, 1 when there was no selection, 2 on any other
// failure.
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct State {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_offer_v1* selection = nullptr;
    bool seen = false;
};

void OnGlobal(void* Data, wl_registry* Registry, std::uint32_t Name, const char* Interface,
              std::uint32_t) {
    auto* s = static_cast<State*>(Data);
    if (std::strcmp(Interface, wl_seat_interface.name) == 0 && !s->seat) {
        s->seat = static_cast<wl_seat*>(wl_registry_bind(Registry, Name, &wl_seat_interface, 1));
    } else if (std::strcmp(Interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        s->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(Registry, Name, &zwlr_data_control_manager_v1_interface, 1));
    }
}
void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener RegistryListener = {OnGlobal, OnGlobalRemove};

void OnDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
void OnSelection(void* Data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* Offer) {
    auto* s = static_cast<State*>(Data);
    s->selection = Offer;
    s->seen = true;
}
void OnFinished(void*, zwlr_data_control_device_v1*) {}
void OnPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
const zwlr_data_control_device_v1_listener DeviceListener = {OnDataOffer, OnSelection, OnFinished,
                                                             OnPrimary};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wl-splice MIME FILE\n");
        return 2;
    }
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        return 2;
    }
    State s;
    wl_registry_add_listener(wl_display_get_registry(display), &RegistryListener, &s);
    wl_display_roundtrip(display);
    if (!s.seat || !s.manager) {
        return 2;
    }
    auto* device = zwlr_data_control_manager_v1_get_data_device(s.manager, s.seat);
    zwlr_data_control_device_v1_add_listener(device, &DeviceListener, &s);
    while (!s.seen && wl_display_dispatch(display) >= 0) {
    }
    if (!s.selection) {
        return 1;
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
    zwlr_data_control_offer_v1_receive(s.selection, argv[1], ends[1]);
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
