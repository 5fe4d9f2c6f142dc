// The parts of the Linux backend that GTK makes, for the backend's one place
// (vcl/linux/Backend.cpp), which creates them and starts them in order.
#pragma once

#include "../Platform.h"
#include "../posix/Transport.h"
#include "GuiWait.h"

#include <functional>
#include <memory>
#include <vector>

namespace vcl::platform {

// Connection to the display and message boxes; Connected runs once the display is there.
std::unique_ptr<SystemUi> NewGtkUi(std::function<void()> Connected);
// Forms, the application window and the event loop.
std::unique_ptr<SystemWindows> NewGtkWindows();

// GTK's own clipboard as a transport, for where no other can connect.
std::unique_ptr<posix::Transport> NewGtkClipboardTransport();

// The clipboard over Transports, in the order they are tried: each transfer takes the first
// that connects. Gui runs the windows during the transfers' waits; Files is where each whole
// block is left for the file it is written to, spooled in its folder where that can be had;
// TransferEnded runs after each transfer, however it ended.
using Transports = std::vector<std::unique_ptr<posix::Transport>>;
std::unique_ptr<SystemClipboard> NewSelectionClipboard(GuiWait& Gui, Transports List,
                                                       BlockMeeting& Files,
                                                       std::function<void()> TransferEnded);

} // namespace vcl::platform
