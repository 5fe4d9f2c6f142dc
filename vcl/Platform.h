// The narrow interface each platform backend implements, modelled on the Windows calls the
// framework needs. vcl/win32 implements it over the Win32 API; on Linux vcl/posix (files),
// vcl/x11 and vcl/wayland (the clipboard's transports) and vcl/gtk (windows, boxes, the
// clipboard) do. Each system's one place (vcl/win32/Backend.cpp, vcl/linux/Backend.cpp) creates
// its parts.
// Every call documents what it returns on success and on failure; none of them throws, except
// where its comment says so.
#pragma once

#include "MessageFlags.h"
#include "System.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

namespace vcl::platform {

// Why a transfer of a block from another program (the clipboard's owner) ended without its data.
enum class Breakdown {
    OwnerSilent,     // the owner did not answer within the idle limit
    OwnerQuit,       // the owner went away mid-transfer
    DisplayLost,     // the connection to the X display broke, or its server stopped answering
    CompositorLost,  // the connection to the Wayland display broke
    DataInconsistent // the data changed under the reader
};

// Raised by a backend's clipboard where a transfer broke off; the framework turns it into its
// clipboard failure.
class TransferBroken : public std::exception {
public:
    explicit TransferBroken(Breakdown Why) : why_(Why) {}
    Breakdown Why() const { return why_; }
    const char* what() const noexcept override { return "clipboard transfer broke off"; }

private:
    Breakdown why_;
};

// Raised by a backend's clipboard where the store a block is fetched into (a file it is spooled
// to) failed with the system's error code Error; the framework turns it into its write failure.
class StoreFailed : public std::exception {
public:
    explicit StoreFailed(int Error) : error_(Error) {}
    int Error() const { return error_; }
    const char* what() const noexcept override { return "clipboard block store failed"; }

private:
    int error_;
};

// Raised by a backend's clipboard where the system refused what a transfer needs with an error
// code (no pipe to be had: too many open files) in a call that has no other way to say so; the
// framework turns it into its failure to open the clipboard.
class ClipboardRefused : public std::exception {
public:
    explicit ClipboardRefused(int Error) : error_(Error) {}
    int Error() const { return error_; }
    const char* what() const noexcept override { return "clipboard refused"; }

private:
    int error_;
};

// The system clipboard. Open and Close are the system-level calls: the counting of nested
// opens is the framework's (TClipboard), not the backend's.
class SystemClipboard {
public:
    virtual ~SystemClipboard() = default;

    // RegisterClipboardFormatW: the identifier for Name, stable for the life of the process;
    // 0 when the system refuses the name.
    virtual unsigned RegisterFormat(const String& Name) = 0;
    // IsClipboardFormatAvailable: true when the clipboard offers data in Format now.
    // Needs no open clipboard. Where the block is a transfer from another program (X11,
    // Wayland), the whole block is fetched here, before the caller touches anything for it, and
    // kept for the GetData that follows: a transfer that broke off (owner silent, gone
    // mid-transfer) raises TransferBroken, a block larger than the memory the system will give
    // raises std::bad_alloc, a store that fails StoreFailed, and a system that refuses what the
    // transfer needs ClipboardRefused. A call made while a transfer runs (from inside its wait)
    // is a fault of the program, not the user's: it raises std::logic_error.
    // On Win32 an owner that renders Format on request is asked to render it here, and waited
    // for no longer than Windows waits (30 s): one that does not answer in time, or goes away
    // leaving no data, raises TransferBroken. An owner that takes no messages (busy) is not
    // asked: what it put on the clipboard comes at once.
    virtual bool IsFormatAvailable(unsigned Format) = 0;
    // OpenClipboard, associated with Owner (a window of the backend's own when null).
    // On failure returns false and sets Error to the system's error code.
    virtual bool Open(THandle Owner, int& Error) = 0;
    // CloseClipboard. Handles got while open become invalid, and so does a block fetched by
    // IsFormatAvailable that no GetData took.
    virtual void Close() = 0;
    // GetClipboardData: the data block for Format, valid until Close; null when the
    // clipboard gives none (format absent, owner refused). Where IsFormatAvailable fetched the
    // block for Format, that block; otherwise a transfer that breaks off raises TransferBroken
    // and one that runs out of memory std::bad_alloc, as there: a part of a block must never pass
    // for the whole. It raises what IsFormatAvailable raises, for the same reasons.
    virtual THandle GetData(unsigned Format) = 0;
    // GlobalSize, GlobalLock, GlobalUnlock on a handle from GetData.
    // Size is 0 and Lock null for a null handle.
    virtual std::size_t BlockSize(THandle Block) = 0;
    virtual void* Lock(THandle Block) = 0;
    virtual bool Unlock(THandle Block) = 0;
};

using FileRef = std::intptr_t;
constexpr FileRef NoFile = -1;

// A whole block a system's clipboard holds, as its files see it (BlockMeeting).
class HeldBlock {
public:
    virtual ~HeldBlock() = default;
    virtual std::uint64_t Size() const = 0;
    // The address at which the block's lock shows its bytes; null before its first lock.
    virtual const void* Bytes() const = 0;
};

// Where a system's clipboard and its files meet over a block. Where the clipboard fetches a
// block before its file is created (Linux, in IsFormatAvailable) and keeps it where it can take
// the file's place (a file in the file's folder), the backend's one place makes one meeting and
// hands it to both: the clipboard leaves each whole block here until it closes, and the files
// take it at the next Create. Knowing the block's size, the files then put the file in place only
// at the last write (the one that completes the block): no earlier byte is touched before, and a
// failure to put it there is that write's failure. A system whose clipboard keeps no such block
// has none. Used on the GUI thread only.
class BlockMeeting {
public:
    // Folder: where the clipboard keeps its blocks, the folder the program's files go to.
    explicit BlockMeeting(String Folder) : folder_(std::move(Folder)) {}
    const String& Folder() const { return folder_; }

    // The clipboard's: Block (whole) is what the next file created will be written from.
    void Leave(std::shared_ptr<HeldBlock> Block) { block_ = std::move(Block); }
    // The clipboard's: Block goes; a file not created yet will not be written from it.
    void Withdraw(const HeldBlock* Block) {
        if (block_.get() == Block) {
            block_.reset();
        }
    }
    // The files', at a Create: the block left here, once; null when there is none.
    std::shared_ptr<HeldBlock> Take() { return std::move(block_); }

private:
    String folder_;
    std::shared_ptr<HeldBlock> block_;
};

// Files, as the file stream needs them.
class SystemFiles {
public:
    virtual ~SystemFiles() = default;

    // CreateFileW: read and write access, no sharing while open, create-always, normal
    // attributes, with the errors that create gives. NoFile and Error set on failure. An
    // existing file ends up holding what the stream writes, but is opened and checked here as
    // that create would, not truncated, where the backend keeps it until the new content is
    // whole: Win32 once the count is announced (Reserve); Linux for a block from its
    // BlockMeeting, which it truncates here only where nothing is known of what comes.
    virtual FileRef Create(const String& FileName, int& Error) = 0;
    // Says, before they are written, that Count more bytes make the file whole (the stream's
    // whole count). Where a backend keeps an earlier file until the new one is whole, the call
    // that completes the bytes announced (the last Write, or this one for a count of 0 with
    // nothing owed) puts the file in place, and a file closed before then leaves the earlier
    // one as it was; it may claim the space here, so that a full disk fails before any earlier
    // byte is touched. Returns false when the space can't be had or the file can't be put in
    // place. The default claims nothing and returns true: the file is written as it goes.
    virtual bool Reserve(FileRef File, std::uint64_t Count);
    // WriteFile: writes at most Count bytes from Buffer; returns how many were written
    // (0 = no progress), or -1 when the write failed. Why it failed is not told: every failed
    // write shows the same text (SWriteError). A write that puts the file in place fails where
    // that fails, and where the file system reports at once what a close would report (NFS,
    // quotas); the earlier file is then kept.
    virtual std::int64_t Write(FileRef File, const void* Buffer, std::size_t Count) = 0;
    // CloseHandle. Its failure cannot be told: whatever can fail is done by the last write.
    virtual void Close(FileRef File) = 0;
    // GetFullPathNameW: FileName expanded against the current directory.
    virtual String FullPath(const String& FileName) = 0;
};

// A form's native window as the framework asks for it: every extent already scaled to the
// density the window is created at.
struct NativeButtonDesign {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    String Caption;
};

struct NativeFormDesign {
    String Caption;
    // Where the system's default position is asked for, Left and Top are not used.
    bool DefaultPosition = true;
    int Left = 0;
    int Top = 0;
    int ClientWidth = 0;
    int ClientHeight = 0;
    int Density = 96;
    String FontName;
    int FontHeight = 0; // negative: character height in pixels
    bool FontBold = false;
    bool FontItalic = false;
    bool FontUnderline = false;
    bool FontStrikeOut = false;
    // The form's buttons in tab order; the first takes the focus when the form becomes active.
    std::vector<NativeButtonDesign> Buttons;
};

// What a native form reports. Called on the GUI thread from the backend's event dispatch;
// never throws.
class NativeFormEvents {
public:
    virtual void ButtonClicked(std::size_t Index) noexcept = 0;
    // The user closed the window (close button, window menu, the system's close keystroke).
    virtual void Closed() noexcept = 0;

protected:
    ~NativeFormEvents() = default;
};

class NativeForm {
public:
    virtual ~NativeForm() = default; // destroys the window
    virtual THandle Handle() = 0;
    virtual void Show() = 0;
};

// Connection to the window system and message boxes.
class SystemUi {
public:
    virtual ~SystemUi() = default;

    // Connects to the window system; false when there is none, Display then naming the one it
    // could not open (empty when none was named).
    virtual bool Initialize(String& Display) = 0;
    // MessageBoxW: modal, owned by the active window of the program (Owner, the application
    // window, when there is none; null: no owner), the program's other windows disabled until it
    // is dismissed. A null Caption shows the system's default caption ("Error"). Flags: one of
    // the mbIcon* values (MessageFlags.h) chooses the icon; one OK button.
    virtual int MessageBox(THandle Owner, const String& Text, const Char* Caption, int Flags) = 0;
    // The path of the running executable, for the application title.
    virtual String ExecutableName() = 0;
};

// Windows: the application window, forms and the event loop.
class SystemWindows {
public:
    virtual ~SystemWindows() = default;

    // Every call has a default for a program without windows: no application window, the
    // layouts built into the program (Resources.h), the design density, no forms (CreateForm
    // gives null), an empty loop.

    // The hidden application window that keeps the taskbar button with Title and the program's
    // icon; null where the platform has none.
    virtual THandle CreateApplicationWindow(const String& Title);
    // A layout description the program carries, by resource name ("TFORM1"); empty if absent.
    virtual std::string_view LayoutResource(const String& Name);
    // The density, in dots per inch, that a window created around the point X, Y gets: that of
    // the monitor nearest the point where densities are per monitor, else the system's.
    virtual int DensityAt(int X, int Y);
    // Creates a form's window, hidden. Events reports to the framework until it is destroyed.
    virtual std::unique_ptr<NativeForm> CreateForm(const NativeFormDesign& Design,
                                                   NativeFormEvents& Events);
    // Processes events until QuitLoop.
    virtual void RunLoop();
    virtual void QuitLoop();
};

// A resource built into the program (Resources.h) where the system has no resource section of
// its own: the layouts, the Linux icon's pixels; empty when there is none under Name.
std::string_view EmbeddedResource(const String& Name);

// FormatMessageW: the system's text for an error code, as the system gives it; empty when it has
// none. One per system, the only place a system error turns into words.
String SystemErrorText(int ErrorCode);

// Failures that reach a backend's event dispatch (a window procedure, a GTK callback) must not
// unwind through the system's frames. The backend catches them and calls HandleFailure inside
// its catch block; the framework installs the handler that shows them, so a failure in a
// callback is shown the same way on every system.
using FailureHandler = void (*)() noexcept;
// Installs Handler (null: failures are dropped); returns the one installed before.
FailureHandler InstallFailureHandler(FailureHandler Handler);
// Runs the installed handler; call only inside a catch block. Never throws.
void HandleFailure() noexcept;

// The backend's own implementations, created on first use, alive until the process ends.
SystemClipboard& DefaultClipboard();
SystemFiles& DefaultFiles();
SystemUi& DefaultUi();
SystemWindows& DefaultWindows();

// The implementations in use: the backend's unless a test installed its own.
SystemClipboard& Clipboard();
SystemFiles& Files();
SystemUi& Ui();
SystemWindows& Windows();

// Installs a replacement (null restores the backend's); returns the one installed before.
SystemClipboard* InstallClipboard(SystemClipboard* Replacement);
// How many times InstallClipboard was called: what is kept over the clipboard in use can tell
// that it was replaced, even by an object at the same address.
unsigned ClipboardInstalls();
SystemFiles* InstallFiles(SystemFiles* Replacement);
SystemUi* InstallUi(SystemUi* Replacement);
SystemWindows* InstallWindows(SystemWindows* Replacement);

} // namespace vcl::platform
