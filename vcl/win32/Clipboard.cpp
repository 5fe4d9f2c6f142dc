// The system clipboard over Win32.
#include "../Platform.h"

#include "include/WinApi.h"

namespace vcl::platform {
namespace {

LRESULT CALLBACK OwnWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

class Win32Clipboard final : public SystemClipboard {
public:
    unsigned RegisterFormat(const String& Name) override {
        return RegisterClipboardFormatW(Name.w_str());
    }
    bool IsFormatAvailable(unsigned Format) override {
        return IsClipboardFormatAvailable(Format) != FALSE;
    }
    bool Open(THandle Owner, int& Error) override {
        HWND window = Owner ? static_cast<HWND>(Owner) : OwnWindow();
        if (!OpenClipboard(window)) {
            Error = static_cast<int>(GetLastError());
            return false;
        }
        return true;
    }
    void Close() override { CloseClipboard(); }
    THandle GetData(unsigned Format) override { return GetClipboardData(Format); }
    std::size_t BlockSize(THandle Block) override { return GlobalSize(Block); }
    void* Lock(THandle Block) override { return GlobalLock(Block); }
    bool Unlock(THandle Block) override { return GlobalUnlock(Block) != FALSE; }

private:
    // A message-only window of the clipboard object's own, for a program without one.
    HWND OwnWindow() {
        if (!window_) {
            WNDCLASSW wc = {};
            wc.lpfnWndProc = OwnWindowProc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"TClipboardWindow";
            RegisterClassW(&wc);
            window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, wc.hInstance, nullptr);
        }
        return window_;
    }
    HWND window_ = nullptr;
};

} // namespace

SystemClipboard& DefaultClipboard() {
    static auto* clipboard = new Win32Clipboard();
    return *clipboard;
}

} // namespace vcl::platform
