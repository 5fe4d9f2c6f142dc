// The clipboard object: counted opens over the system clipboard.
#pragma once

#include "Platform.h"
#include "System.h"

namespace vcl {

class TClipboard {
public:
    explicit TClipboard(platform::SystemClipboard& System);
    TClipboard(const TClipboard&) = delete;
    TClipboard& operator=(const TClipboard&) = delete;
    ~TClipboard();

    // Counts nested opens; only the first reaches the system. Raises EClipboardException with
    // the system's text when the system refuses.
    void Open();
    // Undoes one Open; only the last reaches the system. Does nothing when not open.
    void Close();
    // Whether the clipboard offers Format. Raises EClipboardException when asking the clipboard's
    // owner broke off.
    bool HasFormat(Word Format);
    // Opens, gets the data handle, closes; null when the system gives none. An outer Open keeps
    // the clipboard open, and so the handle valid, after this returns. Raises
    // EClipboardException, with the reason, when the transfer of the block broke off.
    THandle GetAsHandle(Word Format);

    int OpenCount() const { return openCount_; }

private:
    friend TClipboard* Clipboard();

    platform::SystemClipboard& system_;
    int openCount_ = 0;
};

// The window the system clipboard is opened for, whichever clipboard object opens it: the
// application window, which the application object names once it has one (null: the backend's
// own window).
void SetClipboardWindow(THandle Window);

// The process-wide clipboard object, over the system clipboard in use (platform::Clipboard(),
// which the shim's calls reach too). Created on first use and kept until the process ends; made
// anew, its count at 0, once another system clipboard has been installed (a test's fake).
TClipboard* Clipboard();

} // namespace vcl
