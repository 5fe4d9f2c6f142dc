// Message boxes and the command line over Win32.
#include "../Forms.h"
#include "../Platform.h"

#include "include/WinApi.h"

#include <shellapi.h>

#include <vector>

namespace vcl::platform {
namespace {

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
    bool Initialize(String&) override { return true; }

    int MessageBox(const String& Text, const Char* Caption, int Flags) override {
        HWND owner = GetActiveWindow();
        if (!owner && Application) {
            owner = static_cast<HWND>(Application->Handle());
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

// The command line split the system's way; freed when the scope ends.
class Arguments {
public:
    Arguments() : args_(CommandLineToArgvW(GetCommandLineW(), &count_)) {}
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    ~Arguments() { LocalFree(args_); }

    int Count() const { return args_ ? count_ : 0; }
    String operator[](int Index) const { return reinterpret_cast<const Char*>(args_[Index]); }

private:
    int count_ = 0;
    LPWSTR* args_;
};

} // namespace

SystemUi& DefaultUi() {
    static auto* ui = new Win32Ui();
    return *ui;
}

} // namespace vcl::platform

namespace vcl {

int ParamCount() {
    const platform::Arguments args;
    return args.Count() > 0 ? args.Count() - 1 : 0;
}

String ParamStr(int Index) {
    if (Index == 0) {
        return platform::Ui().ExecutableName();
    }
    const platform::Arguments args;
    return Index > 0 && Index < args.Count() ? args[Index] : String();
}

} // namespace vcl
