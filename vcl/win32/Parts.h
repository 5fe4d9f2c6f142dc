// The parts of the Win32 backend, for its one place (Backend.cpp), which creates them.
#pragma once

#include "../Platform.h"

#include <memory>

namespace vcl::platform {

std::unique_ptr<SystemClipboard> NewWin32Clipboard();
std::unique_ptr<SystemFiles> NewWin32Files();
std::unique_ptr<SystemUi> NewWin32Ui();
std::unique_ptr<SystemWindows> NewWin32Windows();

} // namespace vcl::platform
