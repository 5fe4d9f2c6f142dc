// Files over Win32.
#include "Parts.h"

#include "include/WinApi.h"

#include <vector>

namespace vcl::platform {
namespace {

// The most one WriteFile is asked for; the stream's loop writes the rest. Under Wine it is one
// write() on the same kernel path as the Linux backend's, and takes pieces of the same size.
constexpr DWORD MaxWrite = 256 * 1024;

class Win32Files final : public SystemFiles {
public:
    FileRef Create(const String& FileName, int& Error) override {
        const HANDLE file = CreateFileW(FileName.w_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            Error = static_cast<int>(GetLastError());
            return NoFile;
        }
        return reinterpret_cast<FileRef>(file);
    }

    std::int64_t Write(FileRef File, const void* Buffer, std::size_t Count) override {
        const DWORD chunk = Count > MaxWrite ? MaxWrite : static_cast<DWORD>(Count);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(File), Buffer, chunk, &written, nullptr)) {
            return -1;
        }
        return written;
    }

    void Close(FileRef File) override {
        if (File != NoFile) {
            CloseHandle(reinterpret_cast<HANDLE>(File));
        }
    }

    String FullPath(const String& FileName) override {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            const DWORD n = GetFullPathNameW(FileName.w_str(), static_cast<DWORD>(buffer.size()),
                                             buffer.data(), nullptr);
            if (n == 0) {
                return FileName;
            }
            if (n < buffer.size()) {
                return String(reinterpret_cast<const Char*>(buffer.data()), n);
            }
            // Too small: n is the size needed, terminator included.
            buffer.resize(n);
        }
    }
};

} // namespace

std::unique_ptr<SystemFiles> NewWin32Files() {
    return std::make_unique<Win32Files>();
}

} // namespace vcl::platform
