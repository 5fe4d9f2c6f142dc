/* Preloaded into the program under test: its own X connection fails, while the toolkit's (made
 * by libX11) still works. That is the program's view of a display that neither of its own
 * requestors can reach (no X connection of its own, no Wayland data device), where GTK's
 * clipboard has to do the transfer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <xcb/xcb.h>

typedef xcb_connection_t* Connect(const char*, int*);

xcb_connection_t* xcb_connect(const char* display, int* screen) {
    Connect* real = (Connect*)dlsym(RTLD_NEXT, "xcb_connect");
    Dl_info caller;
    if (dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
        strstr(caller.dli_fname, "libX11")) {
        return real(display, screen);
    }
    /* A display name that cannot be parsed: a connection in its error state, as xcb gives one
     * for a display it cannot reach. */
    return real("no display here", screen);
}
