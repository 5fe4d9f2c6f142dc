// The system clipboard over Win32.
#include "Parts.h"

#include "include/WinApi.h"

#include <algorithm>
#include <new>

namespace vcl::platform {
namespace {

// How long the owner of a format it renders on request may take to answer: the bound Windows
// itself sets on GetClipboardData's request (30 s, not configurable), after which that call
// gives up and returns no data. Wine sets none and waits for good.
constexpr ULONGLONG RenderLimitMs = 30000;
// How long the owner may take to answer a message that asks nothing of it, before it counts as
// busy (not taking its messages): long enough for a program between two messages, short enough
// that saving what a busy owner put on the clipboard waits no more than a blink.
constexpr ULONGLONG ProbeLimitMs = 250;
// How often a wait looks whether the owner's window is still there.
constexpr DWORD RenderPollMs = 100;

// The clipboard object's own window only names the opener; it owns no data, so it has nothing
// to render or release and leaves every message to the default.
LRESULT CALLBACK OwnWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    return DefWindowProcW(window, message, wParam, lParam);
}

// The latest request the owner answered, by serial. The answer to a request given up on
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
    //
    // Which formats are still to be rendered, the system alone knows: it keeps a null handle
    // for a format offered with SetClipboardData(Format, NULL) (Windows in its clipboard table,
    // Wine as a format without data in its server), and no call reads that mark without acting
    // on it: GetClipboardData, finding it, sends the owner WM_RENDERFORMAT and waits (Windows up
    // to 30 s, Wine for good); else it returns the data at once, whatever the owner is doing.
    // What can be told from outside is whether the owner takes its messages. One that does not
    // answer a message that asks nothing (busy: recalculating, printing, "not responding") can
    // render nothing now, so it is not asked: what it put on the clipboard at copy time comes at
    // once. One that does is asked, bounded, and then holds its data or has declined; asked once
    // more by GetClipboardData, an owner that has just answered answers again (a decline at
    // once). Left to the system: a format still to be rendered by an owner that stopped taking
    // messages before the export, which Windows gives up on after its 30 s and Wine never does.
    void Render(unsigned Format) {
        // Without an owner to ask, the system's call asks none either.
        if (const HWND owner = GetClipboardOwner()) {
            if (Ask(owner, WM_NULL, 0, ProbeLimitMs) == Answer::Given &&
                Ask(owner, WM_RENDERFORMAT, Format, RenderLimitMs) == Answer::None) {
                throw TransferBroken(Breakdown::OwnerSilent);
            }
            // An owner that went away took what it had still to render; with no owner, the
            // system's call asks no one and can't wait.
            if (!IsWindow(owner) && !GetClipboardData(Format)) {
                throw TransferBroken(Breakdown::OwnerQuit);
            }
        }
        rendered_ = {Format, GetClipboardSequenceNumber()};
    }

    enum class Answer { Given, None, OwnerGone };

    // Sends Message to Owner and waits for its answer at most LimitMs, the windows repainting.
    Answer Ask(HWND Owner, UINT Message, WPARAM Argument, ULONGLONG LimitMs) {
        const DWORD request = ++lastRequest_;
        if (!SendMessageCallbackW(Owner, Message, Argument, 0, RenderAnswered, request)) {
            return IsWindow(Owner) ? Answer::None : Answer::OwnerGone;
        }
        const ULONGLONG deadline = GetTickCount64() + LimitMs;
        while (answeredRequest < request) {
            if (!IsWindow(Owner)) {
                return Answer::OwnerGone;
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                return Answer::None;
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
        return Answer::Given;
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
