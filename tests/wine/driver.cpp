// Drives a Windows program under test for the Wine integration tests:
//
//   driver.exe SCRIPT
//
// SCRIPT (UTF-8) holds one command a line; a line whose first word begins with "#" is a
// comment. Words are split at blanks; '...' is taken literally, "..." knows \" and \\. In every
// word {dir} stands for the folder the program was started in and {error:CODE} for the system's
// text of that error (FormatMessageW, without trailing spaces, control characters or full
// stops); CODE is a number or one of access-denied, sharing-violation, file-not-found.
//
//   timeout SECONDS             bound of every later wait (default 60)
//   clear                       empties the clipboard, the driver's window becoming its owner
//   put FORMAT FILE [SIZE|+N]   offers FILE's bytes under the registered FORMAT in a
//                               GMEM_MOVEABLE block of SIZE bytes (or N more than the file); the
//                               tail after the content holds a known pattern
//   put-delayed FORMAT          offers FORMAT for delayed rendering and never renders it
//   hold-clipboard, release-clipboard
//   hold-file PATH, release-file PATH     open with no sharing (created when missing)
//   start DIR PROGRAM [ARG...]  starts PROGRAM with DIR as its current folder
//   expect-box CAPTION ICON TEXT
//                               waits for a message box of the program and checks it; ICON is
//                               error, warning, information, question or none
//   expect-window CLASS CAPTION waits for a top-level window of the program of that window
//                               class with that caption; it becomes the current window
//   click TEXT                  clicks the button labelled TEXT in the box, if one is shown,
//                               else in the current window
//   close                       asks the current window to close, as its close button does
//   dismiss                     presses the box's only button and waits until it is gone
//   clipboard-free              another program can open the clipboard now
//   file-free PATH              PATH can be opened with no sharing now
//   exit CODE                   waits for the program to end with that exit code
//   same PATH FILE [SIZE|+N]    PATH holds exactly the block that put would offer
//   absent PATH                 there is no file PATH
//
// Every wait is bounded and keeps this thread's messages flowing, so the clipboard's requests
// to render reach the driver's window (which declines them). Exit code: 0 when every command
// held, 1 when a check failed, 2 when the script could not be run.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

static_assert(sizeof(void*) == sizeof(DWORD), "the probe's results travel as thread exit codes");

using Bytes = std::vector<unsigned char>;
using Words = std::vector<std::wstring>;

// A check that did not hold: the case fails.
struct Failure {
    std::string what;
};
// A script the driver can't run.
struct ScriptError {
    std::string what;
};

std::string Utf8(const std::wstring& s) {
    if (s.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring Wide(const std::string& s) {
    if (s.empty()) {
        return {};
    }
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) {
        throw ScriptError{"the script is not UTF-8"};
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// A text as it shows in a report: quoted, control characters escaped.
std::string Show(const std::wstring& s) {
    std::wstring out = L"\"";
    for (wchar_t c : s) {
        if (c == L'"' || c == L'\\') {
            out += L'\\';
            out += c;
        } else if (c < 0x20 || c == 0x7F) {
            wchar_t code[8];
            std::swprintf(code, 8, L"\\x%02X", static_cast<unsigned>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return Utf8(out + L"\"");
}

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::wstring SystemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring result = n > 0 && text ? std::wstring(text, n) : std::wstring();
    LocalFree(text);
    return result;
}

std::wstring TrimmedSystemText(DWORD code) {
    std::wstring text = SystemText(code);
    while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    return text;
}

[[noreturn]] void Fail(const std::string& what) {
    throw Failure{what};
}

// Fails with the last error's code and text.
[[noreturn]] void FailWin32(const std::string& what) {
    const DWORD code = GetLastError();
    Fail(what + ": " + Utf8(TrimmedSystemText(code)) + " (error " + std::to_string(code) + ")");
}

std::string Number(unsigned long long n) {
    return std::to_string(n);
}

// The tail of a block after its content: a pattern no zero-filling or copy of the content
// produces by chance.
unsigned char TailByte(std::size_t offset) {
    return static_cast<unsigned char>((offset * 151u + 89u) & 0xFFu);
}

// The content followed by the tail, SizeWord bytes in all: empty for the content's own size,
// "+N" for N bytes more, or a byte count no smaller than the content.
Bytes Block(Bytes content, const std::wstring& sizeWord) {
    std::size_t size = content.size();
    if (!sizeWord.empty()) {
        const bool more = sizeWord[0] == L'+';
        wchar_t* end = nullptr;
        const unsigned long long n = std::wcstoull(sizeWord.c_str() + (more ? 1 : 0), &end, 10);
        if (*end != L'\0' || sizeWord.size() == (more ? 1u : 0u)) {
            throw ScriptError{"not a size: " + Show(sizeWord)};
        }
        size = more ? content.size() + n : n;
        if (size < content.size()) {
            throw ScriptError{"a block can't be smaller than its content"};
        }
    }
    for (std::size_t i = content.size(); i < size; ++i) {
        content.push_back(TailByte(i));
    }
    return content;
}

// Closes a handle when the scope ends.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_ && h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

Bytes ReadAll(const std::wstring& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        FailWin32("cannot read " + Show(path));
    }
    Bytes bytes;
    unsigned char chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
            FailWin32("cannot read " + Show(path));
        }
        if (got == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

// One argument of a command line, quoted the way CommandLineToArgvW splits it back.
std::wstring QuoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

Words SplitWords(const std::wstring& line) {
    Words words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == L' ' || line[i] == L'\t') {
            ++i;
            continue;
        }
        std::wstring word;
        while (i < line.size() && line[i] != L' ' && line[i] != L'\t') {
            const wchar_t quote = line[i];
            if (quote != L'\'' && quote != L'"') {
                word += line[i++];
                continue;
            }
            ++i;
            for (;;) {
                if (i >= line.size()) {
                    throw ScriptError{"a quote is not closed"};
                }
                const wchar_t c = line[i++];
                if (c == quote) {
                    break;
                }
                if (quote == L'"' && c == L'\\' && i < line.size() &&
                    (line[i] == L'"' || line[i] == L'\\')) {
                    word += line[i++];
                } else {
                    word += c;
                }
            }
        }
        words.push_back(word);
    }
    return words;
}

// The driver's window declines every request to render: a program that asks for a delayed
// format must get a null handle. Nothing here can throw.
LRESULT CALLBACK DriverWindowProc(HWND window, UINT message, WPARAM wParam,
                                  LPARAM lParam) noexcept {
    switch (message) {
    case WM_RENDERFORMAT:
    case WM_RENDERALLFORMATS:
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

const std::map<std::wstring, DWORD> errorNames = {
    {L"access-denied", ERROR_ACCESS_DENIED},
    {L"sharing-violation", ERROR_SHARING_VIOLATION},
    {L"file-not-found", ERROR_FILE_NOT_FOUND},
};

const std::map<std::wstring, DWORD> iconNames = {
    {L"none", 0},
    {L"error", MB_ICONERROR},
    {L"question", MB_ICONQUESTION},
    {L"warning", MB_ICONWARNING},
    {L"information", MB_ICONINFORMATION},
};

std::wstring IconName(DWORD flag) {
    for (const auto& [name, value] : iconNames) {
        if (value == flag) {
            return name;
        }
    }
    return L"unknown";
}

struct Button {
    HWND window;
    int id;
    std::wstring text;
};

std::wstring WindowText(HWND window) {
    std::vector<wchar_t> text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 2);
    const int n = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    return std::wstring(text.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The visible push buttons of a dialog.
std::vector<Button> ButtonsOf(HWND dialog) {
    std::vector<Button> buttons;
    for (HWND child = FindWindowExW(dialog, nullptr, L"Button", nullptr); child;
         child = FindWindowExW(dialog, child, L"Button", nullptr)) {
        if (IsWindowVisible(child)) {
            buttons.push_back({child, GetDlgCtrlID(child), WindowText(child)});
        }
    }
    return buttons;
}

class Driver {
public:
    Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver();

    // Runs one command; throws Failure or ScriptError.
    void Run(const Words& words);
    // What is left running or held at the end of a script is a failure of its own.
    void Finish();

private:
    struct Command {
        std::size_t least, most;
        void (Driver::*run)(const Words&);
    };
    static const std::map<std::wstring, Command> commands;

    void SetTimeout(const Words& w);
    void Clear(const Words& w);
    void Put(const Words& w);
    void PutDelayed(const Words& w);
    void HoldClipboard(const Words& w);
    void ReleaseClipboard(const Words& w);
    void HoldFile(const Words& w);
    void ReleaseFile(const Words& w);
    void Start(const Words& w);
    void ExpectBox(const Words& w);
    void ExpectWindow(const Words& w);
    void ClickButton(const Words& w);
    void CloseWindow(const Words& w);
    void Dismiss(const Words& w);
    void ClipboardFree(const Words& w);
    void FileFree(const Words& w);
    void Exit(const Words& w);
    void Same(const Words& w);
    void Absent(const Words& w);

    std::wstring Expand(const std::wstring& word) const;
    bool WaitUntil(const std::function<bool()>& ready);
    void OpenClipboardBounded(const char* why);
    void Offer(UINT format, HANDLE data);
    void RequireOffered(UINT format, const std::wstring& name);
    void RequireProgram() const;
    bool ProgramEnded() const;
    void StopProgram();
    // A visible top-level window of the program of that class (and caption, unless null).
    HWND FindProgramWindow(const wchar_t* className, const std::wstring* caption = nullptr) const;
    // Waits for one; fails when the program ends first or the wait runs out.
    HWND WaitForProgramWindow(const wchar_t* className, const std::wstring* caption,
                              const std::string& what);
    void Click(const Button& button);
    // Clicks a button of the box and waits until the box is gone.
    void CloseBox(const Button& button);
    DWORD BoxIcon(HWND box);
    DWORD RunInProgram(LPTHREAD_START_ROUTINE routine, void* argument);
    DWORD_PTR ProbeInProgram();

    HWND own_ = nullptr;
    DWORD timeoutMs_ = 60000;
    bool holdingClipboard_ = false;
    std::map<std::wstring, HANDLE> heldFiles_;
    PROCESS_INFORMATION program_ = {};
    std::wstring dir_;
    HWND box_ = nullptr;
    HWND current_ = nullptr; // the window expect-window found
    DWORD_PTR probeInProgram_ = 0;
    HMODULE probe_ = nullptr;
};

const std::map<std::wstring, Driver::Command> Driver::commands = {
    {L"timeout", {1, 1, &Driver::SetTimeout}},
    {L"clear", {0, 0, &Driver::Clear}},
    {L"put", {2, 3, &Driver::Put}},
    {L"put-delayed", {1, 1, &Driver::PutDelayed}},
    {L"hold-clipboard", {0, 0, &Driver::HoldClipboard}},
    {L"release-clipboard", {0, 0, &Driver::ReleaseClipboard}},
    {L"hold-file", {1, 1, &Driver::HoldFile}},
    {L"release-file", {1, 1, &Driver::ReleaseFile}},
    {L"start", {2, 64, &Driver::Start}},
    {L"expect-box", {3, 3, &Driver::ExpectBox}},
    {L"expect-window", {2, 2, &Driver::ExpectWindow}},
    {L"click", {1, 1, &Driver::ClickButton}},
    {L"close", {0, 0, &Driver::CloseWindow}},
    {L"dismiss", {0, 0, &Driver::Dismiss}},
    {L"clipboard-free", {0, 0, &Driver::ClipboardFree}},
    {L"file-free", {1, 1, &Driver::FileFree}},
    {L"exit", {1, 1, &Driver::Exit}},
    {L"same", {2, 3, &Driver::Same}},
    {L"absent", {1, 1, &Driver::Absent}},
};

Driver::Driver() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DriverWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ClipexportTestDriver";
    if (!RegisterClassW(&wc)) {
        FailWin32("cannot register the driver's window class");
    }
    own_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, nullptr);
    if (!own_) {
        FailWin32("cannot create the driver's window");
    }
}

Driver::~Driver() {
    StopProgram();
    if (holdingClipboard_) {
        CloseClipboard();
    }
    for (const auto& held : heldFiles_) {
        CloseHandle(held.second);
    }
    if (probe_) {
        FreeLibrary(probe_);
    }
    DestroyWindow(own_);
}

void Driver::Run(const Words& words) {
    const auto command = commands.find(words[0]);
    if (command == commands.end()) {
        throw ScriptError{"no such command: " + Show(words[0])};
    }
    const std::size_t args = words.size() - 1;
    if (args < command->second.least || args > command->second.most) {
        throw ScriptError{Utf8(words[0]) + " takes " + Number(command->second.least) + " to " +
                          Number(command->second.most) + " words"};
    }
    Words expanded;
    for (std::size_t i = 1; i < words.size(); ++i) {
        expanded.push_back(Expand(words[i]));
    }
    (this->*command->second.run)(expanded);
}

void Driver::Finish() {
    if (box_) {
        Fail("the script ends with a box still shown");
    }
    if (program_.hProcess) {
        Fail("the script ends with the program still running");
    }
}

std::wstring Driver::Expand(const std::wstring& word) const {
    std::wstring out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != L'{') {
            out += word[i];
            continue;
        }
        const std::size_t end = word.find(L'}', i);
        if (end == std::wstring::npos) {
            throw ScriptError{"a { is not closed in " + Show(word)};
        }
        const std::wstring name = word.substr(i + 1, end - i - 1);
        if (name == L"dir") {
            if (dir_.empty()) {
                throw ScriptError{"{dir} before start"};
            }
            out += dir_;
        } else if (name.compare(0, 6, L"error:") == 0) {
            const std::wstring code = name.substr(6);
            const auto named = errorNames.find(code);
            wchar_t* rest = nullptr;
            const unsigned long number = std::wcstoul(code.c_str(), &rest, 10);
            if (named == errorNames.end() && (code.empty() || *rest != L'\0')) {
                throw ScriptError{"no such error: " + Show(code)};
            }
            out += TrimmedSystemText(named != errorNames.end() ? named->second : number);
        } else {
            throw ScriptError{"no such placeholder: " + Show(name)};
        }
        i = end;
    }
    return out;
}

bool Driver::WaitUntil(const std::function<bool()>& ready) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs_;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (ready()) {
            return true;
        }
        if (GetTickCount64() >= deadline) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

// Wine's own clipboard bridge may hold the clipboard for a moment; others hold it longer.
void Driver::OpenClipboardBounded(const char* why) {
    if (holdingClipboard_) {
        throw ScriptError{std::string("the driver holds the clipboard already: ") + why};
    }
    if (!WaitUntil([this] { return OpenClipboard(own_) != FALSE; })) {
        FailWin32(std::string("cannot open the clipboard to ") + why);
    }
}

// Hands Data (null: delayed rendering) to the clipboard; on failure the caller still owns it.
void Driver::Offer(UINT format, HANDLE data) {
    OpenClipboardBounded("offer a format");
    // For delayed rendering a null result is no failure.
    const bool offered = SetClipboardData(format, data) != nullptr || !data;
    const DWORD error = GetLastError();
    CloseClipboard();
    if (!offered) {
        SetLastError(error);
        FailWin32("SetClipboardData failed");
    }
}

void Driver::RequireOffered(UINT format, const std::wstring& name) {
    if (!IsClipboardFormatAvailable(format)) {
        Fail("the clipboard does not offer " + Show(name) + " after SetClipboardData");
    }
}

void Driver::SetTimeout(const Words& w) {
    const int seconds = _wtoi(w[0].c_str());
    if (seconds <= 0) {
        throw ScriptError{"not a timeout: " + Show(w[0])};
    }
    timeoutMs_ = static_cast<DWORD>(seconds) * 1000;
}

void Driver::Clear(const Words&) {
    OpenClipboardBounded("empty it");
    const BOOL emptied = EmptyClipboard();
    const DWORD error = GetLastError();
    CloseClipboard();
    if (!emptied) {
        SetLastError(error);
        FailWin32("EmptyClipboard failed");
    }
}

void Driver::Put(const Words& w) {
    const UINT format = RegisterClipboardFormatW(w[0].c_str());
    if (!format) {
        FailWin32("cannot register " + Show(w[0]));
    }
    const Bytes block = Block(ReadAll(w[1]), w.size() > 2 ? w[2] : std::wstring());
    HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, block.size());
    if (!data) {
        FailWin32("GlobalAlloc of " + Number(block.size()) + " bytes failed");
    }
    // The test's claim about the tail rests on the system reporting exactly this size.
    if (GlobalSize(data) != block.size()) {
        const SIZE_T reported = GlobalSize(data);
        GlobalFree(data);
        Fail("GlobalSize reports " + Number(reported) + " bytes for a block of " +
             Number(block.size()));
    }
    if (!block.empty()) {
        void* bytes = GlobalLock(data);
        if (!bytes) {
            GlobalFree(data);
            FailWin32("GlobalLock failed");
        }
        std::memcpy(bytes, block.data(), block.size());
        GlobalUnlock(data);
    }
    try {
        Offer(format, data);
    } catch (...) {
        GlobalFree(data);
        throw;
    }
    RequireOffered(format, w[0]);
}

void Driver::PutDelayed(const Words& w) {
    const UINT format = RegisterClipboardFormatW(w[0].c_str());
    if (!format) {
        FailWin32("cannot register " + Show(w[0]));
    }
    Offer(format, nullptr);
    RequireOffered(format, w[0]);
}

void Driver::HoldClipboard(const Words&) {
    OpenClipboardBounded("hold it");
    holdingClipboard_ = true;
}

void Driver::ReleaseClipboard(const Words&) {
    if (!holdingClipboard_) {
        throw ScriptError{"the driver does not hold the clipboard"};
    }
    holdingClipboard_ = false;
    if (!CloseClipboard()) {
        FailWin32("CloseClipboard failed");
    }
}

void Driver::HoldFile(const Words& w) {
    if (heldFiles_.count(w[0])) {
        throw ScriptError{Show(w[0]) + " is held already"};
    }
    HANDLE file = CreateFileW(w[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        FailWin32("cannot hold " + Show(w[0]));
    }
    heldFiles_[w[0]] = file;
}

void Driver::ReleaseFile(const Words& w) {
    const auto held = heldFiles_.find(w[0]);
    if (held == heldFiles_.end()) {
        throw ScriptError{Show(w[0]) + " is not held"};
    }
    CloseHandle(held->second);
    heldFiles_.erase(held);
}

void Driver::Start(const Words& w) {
    if (program_.hProcess) {
        throw ScriptError{"a program is running already"};
    }
    dir_ = w[0];
    std::wstring line = QuoteArgument(w[1]);
    for (std::size_t i = 2; i < w.size(); ++i) {
        line += L" " + QuoteArgument(w[i]);
    }
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(w[1].c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        dir_.c_str(), &startup, &started)) {
        FailWin32("cannot start " + Show(w[1]) + " in " + Show(dir_));
    }
    CloseHandle(started.hThread);
    program_ = started;
    probeInProgram_ = 0;
}

void Driver::RequireProgram() const {
    if (!program_.hProcess) {
        throw ScriptError{"no program is running"};
    }
}

bool Driver::ProgramEnded() const {
    return WaitForSingleObject(program_.hProcess, 0) == WAIT_OBJECT_0;
}

void Driver::StopProgram() {
    if (!program_.hProcess) {
        return;
    }
    if (!ProgramEnded()) {
        TerminateProcess(program_.hProcess, 255);
        WaitForSingleObject(program_.hProcess, 10000);
    }
    CloseHandle(program_.hProcess);
    program_ = {};
    box_ = nullptr;
    current_ = nullptr;
}

HWND Driver::FindProgramWindow(const wchar_t* className, const std::wstring* caption) const {
    for (HWND window = FindWindowExW(nullptr, nullptr, className, nullptr); window;
         window = FindWindowExW(nullptr, window, className, nullptr)) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == program_.dwProcessId && IsWindowVisible(window) &&
            (!caption || WindowText(window) == *caption)) {
            return window;
        }
    }
    return nullptr;
}

HWND Driver::WaitForProgramWindow(const wchar_t* className, const std::wstring* caption,
                                  const std::string& what) {
    HWND found = nullptr;
    bool ended = false;
    WaitUntil([&] {
        found = FindProgramWindow(className, caption);
        ended = !found && ProgramEnded();
        return found || ended;
    });
    if (!found) {
        DWORD code = 0;
        GetExitCodeProcess(program_.hProcess, &code);
        Fail(ended ? "the program ended (exit code " + Number(code) + ") without " + what
                   : "no " + what + " within " + Number(timeoutMs_ / 1000) + " s");
    }
    return found;
}

void Driver::ExpectBox(const Words& w) {
    RequireProgram();
    if (box_) {
        throw ScriptError{"the box before is still shown"};
    }
    const auto icon = iconNames.find(w[1]);
    if (icon == iconNames.end()) {
        throw ScriptError{"no such icon: " + Show(w[1])};
    }
    const HWND box = WaitForProgramWindow(L"#32770", nullptr, "a message box");
    box_ = box;

    const std::wstring caption = WindowText(box);
    std::vector<wchar_t> buffer(65536);
    const UINT n = GetDlgItemTextW(box, 0xFFFF, buffer.data(), static_cast<int>(buffer.size()));
    const std::wstring text(buffer.data(), n);
    const DWORD shown = BoxIcon(box);
    std::string buttons;
    for (const Button& button : ButtonsOf(box)) {
        buttons += (buttons.empty() ? "" : ", ") + Show(button.text);
    }
    Say("  box: caption " + Show(caption) + ", icon " + Utf8(IconName(shown)) + ", text " +
        Show(text) + ", buttons [" + buttons + "]");

    std::string wrong;
    if (caption != w[0]) {
        wrong += "\n    caption " + Show(caption) + ", expected " + Show(w[0]);
    }
    if (shown != icon->second) {
        wrong += "\n    icon " + Utf8(IconName(shown)) + ", expected " + Utf8(w[1]);
    }
    if (text != w[2]) {
        wrong += "\n    text " + Show(text) + ", expected " + Show(w[2]);
    }
    if (!wrong.empty()) {
        Fail("the box is not the one expected:" + wrong);
    }
}

void Driver::ExpectWindow(const Words& w) {
    RequireProgram();
    current_ = WaitForProgramWindow(w[0].c_str(), &w[1], "window " + Show(w[1]));
}

void Driver::Click(const Button& button) {
    const HWND dialog = GetParent(button.window);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button.id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(button.window));
}

void Driver::ClickButton(const Words& w) {
    const HWND window = box_ ? box_ : current_;
    if (!window) {
        throw ScriptError{"neither a box nor a window is current"};
    }
    if (!IsWindow(window)) {
        Fail("the window is gone");
    }
    for (const Button& button : ButtonsOf(window)) {
        if (button.text == w[0]) {
            if (box_) {
                CloseBox(button);
            } else {
                Click(button);
            }
            return;
        }
    }
    Fail(std::string(box_ ? "the box" : "the window") + " has no button " + Show(w[0]));
}

void Driver::CloseWindow(const Words&) {
    if (!current_) {
        throw ScriptError{"no window is current"};
    }
    PostMessageW(current_, WM_SYSCOMMAND, SC_CLOSE, 0);
    current_ = nullptr;
}

void Driver::Dismiss(const Words&) {
    if (!box_) {
        throw ScriptError{"no box is shown"};
    }
    const std::vector<Button> buttons = ButtonsOf(box_);
    if (buttons.size() != 1) {
        Fail("the box has " + Number(buttons.size()) + " buttons, expected one");
    }
    CloseBox(buttons[0]);
}

void Driver::CloseBox(const Button& button) {
    Click(button);
    const HWND box = box_;
    if (!WaitUntil([box] { return !IsWindow(box) || !IsWindowVisible(box); })) {
        Fail("the box is still shown " + Number(timeoutMs_ / 1000) + " s after its button");
    }
    box_ = nullptr;
}

void Driver::ClipboardFree(const Words&) {
    if (holdingClipboard_) {
        throw ScriptError{"the driver holds the clipboard itself"};
    }
    if (WaitUntil([this] { return OpenClipboard(own_) != FALSE; })) {
        CloseClipboard();
        return;
    }
    DWORD holder = 0;
    GetWindowThreadProcessId(GetOpenClipboardWindow(), &holder);
    Fail("the clipboard stays open, held by process " + Number(holder) +
         (program_.hProcess && holder == program_.dwProcessId ? " (the program)" : ""));
}

void Driver::FileFree(const Words& w) {
    Handle file(CreateFileW(w[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        FailWin32(Show(w[0]) + " can't be opened with no sharing");
    }
}

void Driver::Exit(const Words& w) {
    RequireProgram();
    if (box_) {
        throw ScriptError{"a box is still shown"};
    }
    if (!WaitUntil([this] { return ProgramEnded(); })) {
        std::string shown;
        if (HWND box = FindProgramWindow(L"#32770")) {
            std::vector<wchar_t> buffer(65536);
            const UINT n =
                GetDlgItemTextW(box, 0xFFFF, buffer.data(), static_cast<int>(buffer.size()));
            shown = ", showing a box " + Show(std::wstring(buffer.data(), n));
        }
        Fail("the program still runs after " + Number(timeoutMs_ / 1000) + " s" + shown);
    }
    DWORD code = 0;
    GetExitCodeProcess(program_.hProcess, &code);
    StopProgram();
    if (code != static_cast<DWORD>(_wtoi(w[0].c_str()))) {
        Fail("the program ended with exit code " + Number(code) + ", expected " + Utf8(w[0]));
    }
}

void Driver::Same(const Words& w) {
    const Bytes got = ReadAll(w[0]);
    const Bytes expected = Block(ReadAll(w[1]), w.size() > 2 ? w[2] : std::wstring());
    if (got == expected) {
        return;
    }
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
        ++at;
    }
    Fail(Show(w[0]) + " has " + Number(got.size()) + " bytes, expected " + Number(expected.size()) +
         "; they differ from offset " + Number(at));
}

void Driver::Absent(const Words& w) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(w[0].c_str(), GetFileExInfoStandard, &data)) {
        Fail(Show(w[0]) + " exists (" +
             Number((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                    data.nFileSizeLow) +
             " bytes)");
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        FailWin32("cannot look for " + Show(w[0]));
    }
}

// Icon handles mean nothing outside their process under Wine, so the probe looks at the icon
// from inside the program.
DWORD Driver::BoxIcon(HWND box) {
    const DWORD_PTR remote = ProbeInProgram();
    const auto routine = reinterpret_cast<DWORD_PTR>(GetProcAddress(probe_, "ProbeBoxIcon"));
    if (!routine) {
        FailWin32("the probe has no ProbeBoxIcon");
    }
    const DWORD_PTR offset = routine - reinterpret_cast<DWORD_PTR>(probe_);
    return RunInProgram(reinterpret_cast<LPTHREAD_START_ROUTINE>(remote + offset), box);
}

DWORD Driver::RunInProgram(LPTHREAD_START_ROUTINE routine, void* argument) {
    Handle thread(CreateRemoteThread(program_.hProcess, nullptr, 0, routine, argument, 0, nullptr));
    if (!thread.valid()) {
        FailWin32("CreateRemoteThread failed");
    }
    if (!WaitUntil([&] { return WaitForSingleObject(thread.get(), 0) == WAIT_OBJECT_0; })) {
        Fail("a thread of the driver's in the program did not end");
    }
    DWORD result = 0;
    GetExitCodeThread(thread.get(), &result);
    return result;
}

// Loads probe.dll (beside the driver) into the program once; returns its address there.
DWORD_PTR Driver::ProbeInProgram() {
    if (probeInProgram_) {
        return probeInProgram_;
    }
    std::vector<wchar_t> self(MAX_PATH * 4);
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    std::wstring path(self.data(), length);
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"probe.dll";
    if (!probe_) {
        probe_ = LoadLibraryW(path.c_str());
        if (!probe_) {
            FailWin32("cannot load " + Show(path));
        }
    }

    // LoadLibraryW's address in the program: kernel32 may sit elsewhere there.
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const auto loadLibrary = reinterpret_cast<DWORD_PTR>(GetProcAddress(kernel32, "LoadLibraryW"));
    DWORD_PTR kernel32There = 0;
    {
        Handle modules(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, program_.dwProcessId));
        if (!modules.valid()) {
            FailWin32("cannot list the program's modules");
        }
        MODULEENTRY32W module = {};
        module.dwSize = sizeof module;
        for (BOOL more = Module32FirstW(modules.get(), &module); more;
             more = Module32NextW(modules.get(), &module)) {
            if (_wcsicmp(module.szModule, L"kernel32.dll") == 0) {
                kernel32There = reinterpret_cast<DWORD_PTR>(module.modBaseAddr);
            }
        }
    }
    if (!kernel32There) {
        Fail("kernel32.dll is not among the program's modules");
    }

    const SIZE_T bytes = (path.size() + 1) * sizeof(wchar_t);
    void* name =
        VirtualAllocEx(program_.hProcess, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!name) {
        FailWin32("VirtualAllocEx failed");
    }
    DWORD loaded = 0;
    try {
        if (!WriteProcessMemory(program_.hProcess, name, path.c_str(), bytes, nullptr)) {
            FailWin32("WriteProcessMemory failed");
        }
        loaded =
            RunInProgram(reinterpret_cast<LPTHREAD_START_ROUTINE>(
                             kernel32There + (loadLibrary - reinterpret_cast<DWORD_PTR>(kernel32))),
                         name);
    } catch (...) {
        VirtualFreeEx(program_.hProcess, name, 0, MEM_RELEASE);
        throw;
    }
    VirtualFreeEx(program_.hProcess, name, 0, MEM_RELEASE);
    if (!loaded) {
        Fail("the probe did not load into the program");
    }
    probeInProgram_ = loaded;
    return loaded;
}

std::vector<std::pair<int, Words>> ReadScript(const std::wstring& path) {
    const Bytes bytes = ReadAll(path);
    std::string text(bytes.begin(), bytes.end());
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    std::vector<std::pair<int, Words>> lines;
    int number = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        ++number;
        try {
            Words words = SplitWords(Wide(line));
            if (!words.empty() && words[0][0] != L'#') {
                lines.emplace_back(number, std::move(words));
            }
        } catch (const ScriptError& e) {
            throw ScriptError{"line " + std::to_string(number) + ": " + e.what};
        }
        start = end + 1;
    }
    return lines;
}

int Main(int argc, wchar_t** argv) {
    if (argc != 2) {
        Say("usage: driver.exe SCRIPT");
        return 2;
    }
    std::vector<std::pair<int, Words>> script;
    try {
        script = ReadScript(argv[1]);
    } catch (const ScriptError& e) {
        Say("driver: " + e.what);
        return 2;
    } catch (const Failure& e) {
        Say("driver: " + e.what);
        return 2;
    }
    std::string where = "start-up";
    try {
        Driver driver;
        // CLIPEXPORT_DRIVER_TRACE=1 shows when each command ends, to see where a case waits.
        const bool trace = GetEnvironmentVariableW(L"CLIPEXPORT_DRIVER_TRACE", nullptr, 0) > 0;
        const ULONGLONG began = GetTickCount64();
        for (const auto& [number, words] : script) {
            where = "line " + std::to_string(number) + " (" + Utf8(words[0]) + ")";
            driver.Run(words);
            if (trace) {
                Say("  " + Number(GetTickCount64() - began) + " ms: " + where + " done");
            }
        }
        where = "the end of the script";
        driver.Finish();
        return 0;
    } catch (const Failure& e) {
        Say("FAILED at " + where + ": " + e.what);
        return 1;
    } catch (const ScriptError& e) {
        Say("script error at " + where + ": " + e.what);
        return 2;
    } catch (const std::exception& e) {
        Say(std::string("driver failure at ") + where + ": " + e.what());
        return 2;
    }
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    return Main(argc, argv);
}
