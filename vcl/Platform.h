// The narrow interface each platform backend implements, modelled on the Windows calls the
// framework needs. vcl/win32 implements it over the Win32 API, vcl/gtk over GTK 3, X11 and POSIX.
// Every call documents what it returns on success and on failure; none of them throws.
#pragma once

#include "System.h"

#include <cstddef>
#include <cstdint>

namespace vcl::platform {

// The system clipboard. Open and Close are the system-level calls: the counting of nested
// opens is the framework's (TClipboard), not the backend's.
class SystemClipboard {
public:
    virtual ~SystemClipboard() = default;

    // RegisterClipboardFormatW: the identifier for Name, stable for the life of the process;
    // 0 when the system refuses the name.
    virtual unsigned RegisterFormat(const String& Name) = 0;
    // IsClipboardFormatAvailable: true when the clipboard offers data in Format now.
    // Needs no open clipboard.
    virtual bool IsFormatAvailable(unsigned Format) = 0;
    // OpenClipboard, associated with Owner (a window of the backend's own when null).
    // On failure returns false and sets Error to the system's error code.
    virtual bool Open(THandle Owner, int& Error) = 0;
    // CloseClipboard. Handles got while open become invalid.
    virtual void Close() = 0;
    // GetClipboardData: the data block for Format, valid until Close; null when the
    // clipboard gives none (format absent, owner refused or broke off the transfer).
    virtual THandle GetData(unsigned Format) = 0;
    // GlobalSize, GlobalLock, GlobalUnlock on a handle from GetData.
    // Size is 0 and Lock null for a null handle.
    virtual std::size_t BlockSize(THandle Block) = 0;
    virtual void* Lock(THandle Block) = 0;
    virtual bool Unlock(THandle Block) = 0;
};

using FileRef = std::intptr_t;
constexpr FileRef NoFile = -1;

// Files, as the file stream needs them.
class SystemFiles {
public:
    virtual ~SystemFiles() = default;

    // CreateFileW: read and write access, no sharing while open, create-always (a new file, or
    // an existing one truncated), normal attributes. NoFile and Error set on failure.
    virtual FileRef Create(const String& FileName, int& Error) = 0;
    // WriteFile: writes at most Count bytes from Buffer; returns how many were written
    // (0 = no progress), or -1 with Error set when the write failed.
    virtual std::int64_t Write(FileRef File, const void* Buffer, std::size_t Count,
                               int& Error) = 0;
    // CloseHandle.
    virtual void Close(FileRef File) = 0;
    // GetFullPathNameW: FileName expanded against the current directory.
    virtual String FullPath(const String& FileName) = 0;
};

// The windowing side: message boxes for now.
class SystemUi {
public:
    virtual ~SystemUi() = default;

    // Connects to the window system; false when there is none (Error holds its text).
    virtual bool Initialize(String& Error) = 0;
    // MessageBoxW: modal, owned by the active window of the program (the application window when
    // there is none), the program's other windows disabled until it is dismissed. A null Caption
    // shows the system's default caption ("Error"). Flags choose the icon; one OK button.
    virtual int MessageBox(const String& Text, const Char* Caption, int Flags) = 0;
    // The path of the running executable, for the application title.
    virtual String ExecutableName() = 0;
};

// FormatMessageW: the system's text for an error code, as the system gives it.
String SystemErrorText(int ErrorCode);

// The backend's own implementations, created on first use, alive until the process ends.
SystemClipboard& DefaultClipboard();
SystemFiles& DefaultFiles();
SystemUi& DefaultUi();

// The implementations in use: the backend's unless a test installed its own.
SystemClipboard& Clipboard();
SystemFiles& Files();
SystemUi& Ui();

// Installs a replacement (null restores the backend's); returns the one installed before.
SystemClipboard* InstallClipboard(SystemClipboard* Replacement);
SystemFiles* InstallFiles(SystemFiles* Replacement);
SystemUi* InstallUi(SystemUi* Replacement);

} // namespace vcl::platform
