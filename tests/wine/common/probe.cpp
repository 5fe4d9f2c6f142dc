// Loaded by the Wine drivers into the program under test, to see what another process can't see
// under Wine: fonts, icons (a message box's too), window menus, pixels, densities. Once loaded
// it starts a thread of its own that serves the driver's requests (see probe.h) for as long as
// the program runs: a thread made in the program per request could find it unable to take one.
// It writes its findings as "key=value" lines into the section the driver made for this
// process; the driver judges them. Plain Win32 only: nothing here throws.
#include "probe.h"

#include <cstdio>
#include <cwchar>
#include <initializer_list>

namespace {

constexpr UINT WaitMs = 10000;

// Appends to the report in the driver's section.
class Report {
public:
    explicit Report(wchar_t* text) : text_(text) { text_[0] = L'\0'; }

    void Line(const wchar_t* key, const wchar_t* value) {
        const std::size_t used = std::wcslen(text_);
        std::swprintf(text_ + used, probe::ReportChars - used, L"%ls=%ls\n", key, value);
    }

private:
    wchar_t* text_;
};

bool Send(HWND window, UINT message, WPARAM w, LPARAM l, DWORD_PTR& result) {
    return SendMessageTimeoutW(window, message, w, l, SMTO_NORMAL, WaitMs, &result) != 0;
}

// An icon as the driver names it: none, MAINICON (the program's own), system:NAME, other.
void NameIcon(HICON icon, wchar_t* out, std::size_t size) {
    if (!icon) {
        std::swprintf(out, size, L"none");
        return;
    }
    if (icon == LoadIconW(GetModuleHandleW(nullptr), L"MAINICON")) {
        ICONINFO info = {};
        BITMAP bitmap = {};
        if (GetIconInfo(icon, &info)) {
            GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
            if (info.hbmColor) {
                DeleteObject(info.hbmColor);
            }
            if (info.hbmMask) {
                DeleteObject(info.hbmMask);
            }
        }
        std::swprintf(out, size, L"MAINICON %ldx%ld", bitmap.bmWidth, bitmap.bmHeight);
        return;
    }
    const struct {
        LPCWSTR id;
        const wchar_t* name;
    } system[] = {
        {MAKEINTRESOURCEW(32513), L"error"},       {MAKEINTRESOURCEW(32514), L"question"},
        {MAKEINTRESOURCEW(32515), L"warning"},     {MAKEINTRESOURCEW(32516), L"information"},
        {MAKEINTRESOURCEW(32512), L"application"}, {MAKEINTRESOURCEW(32517), L"winlogo"}};
    for (const auto& s : system) {
        if (icon == LoadIconW(nullptr, s.id)) {
            std::swprintf(out, size, L"system:%ls", s.name);
            return;
        }
    }
    std::swprintf(out, size, L"other");
}

void DescribeFont(Report& report, HWND window) {
    DWORD_PTR result = 0;
    wchar_t value[128];
    if (!Send(window, WM_GETFONT, 0, 0, result)) {
        report.Line(L"font", L"no answer");
        return;
    }
    LOGFONTW font = {};
    if (!result || !GetObjectW(reinterpret_cast<HFONT>(result), sizeof font, &font)) {
        report.Line(L"font", L"none");
        return;
    }
    std::swprintf(value, 128, L"%ld,%ld,%d,%d,%d,%d,%ls", font.lfHeight, font.lfWeight,
                  font.lfItalic, font.lfUnderline, font.lfStrikeOut, font.lfCharSet,
                  font.lfFaceName);
    report.Line(L"font", value);
}

void DescribeIcons(Report& report, HWND window) {
    wchar_t value[64];
    DWORD_PTR result = 0;
    Send(window, WM_GETICON, ICON_BIG, 0, result);
    NameIcon(reinterpret_cast<HICON>(result), value, 64);
    report.Line(L"icon.big", value);
    result = 0;
    Send(window, WM_GETICON, ICON_SMALL, 0, result);
    NameIcon(reinterpret_cast<HICON>(result), value, 64);
    report.Line(L"icon.small", value);
    NameIcon(reinterpret_cast<HICON>(GetClassLongPtrW(window, GCLP_HICON)), value, 64);
    report.Line(L"class.icon", value);
    NameIcon(reinterpret_cast<HICON>(GetClassLongPtrW(window, GCLP_HICONSM)), value, 64);
    report.Line(L"class.iconsm", value);
    // A message box shows its icon in a static control.
    for (HWND child = FindWindowExW(window, nullptr, L"Static", nullptr); child;
         child = FindWindowExW(window, child, L"Static", nullptr)) {
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON && IsWindowVisible(child) &&
            Send(child, STM_GETICON, 0, 0, result) && result) {
            NameIcon(reinterpret_cast<HICON>(result), value, 64);
            report.Line(L"shown.icon", value);
        }
    }
}

void DescribeMenu(Report& report, HWND window) {
    HMENU menu = GetSystemMenu(window, FALSE);
    wchar_t value[512] = L"";
    const int count = menu ? GetMenuItemCount(menu) : -1;
    for (int i = 0; i < count; ++i) {
        MENUITEMINFOW item = {};
        item.cbSize = sizeof item;
        item.fMask = MIIM_FTYPE | MIIM_ID | MIIM_SUBMENU | MIIM_STATE;
        GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &item);
        wchar_t one[32];
        if (item.fType & MFT_SEPARATOR) {
            std::swprintf(one, 32, L"sep");
        } else if (item.hSubMenu) {
            std::swprintf(one, 32, L"submenu");
        } else {
            std::swprintf(one, 32, L"%04X%ls", item.wID,
                          item.fState & MFS_DISABLED ? L"(off)" : L"");
        }
        const std::size_t used = std::wcslen(value);
        std::swprintf(value + used, 512 - used, L"%ls%ls", i ? L"," : L"", one);
    }
    report.Line(L"menu", value);
}

// The background: the class brush and what the window shows in an empty part of its client
// area (bottom middle), beside the system's button face.
void DescribeBackground(Report& report, HWND window) {
    wchar_t value[64];
    const auto brush = static_cast<LONG_PTR>(GetClassLongPtrW(window, GCLP_HBRBACKGROUND));
    if (brush > 0 && brush <= COLOR_MENUBAR + 1) {
        std::swprintf(value, 64, L"system:%ld", static_cast<long>(brush - 1));
    } else {
        std::swprintf(value, 64, brush ? L"brush" : L"none");
    }
    report.Line(L"class.brush", value);

    RECT client = {};
    GetClientRect(window, &client);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    HDC dc = GetDC(window);
    const COLORREF shown = dc ? GetPixel(dc, client.right / 2, client.bottom - 4) : CLR_INVALID;
    if (dc) {
        ReleaseDC(window, dc);
    }
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    std::swprintf(value, 64, L"%06lX", static_cast<unsigned long>(shown));
    report.Line(L"pixel", value);
    std::swprintf(value, 64, L"%06lX", static_cast<unsigned long>(face));
    report.Line(L"btnface", value);
}

// The density the window gets and how it is aware of densities, where the system says.
void DescribeDensity(Report& report, HWND window) {
    wchar_t value[32];
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    using ForWindow = UINT(WINAPI*)(HWND);
    using AwarenessContextOf = HANDLE(WINAPI*)(HWND);
    using AwarenessOf = int(WINAPI*)(HANDLE);
    const auto dpiFor = reinterpret_cast<ForWindow>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetDpiForWindow")));
    const auto contextOf = reinterpret_cast<AwarenessContextOf>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetWindowDpiAwarenessContext")));
    const auto awarenessOf = reinterpret_cast<AwarenessOf>(reinterpret_cast<void (*)()>(
        GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
    if (dpiFor) {
        std::swprintf(value, 32, L"%u", dpiFor(window));
        report.Line(L"dpi", value);
    }
    if (contextOf && awarenessOf) {
        static const wchar_t* const names[] = {L"unaware", L"system", L"per-monitor"};
        const int awareness = awarenessOf(contextOf(window));
        report.Line(L"awareness", awareness >= 0 && awareness <= 2 ? names[awareness] : L"?");
    }
}

// The file of the module whose code the window's class runs: for a control of the common
// controls 6, the copy of their side-by-side assembly.
void DescribeClassModule(Report& report, HWND window) {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(GetClassLongPtrW(window, GCLP_WNDPROC)), &module);
    wchar_t path[MAX_PATH] = L"";
    if (module) {
        GetModuleFileNameW(module, path, MAX_PATH);
    }
    CharLowerW(path);
    report.Line(L"class.module", path);
}

// Describes Window in the report; 1 when it could.
DWORD ProbeWindow(HWND window, wchar_t* text) {
    if (!IsWindow(window)) {
        return 0;
    }
    Report report(text);
    wchar_t large[32];
    std::swprintf(large, 32, L"%dx%d", GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
    report.Line(L"large.icon.size", large);
    DescribeFont(report, window);
    DescribeIcons(report, window);
    DescribeMenu(report, window);
    DescribeBackground(report, window);
    DescribeDensity(report, window);
    DescribeClassModule(report, window);
    return 1;
}

// As the system does when the window moves to a monitor of another density: WM_DPICHANGED with
// the window's rectangle scaled about its top-left corner. 1 when the form was told.
DWORD ProbeChangeDensity(UINT density) {
    for (HWND form = FindWindowExW(nullptr, nullptr, L"TForm", nullptr); form;
         form = FindWindowExW(nullptr, form, L"TForm", nullptr)) {
        DWORD process = 0;
        GetWindowThreadProcessId(form, &process);
        if (process != GetCurrentProcessId() || !IsWindowVisible(form)) {
            continue;
        }
        RECT rect = {};
        GetWindowRect(form, &rect);
        HMODULE user32 = GetModuleHandleW(L"user32.dll");
        using ForWindow = UINT(WINAPI*)(HWND);
        const auto dpiFor = reinterpret_cast<ForWindow>(
            reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetDpiForWindow")));
        const UINT before = dpiFor ? dpiFor(form) : 96;
        const LONG width =
            MulDiv(rect.right - rect.left, static_cast<int>(density), static_cast<int>(before));
        const LONG height =
            MulDiv(rect.bottom - rect.top, static_cast<int>(density), static_cast<int>(before));
        RECT suggested = {rect.left, rect.top, rect.left + width, rect.top + height};
        DWORD_PTR result = 0;
        return Send(form, WM_DPICHANGED, MAKEWPARAM(density, density),
                    reinterpret_cast<LPARAM>(&suggested), result)
                   ? 1
                   : 0;
    }
    return 0;
}

// What TakeAddressSpace reserved, to give back.
void* taken[1024];
unsigned takenCount = 0;

// Reserves pieces as the system places them, each size until none more can be had, down to
// 4 MiB: what is left free are pieces smaller than that, room for the program's small needs
// (its heap, the box it shows), too little for a block of its own.
DWORD TakeAddressSpace() {
    ULONG_PTR total = 0;
    for (SIZE_T size = SIZE_T(256) << 20; size >= (SIZE_T(4) << 20); size /= 4) {
        while (takenCount < 1024) {
            void* base = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
            if (!base) {
                break;
            }
            taken[takenCount++] = base;
            total += size;
        }
    }
    return static_cast<DWORD>(total >> 20);
}

DWORD GiveAddressSpace() {
    while (takenCount > 0) {
        VirtualFree(taken[--takenCount], 0, MEM_RELEASE);
    }
    return 1;
}

// The probe's thread: one request at a time, until the program ends. Ask is its to close.
DWORD WINAPI Serve(void* ask) noexcept {
    wchar_t name[64];
    std::swprintf(name, 64, L"%ls%lu", probe::Prefix, GetCurrentProcessId());
    HANDLE section = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
    auto* request = section ? static_cast<probe::Request*>(
                                  MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, probe::SectionBytes))
                            : nullptr;
    std::swprintf(name, 64, L"%ls%lu%ls", probe::Prefix, GetCurrentProcessId(), probe::DoneEnding);
    HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    while (request && done && WaitForSingleObject(ask, INFINITE) == WAIT_OBJECT_0) {
        auto* text =
            reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(request) + probe::ReportOffset);
        switch (request->routine) {
        case probe::DescribeWindow:
            request->result =
                ProbeWindow(reinterpret_cast<HWND>(static_cast<UINT_PTR>(request->argument)), text);
            break;
        case probe::ChangeDensity:
            request->result = ProbeChangeDensity(request->argument);
            break;
        case probe::TakeAddressSpace:
            request->result = TakeAddressSpace();
            break;
        case probe::GiveAddressSpace:
            request->result = GiveAddressSpace();
            break;
        default:
            request->result = 0;
        }
        SetEvent(done);
    }
    // Only when the driver's objects are missing: nothing to serve.
    if (request) {
        UnmapViewOfFile(request);
    }
    for (HANDLE h : {section, done, static_cast<HANDLE>(ask)}) {
        if (h) {
            CloseHandle(h);
        }
    }
    return 0;
}

} // namespace

// Starts the probe's thread where a driver waits for it: in the program it was loaded into.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    wchar_t name[64];
    std::swprintf(name, 64, L"%ls%lu%ls", probe::Prefix, GetCurrentProcessId(), probe::AskEnding);
    HANDLE ask = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (!ask) {
        return TRUE;
    }
    // It runs once the loader is done with this DLL.
    HANDLE thread = CreateThread(nullptr, 0, Serve, ask, 0, nullptr);
    if (!thread) {
        CloseHandle(ask);
        return FALSE;
    }
    CloseHandle(thread);
    return TRUE;
}
