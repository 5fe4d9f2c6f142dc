// Failures of the framework and every text the user can read, as resource strings; the helpers
// that build the texts.
#pragma once

#include "Platform.h"
#include "System.h"

#include <exception>
#include <initializer_list>
#include <string>

namespace vcl {

// Resource strings: every text the framework and its backends show. A backend reports a code
// or a reason (platform::Breakdown), never a sentence; the framework picks the text here.
extern const Char* const SCannotOpenClipboard; // "Cannot open clipboard: %s"
extern const Char* const SFCreateErrorEx;      // "Cannot create file \"%s\". %s"
extern const Char* const SWriteError;          // "Stream write error"
// A transfer from the clipboard's owner that broke off, and why.
extern const Char* const SCannotGetClipboardData; // "Cannot get clipboard data: %s"
extern const Char* const SClipboardOwnerSilent;
extern const Char* const SClipboardOwnerQuit;
extern const Char* const SClipboardDisplayLost;
extern const Char* const SClipboardCompositorLost;
extern const Char* const SClipboardDataChanged;
// Start-up without a window system: the program's name, the display it could not open.
extern const Char* const SCannotOpenDisplay; // "%s: cannot open display %s"
extern const Char* const SDisplayNotSet;     // "(DISPLAY is not set)"
// An error code the system has no text for.
extern const Char* const SUnknownError; // "Unknown error %s"
// The failure display's texts for what is not one of our exceptions.
extern const Char* const SOutOfMemory;
extern const Char* const SUnknownFailure;
// Forms and their layout descriptions.
extern const Char* const SResourceNotFound;     // "Resource %s not found"
extern const Char* const SCannotCreateWindow;   // "Cannot create the window of %s"
extern const Char* const SLayoutOfOtherClass;   // "The layout describes a %s, not a %s"
extern const Char* const SClassNotFound;        // "Class %s not found"
extern const Char* const SFieldDoesNotExist;    // "Field %s.%s does not exist"
extern const Char* const SFieldOfOtherClass;    // "Field %s.%s is not a %s"
extern const Char* const SCannotHoldComponents; // "A %s cannot hold components"
extern const Char* const SErrorReading;         // "Error reading %s.%s: %s"
extern const Char* const SPropertyDoesNotExist; // "Property %s does not exist"
extern const Char* const SInvalidPropertyValue; // "Invalid property value"
extern const Char* const SMethodDoesNotExist;   // "Method %s does not exist"
extern const Char* const SInvalidLayout;        // "Invalid layout description, line %s: %s"
extern const Char* const SLayoutTextAfterEnd;
extern const Char* const SLayoutNameExpected;
extern const Char* const SLayoutCharExpected; // "\"%s\" was expected"
extern const Char* const SLayoutEndMissing;
extern const Char* const SLayoutValueExpected;
extern const Char* const SLayoutLineGoesOn;
extern const Char* const SLayoutNumberExpected;
extern const Char* const SLayoutNumberTooLarge;
extern const Char* const SLayoutStringNotClosed;
extern const Char* const SLayoutCharCodeOutOfRange;
extern const Char* const SLayoutStringExpected;

class Exception : public std::exception {
public:
    explicit Exception(String Msg);
    const String& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    String message_;
    std::string utf8_;
};

class EClipboardException : public Exception {
public:
    using Exception::Exception;
};

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

class EFileStreamError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

class EFCreateError : public EFileStreamError {
public:
    using EFileStreamError::EFileStreamError;
};

class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

// Fills each "%s" of Pattern with the next argument, in order; "%%" stands for "%".
String Format(const String& Pattern, std::initializer_list<String> Args);

// The system's text for an error code, without trailing spaces, control characters or full stops.
String SysErrorMessage(int ErrorCode);

// The framework's failures for what a backend reports: the system refused to open the clipboard
// with an error code; a transfer broke off for a reason.
EClipboardException ClipboardOpenError(int ErrorCode);
EClipboardException ClipboardTransferError(platform::Breakdown Why);

// Cuts trailing spaces, control characters and full stops.
String TrimErrorText(String Text);

// The full path of a file name, relative names taken from the current directory.
String ExpandFileName(const String& FileName);

// The text the failure display shows: a "." is added when the last character's code is above
// that of "." (so texts ending in ".", "-" or a space get none).
String ExceptionDisplayText(const String& Message);

} // namespace vcl
