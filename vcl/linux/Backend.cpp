// The Linux backend's one place: every part of Platform.h is created here and nowhere else, and
// here is the order they start in. GTK connects to the display first; the clipboard comes right
// after, before the first window shows (on Wayland the compositor offers the selection with the
// keyboard focus, to a data device that must be there by then); files need nothing.
#include "../Platform.h"

#include "../gtk/Parts.h"
#include "../posix/Parts.h"
#include "../wayland/DataDeviceRequestor.h"
#include "../x11/SelectionRequestor.h"
#include "Backend.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstring>
#include <malloc.h>

namespace vcl::platform {
namespace {

// GDK's own Wayland connection and seat, where GDK runs on Wayland.
bool ToolkitSeat(wayland::Seat& Seat) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) {
        return false;
    }
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (!seat) {
        return false;
    }
    Seat.display = gdk_wayland_display_get_wl_display(display);
    Seat.seat = gdk_wayland_seat_get_wl_seat(seat);
    Seat.hasKeyboard = (gdk_seat_get_capabilities(seat) & GDK_SEAT_CAPABILITY_KEYBOARD) != 0;
    return true;
#else
    (void)Seat;
    return false;
#endif
}

// The clipboard's transports, in the order they are tried: a new one is one line here.
Transports ClipboardTransports(const posix::Waiter& Wait) {
    Transports list;
    list.push_back(std::make_unique<wayland::DataDeviceRequestor>(Wait, ToolkitSeat));
    list.push_back(std::make_unique<x11::SelectionRequestor>(Wait));
    list.push_back(NewGtkClipboardTransport());
    return list;
}

// Once a transfer is over, the reply buffers it kept warm (KeepHeapWarm) go back to the system.
void GiveBackHeap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// Where the clipboard leaves each whole block for the file it is written to: the current
// folder, where the program's files go, is where the block is spooled, so that it can become
// the file. The files may put such a file in place only at the block's last write: until then
// an earlier file keeps every byte, and a failure to put it there is that write's failure.
BlockMeeting& FileMeeting() {
    static auto* meeting = new BlockMeeting(u".");
    return *meeting;
}

} // namespace

void KeepHeapWarm() {
    // xcb allocates every reply. A full 1 MiB reply must stay below glibc's mmap threshold
    // (above it each reply is a fresh mapping, faulted in anew), and the heap must not be given
    // back after each chunk, so a long transfer does not fault the same pages in again and again.
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

// Never destroyed: each lives to the end of the process, past the statics that use it.
SystemUi& DefaultUi() {
    static auto* ui = NewGtkUi([] { DefaultClipboard(); }).release();
    return *ui;
}

SystemClipboard& DefaultClipboard() {
    static auto* gui = new GuiWait();
    static auto* clipboard =
        NewSelectionClipboard(*gui, ClipboardTransports(gui->Waiter()), FileMeeting(), GiveBackHeap)
            .release();
    return *clipboard;
}

SystemFiles& DefaultFiles() {
    static auto* files = NewPosixFiles(FileMeeting()).release();
    return *files;
}

SystemWindows& DefaultWindows() {
    static auto* windows = NewGtkWindows().release();
    return *windows;
}

String SystemErrorText(int ErrorCode) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = ::strerror_r(ErrorCode, buffer, sizeof buffer);
    return FromUtf8(text);
}

} // namespace vcl::platform
