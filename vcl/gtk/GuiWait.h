// While a transfer from the clipboard's owner waits, the program's windows keep drawing but take
// no input.
#pragma once

#include "../posix/Waits.h"

#include <gtk/gtk.h>

#include <vector>

namespace vcl::platform {

// The GUI's own sources are run along with the wait, and a grab on a widget that never shows
// swallows clicks and keys.
class GuiWait {
public:
    GuiWait() = default;
    GuiWait(const GuiWait&) = delete;
    GuiWait& operator=(const GuiWait&) = delete;

    // A transfer begins: input goes to the grab until End. Nothing without a display.
    void Begin();
    void End();
    // Waits for Fd to become readable, at most TimeoutMs, running one round of the GUI's loop.
    void Wait(int Fd, int TimeoutMs);
    // Wait, for a transport.
    posix::Waiter Waiter();

private:
    GtkWidget* grab_ = nullptr;
    bool grabbed_ = false;
    std::vector<GPollFD> fds_ = std::vector<GPollFD>(8);
};

} // namespace vcl::platform
