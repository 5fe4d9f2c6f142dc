// The application object: start-up, message boxes and the display of failures.
#pragma once

#include "System.h"

#include <exception>

namespace vcl {

// Message box flags (the values of the Windows ones).
constexpr int mbOk = 0x00;
constexpr int mbIconError = 0x10;
constexpr int mbIconWarning = 0x30;
constexpr int mbIconInformation = 0x40;

class TApplication {
public:
    TApplication() = default;
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Connects to the window system. Without one it says so on standard error and ends the
    // process with exit code 1.
    void Initialize();

    // Derived from the executable's name unless assigned.
    String Title() const;
    void SetTitle(const String& Title) { title_ = Title; }

    // The application window; null where the platform has none.
    THandle Handle() const { return handle_; }

    // Modal system message box owned by the active window; a null Caption gives the system's
    // default caption.
    int MessageBox(const String& Text, const Char* Caption, int Flags);

    // The failure display: the failure's text (with the "." rule) under the title, error icon.
    void ShowException(const std::exception& E);
    // Shows the failure being handled; call only inside a catch block.
    void HandleException() noexcept;

private:
    String title_;
    THandle handle_ = nullptr;
};

extern TApplication* Application;

// The title for an executable: its name without folder, cut before the first ".", every
// character after the first in lower case.
String TitleFromExeName(const String& ExeName);

} // namespace vcl

namespace vcl {
// The command line: ParamStr(0) is the executable's path.
int ParamCount();
String ParamStr(int Index);
} // namespace vcl
