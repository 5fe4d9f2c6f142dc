// What both Wine drivers need to drive a program under test: texts, bounded waits, files, the
// clipboard as a test sets it up, real input, the program itself with the probe loaded into it,
// and its message boxes as shown.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "probe.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace harness {

static_assert(sizeof(void*) == sizeof(DWORD), "the probe's results travel as thread exit codes");

using Bytes = std::vector<unsigned char>;

// A check that did not hold: the case fails (exit code 1).
struct Failure {
    std::string what;
};
// A case that can't be run as written or set up (exit code 2).
struct Unusable {
    std::string what;
};

// --- texts ---

std::string Utf8(const std::wstring& s);
// Unusable when S is not UTF-8.
std::wstring Wide(const std::string& s);
// As a text shows in a report: quoted, quotes, backslashes and control characters escaped.
std::string Quoted(const std::wstring& s);
std::string Number(unsigned long long n);
void Say(const std::string& line);

// The system's text for an error as the program shows it: trailing blanks and stops cut.
std::wstring ErrorText(DWORD code);
// The last error's text and code.
std::wstring LastErrorText();
// Unusable, with the last error's text and code.
[[noreturn]] void Unable(const std::string& what);

// --- waits ---

// The bound of every wait, in milliseconds (60 s unless set).
DWORD WaitMs();
void SetWaitMs(DWORD ms);
// Waits until Ready holds, keeping this thread's messages flowing, for at most WaitMs().
bool WaitFor(const std::function<bool()>& ready);
// Fails with What unless Ready.
void Require(bool ready, const std::string& what);

// Closes a handle when the scope ends.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) {
            CloseHandle(h_);
        }
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

// --- files ---

Bytes ReadFileBytes(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const Bytes& bytes);
bool Exists(const std::wstring& path);
// Without a trailing backslash.
std::wstring CurrentFolder();

// The byte at Offset of what fills a block past its readable part: a pattern no zero-filling
// or copy of the content produces by chance.
unsigned char PatternByte(std::size_t offset);

// A file against the bytes it should hold; Detail tells sizes and the first difference.
struct Comparison {
    bool same;
    std::string detail;
};
Comparison CompareFile(const std::wstring& path, const Bytes& want);

// --- the clipboard ---

// The clipboard as a test sets it up, owned by a message-only window of the driver's that
// declines every request to render: a format offered for delayed rendering gives a null handle.
// Or owned by a window on a thread of its own that answers requests to render late, never, or by
// going away, while the driver goes on watching the program.
class Clipboard {
public:
    Clipboard();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;
    ~Clipboard();

    // Empties it, the driver's window becoming its owner; a render that hangs returns first.
    void Clear();
    // How that owner answers each request to render: with Block DelayMs later; never (until
    // Clear or the end of the driver); or by going away, its window destroyed. Busy: Block is on
    // the clipboard from the offer, and the owner then takes no messages at all (until Clear),
    // as a program does that is busy after a copy.
    enum class Rendering { Late, Never, Quits, Busy };
    // Empties it and offers Format for delayed rendering (Busy: with Block) from the owner on a
    // thread of its own.
    void OfferRendered(const std::wstring& format, Rendering how, const Bytes& block = {},
                       DWORD delayMs = 0);
    // The requests to render that owner got since its last offer.
    LONG RenderRequests() const;
    // Adds Block under the registered Format in a GMEM_MOVEABLE block of exactly its size.
    void Put(const std::wstring& format, const Bytes& block);
    // Adds Format for delayed rendering.
    void PutDelayed(const std::wstring& format);
    // Empties it and adds each block.
    void Offer(const std::vector<std::pair<std::wstring, Bytes>>& blocks);

    void Hold();
    void Release();
    bool Held() const { return held_; }
    // Whether another program can open it now, waiting up to the bound for that.
    bool OpensWithin();

    struct Renderer;

private:
    void Open(const char* why);
    // Lets a hanging render return.
    void ReleaseRenderer();
    void StartRenderer();
    // Ends the renderer's thread.
    void StopRenderer();
    HWND window_ = nullptr;
    bool held_ = false;
    Renderer* renderer_ = nullptr;
};

// --- windows and input ---

std::wstring ClassOf(HWND window);
std::wstring TextOf(HWND window);
POINT CentreOf(HWND window);

struct Button {
    HWND window;
    int id;
    std::wstring text;
};
// The visible buttons of a window, in the order of its children.
std::vector<Button> ButtonsOf(HWND window);

// Presses Key with Modifier (or none) held, as real input to the foreground window.
void Tap(WORD key, WORD modifier = 0);
// A real click at a point of the screen.
void ClickAt(POINT at);

// --- the program ---

// One argument of a command line, quoted the way CommandLineToArgvW splits it back.
std::wstring QuoteArgument(const std::wstring& arg);

// The program under test, started in a folder with arguments; ended on the way out if it still
// runs. What can't be seen from outside under Wine it asks probe.dll (beside the driver), which
// it loads into the program on first use and which then serves it from a thread of its own.
class Program {
public:
    // Folder empty: the driver's current folder.
    explicit Program(const std::wstring& exe, const std::vector<std::wstring>& args = {},
                     const std::wstring& folder = L"");
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program();

    DWORD Id() const { return process_.dwProcessId; }
    HANDLE Process() const { return process_.hProcess; }
    bool Ended() const;
    DWORD ExitCode() const;
    // Waits for the program to end; its exit code.
    DWORD WaitExit();

    // The program's visible top-level windows of that class (any class when null).
    std::vector<HWND> Windows(const wchar_t* className = nullptr) const;
    // Waits for one of that class (and caption, unless null); fails when the program ends
    // first or the wait runs out. What names it in the failure.
    HWND WaitWindow(const wchar_t* className, const std::wstring* caption, const std::string& what);
    // The window with the keyboard focus in the program's thread.
    HWND Focus() const;

    // The probe's report on Window, key by key.
    std::map<std::wstring, std::wstring> Probe(HWND window);
    // Has the probe run Routine in the program; its result.
    DWORD RunProbe(probe::Routine routine, DWORD argument);

private:
    // Ends the program if it still runs; lets go of what it was given.
    void Close();
    void LoadProbe();
    DWORD RunIn(DWORD_PTR routine, void* argument);
    DWORD_PTR ModuleThere(const wchar_t* module) const;

    PROCESS_INFORMATION process_ = {};
    HANDLE section_ = nullptr;
    probe::Request* request_ = nullptr; // the section's view
    HANDLE ask_ = nullptr;
    HANDLE done_ = nullptr;
    bool probeLoaded_ = false;
};

// A message box of the program, as shown.
struct Box {
    HWND window = nullptr;
    std::wstring caption;
    std::wstring text;
    // As the probe names it: none, system:error, system:information, ...
    std::wstring icon;
    std::vector<Button> buttons;
};
Box ReadBox(Program& program, HWND window);
// Waits for the program's next box; fails when the program ends first or none shows in time.
Box WaitBox(Program& program);
// The box in a report line.
std::string Describe(const Box& box);

// The bytes of a resource of Module; empty when it has none of that type and name.
Bytes ResourceBytes(HMODULE module, LPCWSTR type, LPCWSTR name);

} // namespace harness
