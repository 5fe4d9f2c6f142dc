// The system clipboard over Win32.
#include "Parts.h"

#include "include/WinApi.h"

#include <new>

namespace vcl::platform {
namespace {

// The clipboard object's own window only names the opener; it owns no data, so it has nothing
// to render or release and leaves every message to the default.
LRESULT CALLBACK OwnWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    return DefWindowProcW(window, message, wParam, lParam);
}

class Win32Clipboard final : public SystemClipboard {
public:
    unsigned RegisterFormat(const String& Name) override {
        return RegisterClipboardFormatW(Name.w_str());
    }

    bool IsFormatAvailable(unsigned Format) override {
        return Format != 0 && IsClipboardFormatAvailable(Format) != FALSE;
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

    // A block the process has no room for is no empty block: where the system says so, the
    // export fails with the out-of-memory failure instead of saving nothing.
    THandle GetData(unsigned Format) override {
        SetLastError(ERROR_SUCCESS);
        const HANDLE data = GetClipboardData(Format);
        if (!data) {
            const DWORD error = GetLastError();
            if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) {
                throw std::bad_alloc();
            }
        }
        return data;
    }

    std::size_t BlockSize(THandle Block) override { return Block ? GlobalSize(Block) : 0; }

    void* Lock(THandle Block) override { return Block ? GlobalLock(Block) : nullptr; }

    bool Unlock(THandle Block) override { return Block && GlobalUnlock(Block) != FALSE; }

private:
    // A message-only window, for a program without an application window. Without one the
    // clipboard is opened for no window, which the system allows too.
    HWND OwnWindow() {
        if (!window_ && !failed_) {
            const HINSTANCE instance = GetModuleHandleW(nullptr);
            WNDCLASSW wc = {};
            wc.lpfnWndProc = OwnWindowProc;
            wc.hInstance = instance;
            wc.lpszClassName = L"TClipboardOwner";
            if (RegisterClassW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
                window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                          nullptr, instance, nullptr);
            }
            failed_ = !window_;
        }
        return window_;
    }

    HWND window_ = nullptr;
    bool failed_ = false;
};

} // namespace

std::unique_ptr<SystemClipboard> NewWin32Clipboard() {
    return std::make_unique<Win32Clipboard>();
}

} // namespace vcl::platform
