// The start-up peer under Windows: the least a Win32 program does to show a window with a
// 444 x 226 client area and one button.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// Closing the window reaches this as WM_DESTROY, because DefWindowProcW answers WM_CLOSE by
// destroying it; without the quit message the loop in wWinMain would wait forever.
LRESULT CALLBACK Frame(HWND Window, UINT Message, WPARAM W, LPARAM L) {
    if (Message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(Window, Message, W, L);
}

} // namespace

int WINAPI wWinMain(HINSTANCE Instance, HINSTANCE, LPWSTR, int Show) {
    WNDCLASSW type{};
    type.lpfnWndProc = Frame;
    type.hInstance = Instance;
    type.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // A system colour passed as a brush is its index plus one, so that index 0 differs from a null
    // brush.
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    type.lpszClassName = L"MinimalWindow";
    RegisterClassW(&type);
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    RECT frame{0, 0, 444, 226};
    // Grows the client rectangle outward by the caption and borders, leaving left and top
    // negative, hence the subtractions for the outer size below.
    AdjustWindowRect(&frame, style, FALSE);
    HWND window = CreateWindowW(type.lpszClassName, L"Minimal Win32 window", style, 0, 0,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, Instance, nullptr);
    CreateWindowW(L"BUTTON", L"Button", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 23, 16, 396, 25,
                  window, nullptr, Instance, nullptr);
    ShowWindow(window, Show);
    MSG message;
    // GetMessageW gives 0 for WM_QUIT and -1 on failure; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
