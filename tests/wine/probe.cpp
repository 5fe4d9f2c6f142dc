// Loaded by the driver into the program under test, whose window details another process can't
// read under Wine (icon handles are per process). Each export is a thread routine for
// CreateRemoteThread: it takes a window and returns its finding as the thread's exit code.
// Plain Win32 only: nothing here may throw, and nothing here takes a callback.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

constexpr DWORD NoIcon = 0;
constexpr DWORD UnknownIcon = 0xFFFFFFFF;

} // namespace

// The icon a message box shows, as its MB_ICON flag (MB_ICONERROR, MB_ICONQUESTION,
// MB_ICONWARNING, MB_ICONINFORMATION); 0 when it shows none, 0xFFFFFFFF for an icon that is none
// of the system's. The system's icons are shared, so within this process their handles compare.
extern "C" __declspec(dllexport) DWORD WINAPI ProbeBoxIcon(void* Box) {
    HWND box = static_cast<HWND>(Box);
    for (HWND child = FindWindowExW(box, nullptr, L"Static", nullptr); child;
         child = FindWindowExW(box, child, L"Static", nullptr)) {
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON ||
            !IsWindowVisible(child)) {
            continue;
        }
        const HICON shown = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
        if (!shown) {
            continue;
        }
        const struct {
            LPCWSTR id;
            DWORD flag;
        } system[] = {{IDI_ERROR, MB_ICONERROR},
                      {IDI_QUESTION, MB_ICONQUESTION},
                      {IDI_WARNING, MB_ICONWARNING},
                      {IDI_INFORMATION, MB_ICONINFORMATION}};
        for (const auto& icon : system) {
            if (shown == LoadIconW(nullptr, icon.id)) {
                return icon.flag;
            }
        }
        return UnknownIcon;
    }
    return NoIcon;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
