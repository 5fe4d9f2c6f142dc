// Times one export of a Windows program's dialog under Wine: clicks the button at client point
// X,Y of the window titled TITLE, waits for the program's message box, checks that FILE then
// holds SIZE bytes, and presses the box's OK. Prints the microseconds from the click to the
// box being shown, then a tab, the box's caption, a tab and its text (UTF-8).
//
//   clickbox.exe TITLE X Y [FILE SIZE [SECONDS]]
//
// Exit code 0 when the box came (with FILE complete, when given), 1 when it did not, 2 on bad
// use.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

struct Search {
    HWND except;
    HWND found;
};

BOOL CALLBACK FindBox(HWND Window, LPARAM Data) {
    auto* search = reinterpret_cast<Search*>(Data);
    wchar_t type[16];
    if (Window != search->except && IsWindowVisible(Window) && GetClassNameW(Window, type, 16) &&
        std::wcscmp(type, L"#32770") == 0) {
        search->found = Window;
        return FALSE;
    }
    return TRUE;
}

std::string Utf8(const wchar_t* Text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text, -1, out.data(), n, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

long long Micros(const LARGE_INTEGER& From, const LARGE_INTEGER& Frequency) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (now.QuadPart - From.QuadPart) * 1000000 / Frequency.QuadPart;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 && argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: clickbox.exe TITLE X Y [FILE SIZE [SECONDS]]\n");
        return 2;
    }
    const bool checkFile = argc > 4;
    const long long size = checkFile ? std::wcstoll(argv[5], nullptr, 10) : 0;
    const DWORD limit = (argc > 6 ? std::wcstoul(argv[6], nullptr, 10) : 120) * 1000;
    const DWORD begun = GetTickCount();
    HWND dialog = nullptr;
    while (!(dialog = FindWindowW(nullptr, argv[1])) && GetTickCount() - begun < limit) {
        Sleep(10);
    }
    POINT point{static_cast<LONG>(std::wcstol(argv[2], nullptr, 10)),
                static_cast<LONG>(std::wcstol(argv[3], nullptr, 10))};
    HWND button = dialog ? ChildWindowFromPoint(dialog, point) : nullptr;
    if (!button || button == dialog) {
        std::fprintf(stderr, "clickbox: no button there\n");
        return 1;
    }
    const DWORD thread = GetWindowThreadProcessId(dialog, nullptr);

    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    PostMessageW(button, BM_CLICK, 0, 0);
    Search search{dialog, nullptr};
    while (!search.found && GetTickCount() - begun < limit) {
        EnumThreadWindows(thread, FindBox, reinterpret_cast<LPARAM>(&search));
        if (!search.found) {
            Sleep(1);
        }
    }
    const long long micros = Micros(start, frequency);
    if (!search.found) {
        std::fprintf(stderr, "clickbox: no box\n");
        return 1;
    }
    WIN32_FILE_ATTRIBUTE_DATA facts;
    const bool complete =
        !checkFile ||
        (GetFileAttributesExW(argv[4], GetFileExInfoStandard, &facts) &&
         ((static_cast<long long>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow) == size);
    wchar_t caption[512] = L"";
    wchar_t text[2048] = L"";
    GetWindowTextW(search.found, caption, 512);
    GetDlgItemTextW(search.found, 0xFFFF, text, 2048);
    PostMessageW(search.found, WM_COMMAND, IDOK, 0);
    while (IsWindow(search.found) && GetTickCount() - begun < limit) {
        Sleep(5);
    }
    std::printf("%lld\t%s\t%s\n", micros, Utf8(caption).c_str(), Utf8(text).c_str());
    if (!complete) {
        std::fprintf(stderr, "clickbox: the file is not complete when the box shows\n");
    }
    return complete ? 0 : 1;
}
