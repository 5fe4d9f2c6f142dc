// The export peer under Windows: the least a Win32 program does to put one clipboard format's
// block into a file, GetClipboardData and WriteFile, in pieces of PIECE bytes (0 or none: one
// call). Prints how long that took, from before it touches the clipboard until the file is
// closed, in microseconds, and the bytes written.
//
//   minclient.exe FORMAT FILE [PIECE]
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: minclient.exe FORMAT FILE [PIECE]\n");
        return 2;
    }
    const DWORD piece = argc == 4 ? static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)) : 0;
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);

    const UINT format = RegisterClipboardFormatW(argv[1]);
    if (!OpenClipboard(nullptr)) {
        return 2;
    }
    HANDLE data = GetClipboardData(format);
    if (!data) {
        CloseClipboard();
        return 1;
    }
    const SIZE_T size = GlobalSize(data);
    const auto* bytes = static_cast<const char*>(GlobalLock(data));
    HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    bool ok = file != INVALID_HANDLE_VALUE;
    while (ok && written < size) {
        const DWORD left = static_cast<DWORD>(size) - written;
        DWORD done = 0;
        ok = WriteFile(file, bytes + written, piece != 0 && left > piece ? piece : left, &done,
                       nullptr) &&
             done > 0;
        written += done;
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    GlobalUnlock(data);
    CloseClipboard();

    QueryPerformanceCounter(&end);
    const long long micros = (end.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart;
    std::printf("%lld %lu\n", micros, static_cast<unsigned long>(written));
    return ok ? 0 : 2;
}
