// Forms, the application window and the event loop.
#include "../Platform.h"

namespace vcl::platform {

SystemWindows& DefaultWindows() {
    static auto* windows = new SystemWindows();
    return *windows;
}

} // namespace vcl::platform
