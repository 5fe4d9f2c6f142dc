#include "GuiWait.h"

#include <poll.h>

namespace vcl::platform {

void GuiWait::Begin() {
    if (!gdk_display_get_default()) {
        return;
    }
    if (!grab_) {
        grab_ = gtk_invisible_new();
    }
    gtk_grab_add(grab_);
    grabbed_ = true;
}

void GuiWait::End() {
    if (grabbed_) {
        gtk_grab_remove(grab_);
        grabbed_ = false;
    }
}

void GuiWait::Wait(int Fd, int TimeoutMs) {
    GMainContext* context = g_main_context_default();
    if (!grabbed_ || !g_main_context_acquire(context)) {
        pollfd one = {Fd, POLLIN, 0};
        ::poll(&one, 1, TimeoutMs);
        return;
    }
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    gint guiTimeout = -1;
    gint count = 0;
    while ((count = g_main_context_query(context, priority, &guiTimeout, fds_.data(),
                                         static_cast<gint>(fds_.size()))) >
           static_cast<gint>(fds_.size())) {
        fds_.resize(static_cast<std::size_t>(count));
    }
    // The GUI's descriptors, then ours.
    fds_.resize(static_cast<std::size_t>(count) + 1);
    fds_[static_cast<std::size_t>(count)] = {Fd, G_IO_IN, 0};
    const int timeout = guiTimeout >= 0 && guiTimeout < TimeoutMs ? guiTimeout : TimeoutMs;
    g_poll(fds_.data(), static_cast<guint>(count) + 1, timeout);
    if (g_main_context_check(context, priority, fds_.data(), count)) {
        g_main_context_dispatch(context);
    }
    g_main_context_release(context);
}

posix::Waiter GuiWait::Waiter() {
    return [this](int Fd, int TimeoutMs) { Wait(Fd, TimeoutMs); };
}

} // namespace vcl::platform
