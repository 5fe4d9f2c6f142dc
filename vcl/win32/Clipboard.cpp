// The system clipboard over Win32.
#include "Parts.h"

#include "include/WinApi.h"

#include <algorithm>
#include <new>

namespace vcl::platform {
namespace {

// How long the owner of a format it renders on request may take to answer: the bound Windows
// itself sets on GetClipboardData's request (30 s, not configurable). Wine sets none and waits
// for good.
constexpr ULONGLONG RenderLimitMs = 30000;
// How often a wait looks whether the owner's window is still there.
constexpr DWORD RenderPollMs = 100;

// The clipboard object's own window only names the opener; it owns no data, so it has nothing
// to render or release and leaves every message to the default.
LRESULT CALLBACK OwnWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    return DefWindowProcW(window, message, wParam, lParam);
}

// The latest render request the owner answered, by serial. The answer to a request given up on
// may still come later; it never lowers the mark, and the serial awaited is above it.
DWORD answeredRequest = 0;

void CALLBACK RenderAnswered(HWND, UINT, ULONG_PTR Request, LRESULT) noexcept {
    answeredRequest = std::max(answeredRequest, static_cast<DWORD>(Request));
}

class Win32Clipboard final : public SystemClipboard {
public:
    unsigned RegisterFormat(const String& Name) override {
        return RegisterClipboardFormatW(Name.w_str());
    }

    // A format that its owner renders on request is asked for here, before the caller creates
    // anything for it, so an owner that never answers costs no earlier file. Where the clipboard
    // can't be opened now, the open that follows says so.
    bool IsFormatAvailable(unsigned Format) override {
        if (Format == 0 || !IsClipboardFormatAvailable(Format)) {
            return false;
        }
        if (open_) {
            Render(Format);
        } else if (OpenClipboard(OwnWindow())) {
            struct Closing {
                ~Closing() { CloseClipboard(); }
            } closing;
            Render(Format);
        }
        return true;
    }

    bool Open(THandle Owner, int& Error) override {
        HWND window = Owner ? static_cast<HWND>(Owner) : OwnWindow();
        if (!OpenClipboard(window)) {
            Error = static_cast<int>(GetLastError());
            return false;
        }
        open_ = true;
        return true;
    }

    void Close() override {
        open_ = false;
        CloseClipboard();
    }

    // A block the process has no room for is no empty block: where the system says so, the
    // export fails with the out-of-memory failure instead of saving nothing.
    THandle GetData(unsigned Format) override {
        // Asked to render already, the clipboard unchanged since: no second request.
        if (rendered_.format != Format || rendered_.sequence != GetClipboardSequenceNumber()) {
            Render(Format);
        }
        rendered_ = {};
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
    // With the clipboard open: asks the owner to render Format, as GetClipboardData does for a
    // format not rendered yet, but waits for the answer at most RenderLimitMs, with the program's
    // windows repainting and taking no input meanwhile, and no thread of its own. An owner that
    // has rendered the format already answers at once, or re-renders it. Raises TransferBroken
    // when the owner does not answer in time, or goes away leaving no data.
    void Render(unsigned Format) {
        const HWND owner = GetClipboardOwner();
        const DWORD request = ++lastRequest_;
        // Without an owner to ask, the system's call asks none either.
        if (!owner ||
            !SendMessageCallbackW(owner, WM_RENDERFORMAT, Format, 0, RenderAnswered, request)) {
            return;
        }
        const ULONGLONG deadline = GetTickCount64() + RenderLimitMs;
        while (answeredRequest < request && IsWindow(owner)) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                throw TransferBroken(Breakdown::OwnerSilent);
            }
            // Posted messages stay queued for the loop; the wait does not wake for them.
            const auto slice =
                static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, RenderPollMs));
            MsgWaitForMultipleObjects(0, nullptr, FALSE, slice,
                                      QS_SENDMESSAGE | QS_PAINT | QS_INPUT);
            // Any PeekMessage takes the messages sent to the program and the owner's answer.
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT)) {
                DispatchMessageW(&message);
            }
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT)) {
            }
        }
        // An owner that went away mid-render left no data; with no owner, the system's call
        // asks no one and can't wait.
        if (!IsWindow(owner) && !GetClipboardData(Format)) {
            throw TransferBroken(Breakdown::OwnerQuit);
        }
        rendered_ = {Format, GetClipboardSequenceNumber()};
    }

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

    struct Rendered {
        unsigned format = 0;
        DWORD sequence = 0;
    };

    HWND window_ = nullptr;
    bool failed_ = false;
    bool open_ = false;
    DWORD lastRequest_ = 0;
    Rendered rendered_;
};

} // namespace

std::unique_ptr<SystemClipboard> NewWin32Clipboard() {
    return std::make_unique<Win32Clipboard>();
}

} // namespace vcl::platform
