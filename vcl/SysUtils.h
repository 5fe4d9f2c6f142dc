// Failures of the framework, their resource strings and the helpers that build their texts.
#pragma once

#include "System.h"

#include <exception>
#include <initializer_list>
#include <string>

namespace vcl {

// Resource strings: the exact texts of the framework's failures.
extern const Char* const SCannotOpenClipboard; // "Cannot open clipboard: %s"
extern const Char* const SFCreateErrorEx;      // "Cannot create file \"%s\". %s"
extern const Char* const SWriteError;          // "Stream write error"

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

// Cuts trailing spaces, control characters and full stops.
String TrimErrorText(String Text);

// The full path of a file name, relative names taken from the current directory.
String ExpandFileName(const String& FileName);

// The text the failure display shows: a "." is added when the last character's code is above
// that of "." (so texts ending in ".", "-" or a space get none).
String ExceptionDisplayText(const String& Message);

} // namespace vcl
