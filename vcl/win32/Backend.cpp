// The Win32 backend's one place: every part of Platform.h is created here and nowhere else. The
// parts need no order among themselves: each is created on first use, the system starting what
// it needs (the common controls at Initialize, the clipboard's own window at the first open).
#include "../Platform.h"

#include "Parts.h"
#include "include/WinApi.h"

namespace vcl::platform {

// Never destroyed: each lives to the end of the process, past the statics that use it.
SystemClipboard& DefaultClipboard() {
    static auto* clipboard = NewWin32Clipboard().release();
    return *clipboard;
}

SystemFiles& DefaultFiles() {
    static auto* files = NewWin32Files().release();
    return *files;
}

SystemUi& DefaultUi() {
    static auto* ui = NewWin32Ui().release();
    return *ui;
}

SystemWindows& DefaultWindows() {
    static auto* windows = NewWin32Windows().release();
    return *windows;
}

String SystemErrorText(int ErrorCode) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(ErrorCode), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    String result;
    if (n > 0 && text) {
        result.assign(reinterpret_cast<const Char*>(text), n);
    }
    LocalFree(text);
    return result;
}

} // namespace vcl::platform
