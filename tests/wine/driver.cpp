// Drives a Windows program under test for the Wine integration tests:
//
//   driver.exe SCRIPT
//
// SCRIPT (UTF-8) holds one command a line; a line whose first word begins with "#" is a
// comment. Words are split at blanks; '...' is taken literally, "..." knows \" and \\. In every
// word {dir} stands for the folder the program was started in and {error:CODE} for the system's
// text of that error (FormatMessageW, without trailing spaces, control characters or full
// stops); CODE is a number or one of access-denied, sharing-violation, file-not-found,
// path-not-found.
//
//   timeout SECONDS             bound of every later wait (default 60)
//   case NAME ... end           the commands between are the case NAME; the driver reports
//                               "--- NAME passed" once every one of them held
//   copy FILE PATH              PATH holds a copy of FILE's bytes now
//   remove PATH                 there is no file PATH now
//   clear                       empties the clipboard, the driver's window becoming its owner
//   put FORMAT FILE [SIZE|+N]   offers FILE's bytes under the registered FORMAT in a
//                               GMEM_MOVEABLE block of SIZE bytes (or N more than the file); the
//                               tail after the content holds a known pattern
//   put-delayed FORMAT          offers FORMAT for delayed rendering and never renders it
//   put-rendered FORMAT FILE SECONDS
//                               empties the clipboard and offers FORMAT for delayed rendering
//                               from an owner on a thread of its own, which answers each request
//                               to render with FILE's bytes SECONDS later
//   put-hanging FORMAT          the same, from an owner that never answers a request to render
//                               (until the next clear)
//   put-quitting FORMAT         the same, from an owner whose window goes away when asked to
//                               render
//   put-busy FORMAT FILE        empties the clipboard and offers FILE's bytes under FORMAT,
//                               on the clipboard at once, from an owner on a thread of its own
//                               that then takes no messages at all (until the next clear)
//   await-render                waits until that owner has a request to render
//   renders N                   that owner got N requests to render since its offer
//   hold-clipboard, release-clipboard
//   hold-file PATH, release-file PATH     open with no sharing (created when missing)
//   hold-file-shared PATH       opens PATH for its attributes only, sharing reads and writes
//                               but not its deletion or renaming (release-file lets it go)
//   read-only PATH, hidden PATH, plain PATH
//                               gives PATH the read-only, the hidden, or no attribute
//   link PATH NEWPATH           NEWPATH is a second hard link to the file PATH
//   stamp PATH                  notes PATH's bytes, last write time and security
//   unchanged PATH              PATH holds the bytes, time and security noted by stamp
//   await-resized PATH          waits until PATH's size is not the one stamp noted
//   stamp-temp                  notes the names in the user's temporary folder
//   temp-unchanged              the user's temporary folder holds the names noted
//   only [NAME...]              the current folder holds these names and no other, once the
//                               program's files are closed (waits up to the bound)
//   await-more [NAME...]        waits until the current folder holds a name besides these
//   kill                        ends the program at once, as the system ends a process
//   pause, resume               stops every thread of the program (each one stopped before
//                               pause returns), and lets them go on
//   unix-move PATH NEWPATH, unix-remove PATH
//                               a Linux program renames PATH, or removes it with all it holds
//                               (under Wine no Windows program may move or remove a folder that
//                               a process works in); waits until it is done
//   make-folder PATH            creates the folder PATH
//   squeeze-memory              reserves the program's free address space but for pieces of
//                               less than 4 MiB, so that no larger block can be had in it
//   release-memory              gives that space back
//   start DIR PROGRAM [ARG...]  starts PROGRAM with DIR as its current folder
//   expect-window CLASS CAPTION waits for a top-level window of the program of that window
//                               class with that caption; it becomes the current window
//   click TEXT                  clicks the button labelled TEXT in the box, if one is shown,
//                               else in the current window: real input, once that window has
//                               the keyboard focus; a box's button waits until the box is gone
//   post-click TEXT             posts BM_CLICK to the button labelled TEXT in the current
//                               window, as UI automation and accessibility tools press
//                               buttons: no input, no wait for the window to take it
//   press KEY                   presses KEY (space or return) as real input to the foreground
//                               window
//   close                       asks the current window to close, as its close button does
//   repaints                    the current window, made invalid, paints itself again while the
//                               program shows no box
//   expect-box CAPTION ICON TEXT
//                               waits for a message box of the program and checks it; ICON is
//                               error, warning, information, question or none
//   dismiss                     presses the box's only button and waits until it is gone
//   clipboard-free              another program can open the clipboard now
//   file-free PATH              PATH can be opened with no sharing now
//   exit CODE                   waits for the program to end with that exit code
//   same PATH FILE [SIZE|+N]    PATH holds exactly the block that put would offer
//   absent PATH                 there is no file PATH
//   present PATH                there is a file PATH
//
// Every wait is bounded and keeps this thread's messages flowing, so the clipboard's requests
// to render reach the driver's window (which declines them). Exit code: 0 when every command
// held, 1 when a check failed (later cases of the script do not run), 2 when the script could
// not be run.
#include "checks.h"
#include "harness.h"

#include <tlhelp32.h>

#include <cwchar>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace harness;

using Words = std::vector<std::wstring>;

[[noreturn]] void Fail(const std::string& what) {
    throw Failure{what};
}

// Fails with the last error's text and code.
[[noreturn]] void FailWin32(const std::string& what) {
    Fail(what + ": " + Utf8(LastErrorText()));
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
            throw Unusable{"not a size: " + Quoted(sizeWord)};
        }
        size = more ? content.size() + n : n;
        if (size < content.size()) {
            throw Unusable{"a block can't be smaller than its content"};
        }
    }
    for (std::size_t i = content.size(); i < size; ++i) {
        content.push_back(PatternByte(i));
    }
    return content;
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
                    throw Unusable{"a quote is not closed"};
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

const std::map<std::wstring, DWORD> errorNames = {
    {L"access-denied", ERROR_ACCESS_DENIED},
    {L"sharing-violation", ERROR_SHARING_VIOLATION},
    {L"file-not-found", ERROR_FILE_NOT_FOUND},
    {L"path-not-found", ERROR_PATH_NOT_FOUND},
};

const std::set<std::wstring> iconNames = {L"none", L"error", L"question", L"warning",
                                          L"information"};

class Driver {
public:
    Driver() = default;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver();

    // Runs one command; throws Failure or Unusable.
    void Run(const Words& words);
    // What is left running, held or open at the end of a script is a failure of its own.
    void Finish();
    // The case running now, if any.
    const std::wstring& Case() const { return case_; }

private:
    struct Command {
        std::size_t least, most;
        void (Driver::*run)(const Words&);
    };
    static const std::map<std::wstring, Command> commands;

    void SetTimeout(const Words& w);
    void BeginCase(const Words& w);
    void EndCase(const Words& w);
    void Copy(const Words& w);
    void Remove(const Words& w);
    void Clear(const Words& w);
    void Put(const Words& w);
    void PutDelayed(const Words& w);
    void PutRendered(const Words& w);
    void PutHanging(const Words& w);
    void PutQuitting(const Words& w);
    void PutBusy(const Words& w);
    void AwaitRender(const Words& w);
    void Renders(const Words& w);
    void Repaints(const Words& w);
    void HoldClipboard(const Words& w);
    void ReleaseClipboard(const Words& w);
    void HoldFile(const Words& w);
    void ReleaseFile(const Words& w);
    void HoldFileShared(const Words& w);
    void Link(const Words& w);
    void ReadOnly(const Words& w);
    void Hidden(const Words& w);
    void Plain(const Words& w);
    void Stamp(const Words& w);
    void Unchanged(const Words& w);
    void AwaitResized(const Words& w);
    void StampTemp(const Words& w);
    void TempUnchanged(const Words& w);
    void Only(const Words& w);
    void AwaitMore(const Words& w);
    void Kill(const Words& w);
    void Pause(const Words& w);
    void Resume(const Words& w);
    void UnixMove(const Words& w);
    void UnixRemove(const Words& w);
    void MakeFolder(const Words& w);
    void SqueezeMemory(const Words& w);
    void ReleaseMemory(const Words& w);
    void Start(const Words& w);
    void ExpectWindow(const Words& w);
    void Click(const Words& w);
    void PostClick(const Words& w);
    void Press(const Words& w);
    void CloseWindow(const Words& w);
    void ExpectBox(const Words& w);
    void Dismiss(const Words& w);
    void ClipboardFree(const Words& w);
    void FileFree(const Words& w);
    void Exit(const Words& w);
    void Same(const Words& w);
    void Absent(const Words& w);
    void Present(const Words& w);

    std::wstring Expand(const std::wstring& word) const;
    Program& RequireProgram() const;
    // Waits until the box is gone after a press of its button.
    void AwaitBoxGone();

    // What stamp noted of a file.
    struct Stamped {
        Bytes bytes;
        FILETIME written;
        Bytes security;
    };
    static Stamped StampOf(const std::wstring& path);

    Clipboard clipboard_;
    std::map<std::wstring, Stamped> stamps_;
    std::set<std::wstring> tempNames_;
    std::map<std::wstring, HANDLE> heldFiles_;
    std::vector<HANDLE> paused_; // the program's threads that pause stopped
    std::unique_ptr<Program> program_;
    std::wstring dir_;
    std::wstring case_;
    HWND box_ = nullptr;
    HWND current_ = nullptr; // the window expect-window found
};

const std::map<std::wstring, Driver::Command> Driver::commands = {
    {L"timeout", {1, 1, &Driver::SetTimeout}},
    {L"case", {1, 1, &Driver::BeginCase}},
    {L"end", {0, 0, &Driver::EndCase}},
    {L"copy", {2, 2, &Driver::Copy}},
    {L"remove", {1, 1, &Driver::Remove}},
    {L"clear", {0, 0, &Driver::Clear}},
    {L"put", {2, 3, &Driver::Put}},
    {L"put-delayed", {1, 1, &Driver::PutDelayed}},
    {L"put-rendered", {3, 3, &Driver::PutRendered}},
    {L"put-hanging", {1, 1, &Driver::PutHanging}},
    {L"put-quitting", {1, 1, &Driver::PutQuitting}},
    {L"put-busy", {2, 2, &Driver::PutBusy}},
    {L"await-render", {0, 0, &Driver::AwaitRender}},
    {L"renders", {1, 1, &Driver::Renders}},
    {L"repaints", {0, 0, &Driver::Repaints}},
    {L"hold-clipboard", {0, 0, &Driver::HoldClipboard}},
    {L"release-clipboard", {0, 0, &Driver::ReleaseClipboard}},
    {L"hold-file", {1, 1, &Driver::HoldFile}},
    {L"release-file", {1, 1, &Driver::ReleaseFile}},
    {L"hold-file-shared", {1, 1, &Driver::HoldFileShared}},
    {L"link", {2, 2, &Driver::Link}},
    {L"read-only", {1, 1, &Driver::ReadOnly}},
    {L"hidden", {1, 1, &Driver::Hidden}},
    {L"plain", {1, 1, &Driver::Plain}},
    {L"stamp", {1, 1, &Driver::Stamp}},
    {L"unchanged", {1, 1, &Driver::Unchanged}},
    {L"await-resized", {1, 1, &Driver::AwaitResized}},
    {L"stamp-temp", {0, 0, &Driver::StampTemp}},
    {L"temp-unchanged", {0, 0, &Driver::TempUnchanged}},
    {L"only", {0, 64, &Driver::Only}},
    {L"await-more", {0, 64, &Driver::AwaitMore}},
    {L"kill", {0, 0, &Driver::Kill}},
    {L"pause", {0, 0, &Driver::Pause}},
    {L"resume", {0, 0, &Driver::Resume}},
    {L"unix-move", {2, 2, &Driver::UnixMove}},
    {L"unix-remove", {1, 1, &Driver::UnixRemove}},
    {L"make-folder", {1, 1, &Driver::MakeFolder}},
    {L"squeeze-memory", {0, 0, &Driver::SqueezeMemory}},
    {L"release-memory", {0, 0, &Driver::ReleaseMemory}},
    {L"start", {2, 64, &Driver::Start}},
    {L"expect-window", {2, 2, &Driver::ExpectWindow}},
    {L"click", {1, 1, &Driver::Click}},
    {L"post-click", {1, 1, &Driver::PostClick}},
    {L"press", {1, 1, &Driver::Press}},
    {L"close", {0, 0, &Driver::CloseWindow}},
    {L"expect-box", {3, 3, &Driver::ExpectBox}},
    {L"dismiss", {0, 0, &Driver::Dismiss}},
    {L"clipboard-free", {0, 0, &Driver::ClipboardFree}},
    {L"file-free", {1, 1, &Driver::FileFree}},
    {L"exit", {1, 1, &Driver::Exit}},
    {L"same", {2, 3, &Driver::Same}},
    {L"absent", {1, 1, &Driver::Absent}},
    {L"present", {1, 1, &Driver::Present}},
};

Driver::~Driver() {
    for (const HANDLE thread : paused_) {
        ResumeThread(thread);
        CloseHandle(thread);
    }
    // The program first: it may wait for what the driver holds.
    program_.reset();
    for (const auto& held : heldFiles_) {
        CloseHandle(held.second);
    }
}

void Driver::Run(const Words& words) {
    const auto command = commands.find(words[0]);
    if (command == commands.end()) {
        throw Unusable{"no such command: " + Quoted(words[0])};
    }
    const std::size_t args = words.size() - 1;
    if (args < command->second.least || args > command->second.most) {
        throw Unusable{Utf8(words[0]) + " takes " + Number(command->second.least) + " to " +
                       Number(command->second.most) + " words"};
    }
    Words expanded;
    for (std::size_t i = 1; i < words.size(); ++i) {
        expanded.push_back(Expand(words[i]));
    }
    (this->*command->second.run)(expanded);
}

void Driver::Finish() {
    if (!case_.empty()) {
        throw Unusable{"case " + Quoted(case_) + " has no end"};
    }
    if (box_) {
        Fail("the script ends with a box still shown");
    }
    if (!paused_.empty()) {
        Fail("the script ends with the program paused");
    }
    if (program_) {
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
            throw Unusable{"a { is not closed in " + Quoted(word)};
        }
        const std::wstring name = word.substr(i + 1, end - i - 1);
        if (name == L"dir") {
            if (dir_.empty()) {
                throw Unusable{"{dir} before start"};
            }
            out += dir_;
        } else if (name.compare(0, 6, L"error:") == 0) {
            const std::wstring code = name.substr(6);
            const auto named = errorNames.find(code);
            wchar_t* rest = nullptr;
            const unsigned long number = std::wcstoul(code.c_str(), &rest, 10);
            if (named == errorNames.end() && (code.empty() || *rest != L'\0')) {
                throw Unusable{"no such error: " + Quoted(code)};
            }
            out += ErrorText(named != errorNames.end() ? named->second : number);
        } else {
            throw Unusable{"no such placeholder: " + Quoted(name)};
        }
        i = end;
    }
    return out;
}

Program& Driver::RequireProgram() const {
    if (!program_) {
        throw Unusable{"no program is running"};
    }
    return *program_;
}

void Driver::SetTimeout(const Words& w) {
    const int seconds = _wtoi(w[0].c_str());
    if (seconds <= 0) {
        throw Unusable{"not a timeout: " + Quoted(w[0])};
    }
    SetWaitMs(static_cast<DWORD>(seconds) * 1000);
}

void Driver::BeginCase(const Words& w) {
    if (!case_.empty()) {
        throw Unusable{"case " + Quoted(case_) + " has no end"};
    }
    case_ = w[0];
    Say("--- " + Utf8(case_));
}

void Driver::EndCase(const Words&) {
    if (case_.empty()) {
        throw Unusable{"end without case"};
    }
    if (box_) {
        Fail("the case ends with a box still shown");
    }
    Say("--- " + Utf8(case_) + " passed");
    case_.clear();
}

void Driver::Copy(const Words& w) {
    if (!CopyFileW(w[0].c_str(), w[1].c_str(), FALSE)) {
        Unable("cannot copy " + Quoted(w[0]) + " to " + Quoted(w[1]));
    }
}

void Driver::Remove(const Words& w) {
    if (!DeleteFileW(w[0].c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        Unable("cannot remove " + Quoted(w[0]));
    }
}

void Driver::Clear(const Words&) {
    clipboard_.Clear();
}

void Driver::Put(const Words& w) {
    clipboard_.Put(w[0], Block(ReadFileBytes(w[1]), w.size() > 2 ? w[2] : std::wstring()));
}

void Driver::PutDelayed(const Words& w) {
    clipboard_.PutDelayed(w[0]);
}

void Driver::PutRendered(const Words& w) {
    const int seconds = _wtoi(w[2].c_str());
    if (seconds < 0 || (seconds == 0 && w[2] != L"0")) {
        throw Unusable{"not a number of seconds: " + Quoted(w[2])};
    }
    const Bytes block = ReadFileBytes(w[1]);
    clipboard_.OfferRendered(w[0], Clipboard::Rendering::Late, block,
                             static_cast<DWORD>(seconds) * 1000);
}

void Driver::PutHanging(const Words& w) {
    clipboard_.OfferRendered(w[0], Clipboard::Rendering::Never);
}

void Driver::PutQuitting(const Words& w) {
    clipboard_.OfferRendered(w[0], Clipboard::Rendering::Quits);
}

void Driver::PutBusy(const Words& w) {
    clipboard_.OfferRendered(w[0], Clipboard::Rendering::Busy, ReadFileBytes(w[1]));
}

void Driver::AwaitRender(const Words&) {
    if (!WaitFor([this] { return clipboard_.RenderRequests() > 0; })) {
        Fail("the owner has no request to render within " + Number(WaitMs() / 1000) + " s");
    }
}

void Driver::Renders(const Words& w) {
    const LONG requests = clipboard_.RenderRequests();
    if (requests != _wtoi(w[0].c_str())) {
        Fail("the owner got " + Number(static_cast<unsigned long long>(requests)) +
             " requests to render, expected " + Utf8(w[0]));
    }
}

void Driver::HoldClipboard(const Words&) {
    clipboard_.Hold();
}

void Driver::ReleaseClipboard(const Words&) {
    if (!clipboard_.Held()) {
        throw Unusable{"the driver does not hold the clipboard"};
    }
    clipboard_.Release();
}

void Driver::HoldFile(const Words& w) {
    if (heldFiles_.count(w[0])) {
        throw Unusable{Quoted(w[0]) + " is held already"};
    }
    HANDLE file = CreateFileW(w[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        FailWin32("cannot hold " + Quoted(w[0]));
    }
    heldFiles_[w[0]] = file;
}

void Driver::ReleaseFile(const Words& w) {
    const auto held = heldFiles_.find(w[0]);
    if (held == heldFiles_.end()) {
        throw Unusable{Quoted(w[0]) + " is not held"};
    }
    CloseHandle(held->second);
    heldFiles_.erase(held);
}

void Driver::HoldFileShared(const Words& w) {
    if (heldFiles_.count(w[0])) {
        throw Unusable{Quoted(w[0]) + " is held already"};
    }
    HANDLE file =
        CreateFileW(w[0].c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        FailWin32("cannot hold " + Quoted(w[0]));
    }
    heldFiles_[w[0]] = file;
}

void Driver::Link(const Words& w) {
    if (!CreateHardLinkW(w[1].c_str(), w[0].c_str(), nullptr)) {
        Unable("cannot link " + Quoted(w[1]) + " to " + Quoted(w[0]));
    }
}

void Driver::ReadOnly(const Words& w) {
    if (!SetFileAttributesW(w[0].c_str(), FILE_ATTRIBUTE_READONLY)) {
        Unable("cannot make " + Quoted(w[0]) + " read-only");
    }
}

void Driver::Hidden(const Words& w) {
    if (!SetFileAttributesW(w[0].c_str(), FILE_ATTRIBUTE_HIDDEN)) {
        Unable("cannot make " + Quoted(w[0]) + " hidden");
    }
}

void Driver::Plain(const Words& w) {
    if (!SetFileAttributesW(w[0].c_str(), FILE_ATTRIBUTE_NORMAL)) {
        Unable("cannot take the attributes of " + Quoted(w[0]));
    }
}

Driver::Stamped Driver::StampOf(const std::wstring& path) {
    Stamped stamped{ReadFileBytes(path), {}, {}};
    Handle file(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    if (!file.valid() || !GetFileTime(file.get(), nullptr, nullptr, &stamped.written)) {
        Unable("cannot read the time of " + Quoted(path));
    }
    DWORD size = 0;
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    GetFileSecurityW(path.c_str(), what, nullptr, 0, &size);
    stamped.security.resize(size);
    if (size == 0 || !GetFileSecurityW(path.c_str(), what, stamped.security.data(), size, &size)) {
        Unable("cannot read the security of " + Quoted(path));
    }
    return stamped;
}

void Driver::Stamp(const Words& w) {
    stamps_[w[0]] = StampOf(w[0]);
}

void Driver::Unchanged(const Words& w) {
    const auto stamped = stamps_.find(w[0]);
    if (stamped == stamps_.end()) {
        throw Unusable{Quoted(w[0]) + " has no stamp"};
    }
    const Comparison compared = CompareFile(w[0], stamped->second.bytes);
    if (!compared.same) {
        Fail(Quoted(w[0]) + ": " + compared.detail);
    }
    const Stamped now = StampOf(w[0]);
    if (CompareFileTime(&now.written, &stamped->second.written) != 0) {
        Fail(Quoted(w[0]) + ": its last write time changed");
    }
    if (now.security != stamped->second.security) {
        Fail(Quoted(w[0]) + ": its owner or access changed");
    }
}

void Driver::AwaitResized(const Words& w) {
    const auto stamped = stamps_.find(w[0]);
    if (stamped == stamps_.end()) {
        throw Unusable{Quoted(w[0]) + " has no stamp"};
    }
    const unsigned long long before = stamped->second.bytes.size();
    const bool resized = WaitFor([&] {
        WIN32_FILE_ATTRIBUTE_DATA data;
        return GetFileAttributesExW(w[0].c_str(), GetFileExInfoStandard, &data) &&
               ((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) !=
                   before;
    });
    if (!resized) {
        Fail(Quoted(w[0]) + " keeps its size of " + Number(before) + " bytes");
    }
}

namespace {

// The names in Folder, without "." and "..".
std::set<std::wstring> NamesIn(const std::wstring& folder) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        Unable("cannot list " + Quoted(folder));
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.insert(name);
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

std::wstring TempFolder() {
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    if (n == 0 || n > MAX_PATH) {
        Unable("no temporary folder");
    }
    std::wstring folder(path, n);
    if (!folder.empty() && folder.back() == L'\\') {
        folder.pop_back();
    }
    return folder;
}

std::string Listed(const std::set<std::wstring>& names) {
    std::string list;
    for (const std::wstring& name : names) {
        list += (list.empty() ? "" : ", ") + Quoted(name);
    }
    return list.empty() ? "nothing" : list;
}

} // namespace

void Driver::StampTemp(const Words&) {
    tempNames_ = NamesIn(TempFolder());
}

void Driver::TempUnchanged(const Words&) {
    const std::set<std::wstring> now = NamesIn(TempFolder());
    if (now != tempNames_) {
        Fail("the temporary folder holds " + Listed(now) + ", before " + Listed(tempNames_));
    }
}

void Driver::Only(const Words& w) {
    const std::set<std::wstring> want(w.begin(), w.end());
    std::set<std::wstring> now;
    if (!WaitFor([&] { return (now = NamesIn(CurrentFolder())) == want; })) {
        Fail("the folder holds " + Listed(now) + ", expected " + Listed(want));
    }
}

void Driver::AwaitMore(const Words& w) {
    const std::set<std::wstring> known(w.begin(), w.end());
    const bool more = WaitFor([&] {
        for (const std::wstring& name : NamesIn(CurrentFolder())) {
            if (!known.count(name)) {
                return true;
            }
        }
        return false;
    });
    if (!more) {
        Fail("no name besides " + Listed(known) + " appears in the folder");
    }
}

void Driver::Kill(const Words&) {
    RequireProgram();
    if (box_) {
        throw Unusable{"a box is shown"};
    }
    program_.reset();
    current_ = nullptr;
}

void Driver::Pause(const Words&) {
    const DWORD id = RequireProgram().Id();
    if (!paused_.empty()) {
        throw Unusable{"the program is paused already"};
    }
    const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot.valid()) {
        Unable("cannot list the threads");
    }
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more;
         more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != id) {
            continue;
        }
        const HANDLE thread =
            OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
        if (!thread) {
            continue;
        }
        if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
            CloseHandle(thread);
            continue;
        }
        paused_.push_back(thread);
        // The suspension is asked for; the thread has stopped once its context can be read.
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(thread, &context);
    }
    if (paused_.empty()) {
        throw Unusable{"no thread of the program could be stopped"};
    }
}

void Driver::Resume(const Words&) {
    if (paused_.empty()) {
        throw Unusable{"the program is not paused"};
    }
    for (const HANDLE thread : paused_) {
        ResumeThread(thread);
        CloseHandle(thread);
    }
    paused_.clear();
}

namespace {

// Whether anything (file or folder) is at Path.
bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Path as Linux names it, through Wine's own conversion.
std::wstring UnixPath(const std::wstring& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) {
        throw Unusable{"not under Wine: no wine_get_unix_file_name"};
    }
    char* name = convert(path.c_str());
    if (!name) {
        Unable("no Linux name for " + Quoted(path));
    }
    const std::wstring wide = Wide(name);
    HeapFree(GetProcessHeap(), 0, name);
    return wide;
}

// Starts a Linux program, which Wine runs as it is, giving back no handle: the caller waits for
// its effect.
void RunUnix(const std::wstring& program, const Words& args) {
    std::wstring line = QuoteArgument(program);
    for (const std::wstring& arg : args) {
        line += L" " + QuoteArgument(arg);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW((L"Z:" + program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started)) {
        Unable("cannot run " + Quoted(program));
    }
    if (started.hProcess) {
        CloseHandle(started.hProcess);
        CloseHandle(started.hThread);
    }
}

} // namespace

void Driver::UnixMove(const Words& w) {
    if (!Exists(w[0]) || Exists(w[1])) {
        throw Unusable{"cannot move " + Quoted(w[0]) + " to " + Quoted(w[1])};
    }
    RunUnix(L"\\bin\\mv", {L"--", UnixPath(w[0]), UnixPath(w[1])});
    if (!WaitFor([&] { return !Exists(w[0]) && Exists(w[1]); })) {
        Unable(Quoted(w[0]) + " is not moved to " + Quoted(w[1]));
    }
}

void Driver::UnixRemove(const Words& w) {
    if (!Exists(w[0])) {
        throw Unusable{"there is no " + Quoted(w[0])};
    }
    RunUnix(L"\\bin\\rm", {L"-rf", L"--", UnixPath(w[0])});
    if (!WaitFor([&] { return !Exists(w[0]); })) {
        Unable(Quoted(w[0]) + " is not removed");
    }
}

void Driver::MakeFolder(const Words& w) {
    if (!CreateDirectoryW(w[0].c_str(), nullptr)) {
        Unable("cannot create the folder " + Quoted(w[0]));
    }
}

void Driver::SqueezeMemory(const Words&) {
    const DWORD mib = RequireProgram().RunProbe(probe::TakeAddressSpace, 0);
    if (mib == 0) {
        throw Unusable{"no address space of the program could be reserved"};
    }
    Say("  reserved " + Number(mib) + " MiB of the program's address space");
}

void Driver::ReleaseMemory(const Words&) {
    if (!RequireProgram().RunProbe(probe::GiveAddressSpace, 0)) {
        throw Unusable{"the program's address space was not given back"};
    }
}

void Driver::Start(const Words& w) {
    if (program_) {
        throw Unusable{"a program is running already"};
    }
    dir_ = w[0];
    program_ = std::make_unique<Program>(w[1], Words(w.begin() + 2, w.end()), dir_);
}

void Driver::ExpectWindow(const Words& w) {
    current_ = RequireProgram().WaitWindow(w[0].c_str(), &w[1], "window " + Quoted(w[1]));
}

void Driver::Click(const Words& w) {
    Program& program = RequireProgram();
    const HWND window = box_ ? box_ : current_;
    if (!window) {
        throw Unusable{"neither a box nor a window is current"};
    }
    // Where a user's click would go: the window takes input (enabled, no box of its own in
    // front) once its thread's focus is on it or one of its children.
    const auto takesInput = [&] {
        const HWND focus = program.Focus();
        return IsWindowEnabled(window) && focus && (focus == window || GetParent(focus) == window);
    };
    const bool ready = WaitFor([&] { return !IsWindow(window) || takesInput(); });
    if (!IsWindow(window)) {
        Fail("the window is gone");
    }
    if (!ready) {
        const HWND focus = program.Focus();
        Fail("the window takes no input within " + Number(WaitMs() / 1000) + " s (" +
             (IsWindowEnabled(window) ? "enabled" : "disabled") + ", the focus on " +
             (focus ? Quoted(ClassOf(focus)) + " " + Quoted(TextOf(focus)) : "no window") + ")");
    }
    for (const Button& button : ButtonsOf(window)) {
        if (button.text != w[0]) {
            continue;
        }
        if (!IsWindowEnabled(button.window)) {
            Fail("the button " + Quoted(w[0]) + " is disabled");
        }
        const POINT at = CentreOf(button.window);
        if (WindowFromPoint(at) != button.window) {
            Fail("the button " + Quoted(w[0]) + " is covered at its centre");
        }
        ClickAt(at);
        if (box_) {
            AwaitBoxGone();
        }
        return;
    }
    Fail(std::string(box_ ? "the box" : "the window") + " has no button " + Quoted(w[0]));
}

void Driver::PostClick(const Words& w) {
    if (!current_) {
        throw Unusable{"no window is current"};
    }
    for (const Button& button : ButtonsOf(current_)) {
        if (button.text == w[0]) {
            if (!PostMessageW(button.window, BM_CLICK, 0, 0)) {
                FailWin32("BM_CLICK can't be posted to " + Quoted(w[0]));
            }
            return;
        }
    }
    Fail("the window has no button " + Quoted(w[0]));
}

void Driver::Press(const Words& w) {
    static const std::map<std::wstring, WORD> keys = {{L"space", VK_SPACE}, {L"return", VK_RETURN}};
    const auto key = keys.find(w[0]);
    if (key == keys.end()) {
        throw Unusable{"no such key: " + Quoted(w[0])};
    }
    Tap(key->second);
}

void Driver::CloseWindow(const Words&) {
    if (!current_) {
        throw Unusable{"no window is current"};
    }
    PostMessageW(current_, WM_SYSCOMMAND, SC_CLOSE, 0);
    current_ = nullptr;
}

// Painting comes from the program's own loop: a program that waits without it paints only once
// the wait is over, and then its box is up.
void Driver::Repaints(const Words&) {
    Program& program = RequireProgram();
    if (!current_) {
        throw Unusable{"no window is current"};
    }
    if (!RedrawWindow(current_, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN)) {
        FailWin32("the window can't be made invalid");
    }
    const auto boxShown = [&] { return !program.Windows(L"#32770").empty(); };
    const bool painted =
        WaitFor([&] { return boxShown() || !GetUpdateRect(current_, nullptr, FALSE); });
    if (boxShown()) {
        Fail("the window painted itself no sooner than a box showed");
    }
    if (!painted) {
        Fail("the window does not paint itself within " + Number(WaitMs() / 1000) + " s");
    }
}

void Driver::ExpectBox(const Words& w) {
    Program& program = RequireProgram();
    if (box_) {
        throw Unusable{"the box before is still shown"};
    }
    if (!iconNames.count(w[1])) {
        throw Unusable{"no such icon: " + Quoted(w[1])};
    }
    const Box box = WaitBox(program);
    box_ = box.window;
    Say("  box: " + Describe(box));

    Checks checks;
    CheckBox(checks, box, w[0], w[1], w[2]);
    checks.Checkpoint();
}

void Driver::Dismiss(const Words&) {
    if (!box_) {
        throw Unusable{"no box is shown"};
    }
    const std::vector<Button> buttons = ButtonsOf(box_);
    if (buttons.size() != 1) {
        Fail("the box has " + Number(buttons.size()) + " buttons, expected one");
    }
    PostMessageW(box_, WM_COMMAND, MAKEWPARAM(buttons[0].id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(buttons[0].window));
    AwaitBoxGone();
}

void Driver::AwaitBoxGone() {
    const HWND box = box_;
    if (!WaitFor([box] { return !IsWindow(box) || !IsWindowVisible(box); })) {
        Fail("the box is still shown " + Number(WaitMs() / 1000) + " s after its button");
    }
    box_ = nullptr;
}

void Driver::ClipboardFree(const Words&) {
    if (clipboard_.OpensWithin()) {
        return;
    }
    DWORD holder = 0;
    GetWindowThreadProcessId(GetOpenClipboardWindow(), &holder);
    Fail("the clipboard stays open, held by process " + Number(holder) +
         (program_ && holder == program_->Id() ? " (the program)" : ""));
}

void Driver::FileFree(const Words& w) {
    Handle file(CreateFileW(w[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        FailWin32(Quoted(w[0]) + " can't be opened with no sharing");
    }
}

void Driver::Exit(const Words& w) {
    Program& program = RequireProgram();
    if (box_) {
        throw Unusable{"a box is still shown"};
    }
    if (!WaitFor([&] { return program.Ended(); })) {
        std::string shown;
        const auto boxes = program.Windows(L"#32770");
        if (!boxes.empty()) {
            shown = ", showing a box: " + Describe(ReadBox(program, boxes.front()));
        }
        Fail("the program still runs after " + Number(WaitMs() / 1000) + " s" + shown);
    }
    const DWORD code = program.ExitCode();
    program_.reset();
    current_ = nullptr;
    if (code != static_cast<DWORD>(_wtoi(w[0].c_str()))) {
        Fail("the program ended with exit code " + Number(code) + ", expected " + Utf8(w[0]));
    }
}

void Driver::Same(const Words& w) {
    const Comparison compared =
        CompareFile(w[0], Block(ReadFileBytes(w[1]), w.size() > 2 ? w[2] : std::wstring()));
    if (!compared.same) {
        Fail(Quoted(w[0]) + ": " + compared.detail);
    }
}

void Driver::Absent(const Words& w) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(w[0].c_str(), GetFileExInfoStandard, &data)) {
        Fail(Quoted(w[0]) + " exists (" +
             Number((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                    data.nFileSizeLow) +
             " bytes)");
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        FailWin32("cannot look for " + Quoted(w[0]));
    }
}

void Driver::Present(const Words& w) {
    if (GetFileAttributesW(w[0].c_str()) == INVALID_FILE_ATTRIBUTES) {
        FailWin32("there is no " + Quoted(w[0]));
    }
}

std::vector<std::pair<int, Words>> ReadScript(const std::wstring& path) {
    const Bytes bytes = ReadFileBytes(path);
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
        } catch (const Unusable& e) {
            throw Unusable{"line " + std::to_string(number) + ": " + e.what};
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
    } catch (const Unusable& e) {
        Say("driver: " + e.what);
        return 2;
    }
    std::string where = "start-up";
    std::wstring inCase;
    try {
        Driver driver;
        // CLIPEXPORT_DRIVER_TRACE=1 shows when each command ends, to see where a case waits.
        const bool trace = GetEnvironmentVariableW(L"CLIPEXPORT_DRIVER_TRACE", nullptr, 0) > 0;
        const ULONGLONG began = GetTickCount64();
        for (const auto& [number, words] : script) {
            where = "line " + std::to_string(number) + " (" + Utf8(words[0]) + ")";
            inCase = driver.Case();
            driver.Run(words);
            if (trace) {
                Say("  " + Number(GetTickCount64() - began) + " ms: " + where + " done");
            }
        }
        where = "the end of the script";
        inCase.clear();
        driver.Finish();
        return 0;
    } catch (const Failure& e) {
        Say("FAILED at " + where + (inCase.empty() ? "" : " in case " + Utf8(inCase)) + ": " +
            e.what);
        return 1;
    } catch (const Unusable& e) {
        Say("cannot run the script at " + where +
            (inCase.empty() ? "" : " in case " + Utf8(inCase)) + ": " + e.what);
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
