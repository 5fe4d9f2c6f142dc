// A Win32 clipboard owner for the benchmarks: offers FILE's bytes under the registered FORMAT in
// one GMEM_MOVEABLE block and stays the owner until another program empties the clipboard (or
// SECONDS pass), like an application that copied something.
//
//   seed.exe FORMAT FILE [SECONDS]
//   seed.exe --empty [SECONDS]        owns an empty clipboard instead
//
// Prints "ready" once the block is on the clipboard.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

LRESULT CALLBACK Owner(HWND Window, UINT Message, WPARAM W, LPARAM L) {
    if (Message == WM_DESTROYCLIPBOARD || Message == WM_TIMER) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(Window, Message, W, L);
}

int Fail(const char* What) {
    std::fprintf(stderr, "seed: %s failed (%lu)\n", What, GetLastError());
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const bool empty = argc > 1 && std::wcscmp(argv[1], L"--empty") == 0;
    if (argc < (empty ? 2 : 3)) {
        std::fprintf(stderr, "usage: seed.exe FORMAT FILE [SECONDS] | --empty [SECONDS]\n");
        return 2;
    }
    const int secondsArg = empty ? 2 : 3;
    const UINT seconds =
        argc > secondsArg ? static_cast<UINT>(std::wcstoul(argv[secondsArg], nullptr, 10)) : 600;
    UINT format = 0;
    HGLOBAL block = nullptr;
    if (!empty) {
        format = RegisterClipboardFormatW(argv[1]);
        HANDLE file =
            CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return Fail("CreateFileW");
        }
        const DWORD size = GetFileSize(file, nullptr);
        // A movable block of no bytes is discarded memory, which the clipboard refuses.
        block = GlobalAlloc(size ? GMEM_MOVEABLE : GMEM_FIXED, size);
        void* bytes = block ? GlobalLock(block) : nullptr;
        if (!bytes && size) {
            return Fail("GlobalAlloc");
        }
        DWORD read = 0;
        if (size && (!ReadFile(file, bytes, size, &read, nullptr) || read != size)) {
            return Fail("ReadFile");
        }
        if (bytes) {
            GlobalUnlock(block);
        }
        CloseHandle(file);
    }

    WNDCLASSW type{};
    type.lpfnWndProc = Owner;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"ClipexportBenchSeed";
    RegisterClassW(&type);
    HWND window = CreateWindowW(type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                type.hInstance, nullptr);
    if (!window || !OpenClipboard(window)) {
        return Fail("OpenClipboard");
    }
    EmptyClipboard();
    if (!empty && !SetClipboardData(format, block)) {
        return Fail("SetClipboardData");
    }
    CloseClipboard();
    std::printf("ready\n");
    std::fflush(stdout);

    SetTimer(window, 1, seconds * 1000, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    return 0;
}
