// Message boxes over Win32.
#include "Parts.h"

#include "include/WinApi.h"

#include <commctrl.h>

#include <vector>

namespace vcl::platform {
namespace {

// The framework's flags are the system's own.
static_assert(mbIconError == MB_ICONERROR && mbIconQuestion == MB_ICONQUESTION &&
              mbIconWarning == MB_ICONWARNING && mbIconInformation == MB_ICONINFORMATION &&
              mbIconMask == MB_ICONMASK);

// While a box is up, the program's other windows take no input: MessageBoxW disables only its
// owner, so the rest of the thread's enabled top-level windows are disabled here, and enabled
// again afterwards.
class DisabledTaskWindows {
public:
    explicit DisabledTaskWindows(HWND Owner) : owner_(Owner) {
        EnumThreadWindows(GetCurrentThreadId(), &DisabledTaskWindows::Visit,
                          reinterpret_cast<LPARAM>(this));
        for (HWND window : windows_) {
            EnableWindow(window, FALSE);
        }
    }
    DisabledTaskWindows(const DisabledTaskWindows&) = delete;
    DisabledTaskWindows& operator=(const DisabledTaskWindows&) = delete;
    ~DisabledTaskWindows() {
        for (HWND window : windows_) {
            if (IsWindow(window)) {
                EnableWindow(window, TRUE);
            }
        }
    }

private:
    // No exception may leave a callback of the system: out of memory, a window stays enabled.
    static BOOL CALLBACK Visit(HWND Window, LPARAM Self) noexcept {
        auto* self = reinterpret_cast<DisabledTaskWindows*>(Self);
        if (Window != self->owner_ && IsWindowVisible(Window) && IsWindowEnabled(Window)) {
            try {
                self->windows_.push_back(Window);
            } catch (...) {
                return FALSE;
            }
        }
        return TRUE;
    }

    HWND owner_;
    std::vector<HWND> windows_;
};

class Win32Ui final : public SystemUi {
public:
    bool Initialize(String&) override {
        // The manifest asks for the common controls 6; loaded, they draw the buttons in the
        // system's current style, the activation context handing them the button class.
        INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        return true;
    }

    int MessageBox(THandle Owner, const String& Text, const Char* Caption, int Flags) override {
        HWND owner = GetActiveWindow();
        if (!owner) {
            owner = static_cast<HWND>(Owner);
        }
        DisabledTaskWindows disabled(owner);
        return MessageBoxW(owner, Text.w_str(), reinterpret_cast<const wchar_t*>(Caption),
                           static_cast<UINT>(Flags));
    }

    String ExecutableName() override {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            const DWORD n =
                GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            // A name that fills the buffer may have been cut short.
            if (n < buffer.size()) {
                return String(reinterpret_cast<const Char*>(buffer.data()), n);
            }
            buffer.resize(buffer.size() * 2);
        }
    }
};

} // namespace

std::unique_ptr<SystemUi> NewWin32Ui() {
    return std::make_unique<Win32Ui>();
}

} // namespace vcl::platform
