// Checks both drivers make: checks that report as they go, a file's bytes, a box's caption, icon
// and text.
#pragma once

#include "harness.h"

#include <string>

namespace harness {

// A number as 0x... in upper case.
std::string Hex(unsigned long value);

// Checks that report as they go; a case fails at its next checkpoint if any did not hold.
class Checks {
public:
    template <class T> void Same(const std::string& what, const T& got, const T& want) {
        Record(what, got == want, Show(got), Show(want));
    }
    void True(const std::string& what, bool held, const std::string& detail = "");
    // Raises Failure if a check so far did not hold.
    void Checkpoint();

private:
    static std::string Show(const std::wstring& s) { return Quoted(s); }
    static std::string Show(const std::string& s) { return s; }
    static std::string Show(long v) { return std::to_string(v); }
    static std::string Show(int v) { return std::to_string(v); }
    static std::string Show(unsigned long v) { return std::to_string(v); }
    static std::string Show(bool v) { return v ? "yes" : "no"; }
    static std::string Show(const void* v) { return v ? "a window" : "none"; }
    void Record(const std::string& what, bool held, const std::string& got,
                const std::string& want);

    int failed_ = 0;
};

// The file at Path holds exactly Want.
void SameFile(Checks& checks, const std::wstring& path, const Bytes& want);

// The box shows Caption, Text and the system's Icon (error, warning, information, question, or
// none for no icon).
void CheckBox(Checks& checks, const Box& box, const std::wstring& caption, const std::wstring& icon,
              const std::wstring& text);

} // namespace harness
