// Message boxes and the command line over Win32.
#include "../Forms.h"
#include "../Platform.h"

#include "include/WinApi.h"

#include <shellapi.h>

#include <vector>

namespace vcl::platform {
namespace {

class Win32Ui final : public SystemUi {
public:
    bool Initialize(String&) override { return true; }

    int MessageBox(const String& Text, const Char* Caption, int Flags) override {
        HWND owner = GetActiveWindow();
        if (!owner && Application) {
            owner = static_cast<HWND>(Application->Handle());
        }
        return MessageBoxW(owner, Text.w_str(), reinterpret_cast<const wchar_t*>(Caption),
                           static_cast<UINT>(Flags));
    }

    String ExecutableName() override {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            const DWORD n = GetModuleFileNameW(nullptr, buffer.data(),
                                               static_cast<DWORD>(buffer.size()));
            if (n < buffer.size()) {
                return String(reinterpret_cast<const Char*>(buffer.data()), n);
            }
            buffer.resize(buffer.size() * 2);
        }
    }
};

} // namespace

SystemUi& DefaultUi() {
    static auto* ui = new Win32Ui();
    return *ui;
}

} // namespace vcl::platform

namespace vcl {

int ParamCount() {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    LocalFree(args);
    return count > 0 ? count - 1 : 0;
}

String ParamStr(int Index) {
    if (Index == 0) {
        return platform::Ui().ExecutableName();
    }
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    String result;
    if (args && Index > 0 && Index < count) {
        result = reinterpret_cast<const Char*>(args[Index]);
    }
    LocalFree(args);
    return result;
}

} // namespace vcl
