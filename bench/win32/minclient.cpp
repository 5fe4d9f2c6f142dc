// The export peer under Windows: the least a Win32 program does to put one clipboard format's
// block into a file, GetClipboardData and one WriteFile. Prints how long that took, from before
// it touches the clipboard until the file is closed, in microseconds, and the bytes written.
//
//   minclient.exe FORMAT FILE
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: minclient.exe FORMAT FILE\n");
        return 2;
    }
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
    const void* bytes = GlobalLock(data);
    HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool ok = file != INVALID_HANDLE_VALUE &&
                    WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr) &&
                    written == size;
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
