// What the drivers and the probe they load into the program agree on. The driver makes, per
// process of the program, a section and two events named Prefix + the process id (+ AskEnding,
// DoneEnding); the probe's own thread waits on Ask, runs the request written at the start of
// the section, writes its result there and sets Done.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace probe {

constexpr wchar_t Prefix[] = L"Local\\clipexport-probe-";
constexpr wchar_t AskEnding[] = L"-ask";
constexpr wchar_t DoneEnding[] = L"-done";
constexpr DWORD SectionBytes = 65536;

enum Routine : DWORD {
    // Describes the window Argument as "key=value" lines after the header; 1 when it could.
    DescribeWindow = 1,
    // Tells the program's visible form that its monitor's density is now Argument dots per
    // inch; 1 when it was told.
    ChangeDensity = 2,
    // Reserves the program's free address space but for pieces of less than 4 MiB, so that no
    // larger block can be had in it; the MiB reserved, 0 when none could be.
    TakeAddressSpace = 3,
    // Gives back what TakeAddressSpace reserved; 1.
    GiveAddressSpace = 4,
};

struct Request {
    DWORD routine;
    DWORD argument;
    DWORD result;
    DWORD reserved;
};

// Where the report's text starts, and how many characters it may have with its terminator.
constexpr DWORD ReportOffset = sizeof(Request);
constexpr DWORD ReportChars = (SectionBytes - ReportOffset) / sizeof(wchar_t);

} // namespace probe
