#include "harness.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace harness {

// --- texts ---

std::string Utf8(const std::wstring& s) {
    // The conversion calls fail for a length of 0, so empty text is answered without them. Wide
    // does the same.
    if (s.empty()) {
        return {};
    }
    // The first call measures and the second fills. The length is passed explicitly, so no
    // terminating null is counted or written, and a null inside the text is converted like other
    // characters.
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
    // The strict flag makes the measuring call return 0 on malformed input, which becomes
    // Unusable. The second call sees the same bytes, now known to be valid, and needs no flag.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) {
        throw Unusable{"not UTF-8"};
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Makes text printable on one line for messages: quotes and backslashes get a backslash in front,
// and control characters become hex codes. A tab, for example, comes out as \x09.
std::string Quoted(const std::wstring& s) {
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

std::string Number(unsigned long long n) {
    return std::to_string(n);
}

void Say(const std::string& line) {
    // The line goes out in a single write and is flushed at once, so it is not left in the buffer
    // if the driver is ended later or its output is a pipe.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

namespace {

// The system allocates the message buffer itself, which is why the address of the pointer is
// passed and LocalFree follows. A code without a message gives an empty string; LocalFree accepts
// the null pointer left then.
std::wstring SystemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring result = n > 0 && text ? std::wstring(text, n) : std::wstring();
    LocalFree(text);
    return result;
}

} // namespace

std::wstring ErrorText(DWORD code) {
    std::wstring text = SystemText(code);
    // System messages end in a full stop and a line break. Both are cut so that the text can stand
    // inside a longer sentence, as in LastErrorText.
    while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    return text;
}

std::wstring LastErrorText() {
    // The code is taken before anything else, because the calls that look up the text can set a
    // new last error.
    const DWORD code = GetLastError();
    return ErrorText(code) + L" (error " + std::to_wstring(code) + L")";
}

// Always throws, and reads the thread's last error to do so. Callers that must clean up first save
// the code and put it back with SetLastError, or the message would name the wrong error.
void Unable(const std::string& what) {
    throw Unusable{what + ": " + Utf8(LastErrorText())};
}

// --- waits ---

namespace {
// In milliseconds, read at the start of each WaitFor, so a change applies from the next wait on.
// The fixed 10000 ms waits for a thread or process to end do not use it.
DWORD waitMs = 60000;
} // namespace

DWORD WaitMs() {
    return waitMs;
}

void SetWaitMs(DWORD ms) {
    waitMs = ms;
}

// Polls the condition on the calling thread while handling that thread's messages, so other
// programs that send to the driver's windows are not blocked meanwhile. The condition may run many
// times and should have a lasting effect only when it returns true, as OpenClipboard does.
bool WaitFor(const std::function<bool()>& ready) {
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // The condition is tested before the deadline, so it is tried at least once even with a
        // limit of 0, and once more after the last sleep.
        if (ready()) {
            return true;
        }
        if (GetTickCount64() >= deadline) {
            return false;
        }
        // Sleeps for up to 20 ms, but wakes early when a message arrives.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

// Does not wait itself: it takes the outcome of a WaitFor that is already over. With the limit at
// 60000 the message ends in "(waited 60 s)".
void Require(bool ready, const std::string& what) {
    if (!ready) {
        throw Failure{what + " (waited " + Number(waitMs / 1000) + " s)"};
    }
}

// --- files ---

Bytes ReadFileBytes(const std::wstring& path) {
    // All three sharing flags are given so that a file another process still has open, even for
    // writing, can be read if that process shares it.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        Unable("cannot read " + Quoted(path));
    }
    Bytes bytes;
    unsigned char chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
            Unable("cannot read " + Quoted(path));
        }
        // A read that succeeds with 0 bytes is the end of the file. The size is not asked
        // beforehand, so a file that grows during the reading does no harm to the loop.
        if (got == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

void WriteFileBytes(const std::wstring& path, const Bytes& bytes) {
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    // A short write counts as a failure too, so a normal return means that the whole block was
    // written.
    if (!file.valid() ||
        !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        Unable("cannot write " + Quoted(path));
    }
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring CurrentFolder() {
    std::vector<wchar_t> folder(MAX_PATH * 4);
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    // When the buffer is too small the call returns the size needed, which is not below the
    // buffer's size, and the result is empty. On failure it returns 0, which gives empty as well.
    std::wstring path(folder.data(), n < folder.size() ? n : 0);
    if (!path.empty() && path.back() == L'\\') {
        path.pop_back();
    }
    return path;
}

// A repeatable test pattern: offsets 0, 1 and 2 give 89, 240 and 135. As 151 is odd, 256 offsets
// in a row give every byte value once, so shifted or lost bytes show up in a comparison.
unsigned char PatternByte(std::size_t offset) {
    return static_cast<unsigned char>((offset * 151u + 89u) & 0xFFu);
}

// A missing file is an ordinary mismatch, while one that exists but can't be read throws from
// ReadFileBytes.
Comparison CompareFile(const std::wstring& path, const Bytes& want) {
    if (!Exists(path)) {
        return {false, "there is no such file"};
    }
    const Bytes got = ReadFileBytes(path);
    std::string detail = Number(got.size()) + " bytes, expected " + Number(want.size());
    if (got == want) {
        return {true, detail};
    }
    std::size_t at = 0;
    // Stops at the first difference or at the end of the shorter side. If the file holds the first
    // 4 of 6 expected bytes, the report says that they differ from offset 4.
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    return {false, detail + "; they differ from offset " + Number(at)};
}

// --- the clipboard ---

namespace {

// Declines every request to render. Nothing here can throw.
LRESULT CALLBACK ClipboardWindowProc(HWND window, UINT message, WPARAM wParam,
                                     LPARAM lParam) noexcept {
    switch (message) {
    case WM_RENDERFORMAT:
    case WM_RENDERALLFORMATS:
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The system gives the same number for the same name in every process, so the driver and the
// program agree on a format by its name alone.
UINT Registered(const std::wstring& name) {
    const UINT format = RegisterClipboardFormatW(name.c_str());
    if (!format) {
        Unable("cannot register " + Quoted(name));
    }
    return format;
}

// The renderer's window procedure runs on its thread. Nothing here can throw.
LRESULT CALLBACK RendererWindowProc(HWND window, UINT message, WPARAM wParam,
                                    LPARAM lParam) noexcept;

DWORD WINAPI RendererThread(void* renderer) noexcept;

} // namespace

// The owner that renders on request. Its thread reads the offer while it renders; the driver
// changes the offer only once no render runs and before the new offer is on the clipboard. A
// renderer that quits ends its thread; the next offer starts another.
struct Clipboard::Renderer {
    HANDLE thread = nullptr;
    HWND window = nullptr;
    HANDLE ready = nullptr;   // the window is made, or could not be
    HANDLE release = nullptr; // set: a render that waits returns without rendering
    Rendering how = Rendering::Late;
    Bytes block;
    DWORD delayMs = 0;
    // Counted on the renderer's thread and read by the driver, hence the interlocked updates. It
    // starts again from 0 with each offer.
    volatile LONG requests = 0;
    // Above 0 while a WM_RENDERFORMAT is being handled. OfferRendered waits for 0 before it
    // touches how, block and delayMs.
    volatile LONG rendering = 0;
};

namespace {

// Copies the block into global memory and hands it to the clipboard. Once SetClipboardData
// succeeds the system owns the memory; in the other cases it is still ours and is freed. The
// clipboard is not opened here, because during WM_RENDERFORMAT the requester has it open.
void Render(Clipboard::Renderer& renderer, UINT format) noexcept {
    HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, renderer.block.size());
    void* bytes = data ? GlobalLock(data) : nullptr;
    if (bytes) {
        std::memcpy(bytes, renderer.block.data(), renderer.block.size());
        GlobalUnlock(data);
    }
    // The requester holds the clipboard open; one that gave up does not.
    if (data && (!bytes || !SetClipboardData(format, data))) {
        GlobalFree(data);
    }
}

LRESULT CALLBACK RendererWindowProc(HWND window, UINT message, WPARAM wParam,
                                    LPARAM lParam) noexcept {
    auto* renderer =
        reinterpret_cast<Clipboard::Renderer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_RENDERFORMAT:
        if (renderer) {
            InterlockedIncrement(&renderer->rendering);
            InterlockedIncrement(&renderer->requests);
            switch (renderer->how) {
            case Clipboard::Rendering::Late:
                if (WaitForSingleObject(renderer->release, renderer->delayMs) != WAIT_OBJECT_0) {
                    Render(*renderer, static_cast<UINT>(wParam));
                }
                break;
            case Clipboard::Rendering::Never:
                WaitForSingleObject(renderer->release, INFINITE);
                break;
            case Clipboard::Rendering::Quits:
                DestroyWindow(window);
                break;
            case Clipboard::Rendering::Busy:
                break;
            }
            InterlockedDecrement(&renderer->rendering);
        }
        return 0;
    case WM_RENDERALLFORMATS:
        return 0;
    case WM_APP:
        // Busy: the thread takes no messages until released.
        if (renderer) {
            InterlockedIncrement(&renderer->rendering);
            WaitForSingleObject(renderer->release, INFINITE);
            InterlockedDecrement(&renderer->rendering);
        }
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The window is made on this thread because its messages are delivered to the thread that made it.
// A render that waits thus blocks this thread and not the driver.
DWORD WINAPI RendererThread(void* argument) noexcept {
    auto* renderer = static_cast<Clipboard::Renderer*>(argument);
    renderer->window = CreateWindowExW(0, L"ClipexportTestRenderer", L"", 0, 0, 0, 0, 0,
                                       HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (renderer->window) {
        SetWindowLongPtrW(renderer->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(renderer));
    }
    // Signalled even when the window could not be made, so StartRenderer learns of it at once
    // instead of waiting out the limit. The window field is written before this, and the driver
    // reads it after.
    SetEvent(renderer->ready);
    if (!renderer->window) {
        return 1;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    return 0;
}

} // namespace

Clipboard::Clipboard() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ClipboardWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ClipexportTestClipboard";
    // The class stays registered for the life of the process, so a second Clipboard finds it there
    // already, which is fine.
    if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        Unable("cannot register the driver's clipboard window class");
    }
    window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
    if (!window_) {
        Unable("cannot create the driver's clipboard window");
    }
}

// A held clipboard is closed while its window still exists, and the renderer goes last.
Clipboard::~Clipboard() {
    if (held_) {
        CloseClipboard();
    }
    DestroyWindow(window_);
    StopRenderer();
}

// The event is manual-reset, so it stays set and later render requests for the same offer also
// return without data. OfferRendered resets it for the next one.
void Clipboard::ReleaseRenderer() {
    if (renderer_ && renderer_->release) {
        SetEvent(renderer_->release);
    }
}

void Clipboard::StopRenderer() {
    if (!renderer_) {
        return;
    }
    // Comes before WM_CLOSE, because a thread stuck in a render would not get round to that
    // message. The default handling of WM_CLOSE destroys the window, which ends the message loop.
    ReleaseRenderer();
    if (renderer_->window) {
        PostMessageW(renderer_->window, WM_CLOSE, 0, 0);
    }
    // A thread that does not end keeps what it reads.
    const bool ended =
        !renderer_->thread || WaitForSingleObject(renderer_->thread, 10000) == WAIT_OBJECT_0;
    // Handles that were never made are null and skipped, so what a failed StartRenderer left
    // behind can be cleaned up here as well.
    for (HANDLE h : {renderer_->thread, renderer_->ready, renderer_->release}) {
        if (h) {
            CloseHandle(h);
        }
    }
    if (ended) {
        delete renderer_;
    }
    renderer_ = nullptr;
}

void Clipboard::StartRenderer() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = RendererWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ClipexportTestRenderer";
    if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        Unable("cannot register the renderer's window class");
    }
    renderer_ = new Renderer;
    renderer_->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    renderer_->release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!renderer_->ready || !renderer_->release) {
        Unable("cannot make the renderer's events");
    }
    renderer_->thread = CreateThread(nullptr, 0, RendererThread, renderer_, 0, nullptr);
    if (!renderer_->thread) {
        Unable("cannot start the renderer's thread");
    }
    if (WaitForSingleObject(renderer_->ready, WaitMs()) != WAIT_OBJECT_0 || !renderer_->window) {
        throw Unusable{"the renderer's window was not made"};
    }
}

void Clipboard::OfferRendered(const std::wstring& name, Rendering how, const Bytes& block,
                              DWORD delayMs) {
    const UINT format = Registered(name);
    if (held_) {
        throw Unusable{"the driver holds the clipboard already: offer a format"};
    }
    // A renderer that quit is replaced.
    if (renderer_ && WaitForSingleObject(renderer_->thread, 0) == WAIT_OBJECT_0) {
        StopRenderer();
    }
    if (!renderer_) {
        StartRenderer();
    }
    // A render from before returns first, so that the offer changes under no render.
    ReleaseRenderer();
    if (!WaitFor([this] { return renderer_->rendering == 0; })) {
        throw Unusable{"a render of the owner's does not return"};
    }
    ResetEvent(renderer_->release);
    renderer_->how = how;
    renderer_->block = block;
    renderer_->delayMs = delayMs;
    renderer_->requests = 0;
    if (!WaitFor([this] { return OpenClipboard(renderer_->window) != FALSE; })) {
        Unable("cannot open the clipboard to offer a format");
    }
    const bool offered = EmptyClipboard() != FALSE;
    const DWORD error = GetLastError();
    HGLOBAL data = nullptr;
    if (offered && how == Rendering::Busy) {
        data = GlobalAlloc(GMEM_MOVEABLE, block.size());
        void* bytes = data ? GlobalLock(data) : nullptr;
        if (bytes) {
            std::memcpy(bytes, block.data(), block.size());
            GlobalUnlock(data);
        }
    }
    if (offered && !SetClipboardData(format, data) && data) {
        GlobalFree(data);
    }
    CloseClipboard();
    if (!offered) {
        SetLastError(error);
        Unable("EmptyClipboard failed");
    }
    if (how == Rendering::Busy) {
        PostMessageW(renderer_->window, WM_APP, 0, 0);
        if (!WaitFor([this] { return renderer_->rendering > 0; })) {
            throw Unusable{"the owner does not get busy"};
        }
    }
    if (!IsClipboardFormatAvailable(format)) {
        throw Failure{"the clipboard does not offer " + Quoted(name) + " after SetClipboardData"};
    }
}

// Counts requests since the latest OfferRendered, including those that were delayed, refused or
// cut short.
LONG Clipboard::RenderRequests() const {
    return renderer_ ? renderer_->requests : 0;
}

// Wine's own clipboard bridge may hold the clipboard for a moment; others hold it longer.
void Clipboard::Open(const char* why) {
    if (held_) {
        throw Unusable{std::string("the driver holds the clipboard already: ") + why};
    }
    if (!WaitFor([this] { return OpenClipboard(window_) != FALSE; })) {
        Unable(std::string("cannot open the clipboard to ") + why);
    }
}

void Clipboard::Clear() {
    // Emptying it asks the owner to let go of its data, which a render that hangs would hold up.
    ReleaseRenderer();
    Open("empty it");
    const BOOL emptied = EmptyClipboard();
    const DWORD error = GetLastError();
    CloseClipboard();
    if (!emptied) {
        SetLastError(error);
        Unable("EmptyClipboard failed");
    }
}

// Adds one format and does not empty the clipboard; Offer clears it first. The memory is
// allocated, checked and filled before the clipboard is opened, to keep it open briefly. It
// belongs to the driver until SetClipboardData succeeds, so each failure before that frees it.
void Clipboard::Put(const std::wstring& name, const Bytes& block) {
    const UINT format = Registered(name);
    HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, block.size());
    if (!data) {
        Unable("GlobalAlloc of " + Number(block.size()) + " bytes failed");
    }
    // A test's claim about the tail rests on the system reporting exactly this size.
    if (GlobalSize(data) != block.size()) {
        const SIZE_T reported = GlobalSize(data);
        GlobalFree(data);
        throw Failure{"GlobalSize reports " + Number(reported) + " bytes for a block of " +
                      Number(block.size())};
    }
    // A movable block of size 0 has no memory to lock, and GlobalLock would return null for it, so
    // an empty block skips the copy.
    if (!block.empty()) {
        void* bytes = GlobalLock(data);
        if (!bytes) {
            GlobalFree(data);
            Unable("GlobalLock failed");
        }
        std::memcpy(bytes, block.data(), block.size());
        GlobalUnlock(data);
    }
    try {
        Open("offer a format");
    } catch (...) {
        GlobalFree(data);
        throw;
    }
    const bool offered = SetClipboardData(format, data) != nullptr;
    const DWORD error = GetLastError();
    CloseClipboard();
    if (!offered) {
        GlobalFree(data);
        SetLastError(error);
        Unable("SetClipboardData failed for " + Quoted(name));
    }
    if (!IsClipboardFormatAvailable(format)) {
        throw Failure{"the clipboard does not offer " + Quoted(name) + " after SetClipboardData"};
    }
}

// After Clear the driver's window is the owner, and its procedure declines to render: the format
// is listed, but a reader who asks for its data gets none.
void Clipboard::PutDelayed(const std::wstring& name) {
    const UINT format = Registered(name);
    Open("offer a format");
    // For delayed rendering a null result is no failure.
    SetClipboardData(format, nullptr);
    CloseClipboard();
    if (!IsClipboardFormatAvailable(format)) {
        throw Failure{"the clipboard does not offer " + Quoted(name) + " after SetClipboardData"};
    }
}

// Empties the clipboard once and adds the blocks in the order given. If a name occurs twice, the
// later block replaces the earlier one.
void Clipboard::Offer(const std::vector<std::pair<std::wstring, Bytes>>& blocks) {
    Clear();
    for (const auto& [name, bytes] : blocks) {
        Put(name, bytes);
    }
}

// Keeps the clipboard from other programs until Release or the destructor. Meanwhile the methods
// here that need to open it throw Unusable.
void Clipboard::Hold() {
    Open("hold it");
    held_ = true;
}

void Clipboard::Release() {
    if (!held_) {
        return;
    }
    // Cleared before the call, so that the destructor does not close the clipboard a second time
    // if this one fails.
    held_ = false;
    if (!CloseClipboard()) {
        Unable("CloseClipboard failed");
    }
}

// Tells whether other programs leave the clipboard free at some moment within the limit. It opens
// and closes it without changing the contents.
bool Clipboard::OpensWithin() {
    if (held_) {
        throw Unusable{"the driver holds the clipboard itself"};
    }
    if (!WaitFor([this] { return OpenClipboard(window_) != FALSE; })) {
        return false;
    }
    CloseClipboard();
    return true;
}

// --- windows and input ---

std::wstring ClassOf(HWND window) {
    wchar_t name[256] = L"";
    GetClassNameW(window, name, 256);
    return name;
}

// GetWindowTextW reads another process's window text without a message to it, so a program
// that is busy can't hold the driver up (GetWindowTextLengthW and GetDlgItemTextW would).
std::wstring TextOf(HWND window) {
    // Room for 65535 characters and the terminating null; longer text is cut there.
    std::vector<wchar_t> text(65536);
    const int n = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    return std::wstring(text.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

// In screen coordinates, as ClickAt expects them. A window from 100 to 301 across has its centre
// at 200, since the half is dropped.
POINT CentreOf(HWND window) {
    RECT r = {};
    GetWindowRect(window, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// Looks at direct children alone and skips hidden ones. Check boxes and group boxes are of the
// class Button too, so they are listed along with push buttons.
std::vector<Button> ButtonsOf(HWND window) {
    std::vector<Button> buttons;
    for (HWND child = FindWindowExW(window, nullptr, L"Button", nullptr); child;
         child = FindWindowExW(window, child, L"Button", nullptr)) {
        if (IsWindowVisible(child)) {
            buttons.push_back({child, GetDlgCtrlID(child), TextOf(child)});
        }
    }
    return buttons;
}

namespace {

void Send(std::vector<INPUT> inputs) {
    // SendInput returns how many events it inserted, so a partial insertion is reported as a
    // failure too. Events passed in one call are not mixed with other input.
    if (SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) !=
        inputs.size()) {
        Unable("SendInput failed");
    }
}

INPUT KeyInput(WORD key, bool up) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    // The arrow keys share their scan codes with keys of the numeric pad, and the extended flag
    // tells them apart.
    const bool extended = key == VK_LEFT || key == VK_RIGHT || key == VK_UP || key == VK_DOWN;
    input.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0);
    return input;
}

} // namespace

// The modifier goes down first and comes up last, around the key, all in one batch. A modifier of
// 0 means the key alone.
void Tap(WORD key, WORD modifier) {
    std::vector<INPUT> inputs;
    if (modifier) {
        inputs.push_back(KeyInput(modifier, false));
    }
    inputs.push_back(KeyInput(key, false));
    inputs.push_back(KeyInput(key, true));
    if (modifier) {
        inputs.push_back(KeyInput(modifier, true));
    }
    Send(inputs);
}

// Each event carries the point: an X11 pointer event that Wine still has from before (a new
// window appearing under the old position) must not move the click elsewhere.
void ClickAt(POINT at) {
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    INPUT move = {};
    move.type = INPUT_MOUSE;
    // Absolute positions run over 65536 steps per screen side, and rounding up makes the way back
    // land on the same pixel. At a width of 1920, x = 100 gives 3414, which maps to 100.02 and so
    // to 100; rounded down, 3413 would map to 99.99 and so to 99.
    move.mi.dx = static_cast<LONG>((at.x * 65536LL + width - 1) / width);
    move.mi.dy = static_cast<LONG>((at.y * 65536LL + height - 1) / height);
    move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    Send({move});
    // The buttons are not pressed until the system reports the pointer at exactly this point.
    Require(WaitFor([&] {
                POINT now = {};
                return GetCursorPos(&now) && now.x == at.x && now.y == at.y;
            }),
            "the pointer did not reach " + Number(at.x) + "," + Number(at.y));
    INPUT down = move;
    down.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN;
    INPUT up = move;
    up.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTUP;
    Send({down, up});
}

// --- the program ---

std::wstring QuoteArgument(const std::wstring& arg) {
    // An empty argument needs quotes as well, or it would disappear from the command line.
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
        // Backslashes are special only in front of a quote, where they are doubled and one more
        // escapes the quote: one backslash and a quote become three backslashes and a quote.
        // Before other characters they are copied as they are.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

Program::Program(const std::wstring& exe, const std::vector<std::wstring>& args,
                 const std::wstring& folder) {
    std::wstring line = QuoteArgument(exe);
    for (const std::wstring& arg : args) {
        line += L" " + QuoteArgument(arg);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // CreateProcessW may write to the command line, so it gets the string's own buffer. An empty
    // folder passes null, and the program then starts in the driver's current folder.
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &process_)) {
        Unable("cannot start " + Quoted(exe) + (folder.empty() ? "" : " in " + Quoted(folder)));
    }
    CloseHandle(process_.hThread);
    process_.hThread = nullptr;
    // The probe's objects for this process, made before it could be loaded.
    const std::wstring name = probe::Prefix + std::to_wstring(process_.dwProcessId);
    section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  probe::SectionBytes, name.c_str());
    request_ = section_ ? static_cast<probe::Request*>(
                              MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, probe::SectionBytes))
                        : nullptr;
    // Both events are auto-reset: each signal lets one wait through and then clears itself.
    ask_ = CreateEventW(nullptr, FALSE, FALSE, (name + probe::AskEnding).c_str());
    done_ = CreateEventW(nullptr, FALSE, FALSE, (name + probe::DoneEnding).c_str());
    if (!request_ || !ask_ || !done_) {
        // The destructor does not run for an object whose constructor throws, so Close is called
        // by hand, with the error kept across it.
        const DWORD error = GetLastError();
        Close();
        SetLastError(error);
        Unable("cannot make the probe's section and events");
    }
}

Program::~Program() {
    Close();
}

// Ends the program if it still runs and waits up to 10 s, then lets go of the section, the events
// and the process. All the fields are nulled at the end, so a second call does nothing.
void Program::Close() {
    if (process_.hProcess && !Ended()) {
        TerminateProcess(process_.hProcess, 255);
        WaitForSingleObject(process_.hProcess, 10000);
    }
    if (request_) {
        UnmapViewOfFile(request_);
    }
    for (HANDLE h : {process_.hProcess, section_, ask_, done_}) {
        if (h) {
            CloseHandle(h);
        }
    }
    process_ = {};
    section_ = ask_ = done_ = nullptr;
    request_ = nullptr;
}

bool Program::Ended() const {
    return WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0;
}

// Meaningful once the program has ended; while it still runs, the system reports 259 here.
DWORD Program::ExitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
}

DWORD Program::WaitExit() {
    Require(WaitFor([this] { return Ended(); }), "the program did not end");
    return ExitCode();
}

// Walks the top-level windows of all processes and keeps the visible ones of this program. A null
// class name matches every class.
std::vector<HWND> Program::Windows(const wchar_t* className) const {
    std::vector<HWND> found;
    for (HWND w = FindWindowExW(nullptr, nullptr, className, nullptr); w;
         w = FindWindowExW(nullptr, w, className, nullptr)) {
        DWORD process = 0;
        GetWindowThreadProcessId(w, &process);
        if (process == process_.dwProcessId && IsWindowVisible(w)) {
            found.push_back(w);
        }
    }
    return found;
}

// Waits for a visible window of the class and, if a caption is given, with exactly that text. It
// stops early when the program ends, so a crash is reported with its exit code and not as a
// timeout.
HWND Program::WaitWindow(const wchar_t* className, const std::wstring* caption,
                         const std::string& what) {
    HWND found = nullptr;
    bool ended = false;
    WaitFor([&] {
        found = nullptr;
        for (HWND w : Windows(className)) {
            if (!caption || TextOf(w) == *caption) {
                found = w;
                break;
            }
        }
        // The exit is checked only when no window was found, so a match is not discarded because
        // the program ends at that moment.
        ended = !found && Ended();
        return found || ended;
    });
    if (!found) {
        throw Failure{ended ? "the program ended (exit code " + Number(ExitCode()) + ") without " +
                                  what
                            : "no " + what + " within " + Number(WaitMs() / 1000) + " s"};
    }
    return found;
}

HWND Program::Focus() const {
    const auto all = Windows();
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    const DWORD thread = all.empty() ? 0 : GetWindowThreadProcessId(all.front(), nullptr);
    // GetGUIThreadInfo takes thread 0 to mean the foreground thread, which may belong to another
    // program. The test for 0 gives null instead when this program shows no window.
    return thread && GetGUIThreadInfo(thread, &info) ? info.hwndFocus : nullptr;
}

std::map<std::wstring, std::wstring> Program::Probe(HWND window) {
    // The window's thread answers first, so it is back in a message loop and not still making
    // what the probe is to look at.
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, WaitMs(), &ignored)) {
        throw Failure{"the program's window does not answer within " + Number(WaitMs() / 1000) +
                      " s"};
    }
    // The request has room for 32 bits, which is enough: window handles carry no more than that
    // even in 64-bit processes.
    if (!RunProbe(probe::DescribeWindow, static_cast<DWORD>(reinterpret_cast<UINT_PTR>(window)))) {
        throw Failure{"the probe could not describe a window"};
    }
    const auto* text = reinterpret_cast<const wchar_t*>(reinterpret_cast<const char*>(request_) +
                                                        probe::ReportOffset);
    // The length is bounded by the report's size, so a report without a terminating null is not
    // read past its end.
    const std::wstring report(text, wcsnlen(text, probe::ReportChars));
    std::map<std::wstring, std::wstring> values;
    std::size_t start = 0;
    while (start < report.size()) {
        std::size_t end = report.find(L'\n', start);
        if (end == std::wstring::npos) {
            end = report.size();
        }
        const std::wstring line = report.substr(start, end - start);
        // Split at the first equals sign, so a value may contain more of them: a=b=c gives the key
        // a and the value b=c. Lines without one are skipped, and a repeated key keeps its last
        // value.
        const std::size_t eq = line.find(L'=');
        if (eq != std::wstring::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        start = end + 1;
    }
    return values;
}

DWORD Program::RunProbe(probe::Routine routine, DWORD argument) {
    LoadProbe();
    request_->routine = routine;
    request_->argument = argument;
    request_->result = 0;
    // Drops an answer that came after an earlier call had stopped waiting, which would otherwise
    // be taken for this one. The request is filled in before ask_ is set, because the probe may
    // read it from then on.
    ResetEvent(done_);
    SetEvent(ask_);
    Require(WaitFor([this] { return WaitForSingleObject(done_, 0) == WAIT_OBJECT_0; }),
            "the probe in the program did not answer");
    return request_->result;
}

namespace {

// A request for a thread in another process, made by a helper thread of the driver's.
struct RemoteStart {
    HANDLE process;
    LPTHREAD_START_ROUTINE routine;
    void* argument;
    HANDLE thread;
    DWORD error;
};

DWORD WINAPI StartRemote(void* request) noexcept {
    auto* start = static_cast<RemoteStart*>(request);
    start->thread =
        CreateRemoteThread(start->process, nullptr, 0, start->routine, start->argument, 0, nullptr);
    // The last error belongs to the thread that made the call, so it is carried back in the
    // struct, and RunIn sets it again on the driver's thread.
    start->error = GetLastError();
    return 0;
}

} // namespace

// Under Wine a thread of another process starts only once a thread of that process takes the
// request up, and CreateRemoteThread waits for that without a bound: a helper thread asks, and
// the wait for it is bounded.
DWORD Program::RunIn(DWORD_PTR routine, void* argument) {
    // Left to the helper if it never returns; the program is ended on the way out.
    auto* start = new RemoteStart{
        process_.hProcess, reinterpret_cast<LPTHREAD_START_ROUTINE>(routine), argument, nullptr, 0};
    Handle helper(CreateThread(nullptr, 0, StartRemote, start, 0, nullptr));
    if (!helper.valid()) {
        delete start;
        Unable("cannot start a helper thread");
    }
    if (!WaitFor([&] { return WaitForSingleObject(helper.get(), 0) == WAIT_OBJECT_0; })) {
        throw Failure{"the program takes no thread of the probe's within " +
                      Number(WaitMs() / 1000) + " s"};
    }
    // The struct is read only after the helper has ended, so the two threads do not use it at
    // once.
    Handle thread(start->thread);
    const DWORD error = start->error;
    delete start;
    if (!thread.valid()) {
        SetLastError(error);
        Unable("CreateRemoteThread failed");
    }
    Require(WaitFor([&] { return WaitForSingleObject(thread.get(), 0) == WAIT_OBJECT_0; }),
            "a probe thread in the program did not end");
    DWORD result = 0;
    // A thread's exit code is a DWORD. For LoadLibraryW it is the module handle cut to that size,
    // so LoadProbe uses it just to tell zero from loaded.
    GetExitCodeThread(thread.get(), &result);
    return result;
}

// One thread made in the program: LoadLibraryW's, for probe.dll beside the driver. The probe
// then starts its own.
void Program::LoadProbe() {
    if (probeLoaded_) {
        return;
    }
    std::vector<wchar_t> self(MAX_PATH * 4);
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    std::wstring path(self.data(), length);
    // Keeps everything up to the last separator: Z:\t\driver.exe gives Z:\t\probe.dll.
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"probe.dll";
    if (!Exists(path)) {
        throw Unusable{"there is no " + Quoted(path)};
    }
    // LoadLibraryW's address in the program: kernel32 may sit elsewhere there.
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    // A function lies at the same distance from its module's base in both processes. If it is
    // 0x1234 above kernel32 here, it is 0x1234 above the base that ModuleThere finds in the
    // program.
    const DWORD_PTR offset = reinterpret_cast<DWORD_PTR>(GetProcAddress(kernel32, "LoadLibraryW")) -
                             reinterpret_cast<DWORD_PTR>(kernel32);
    const DWORD_PTR loadLibrary = ModuleThere(L"kernel32.dll") + offset;
    // Counts the terminating null, which LoadLibraryW needs: a path of 10 characters takes 22
    // bytes.
    const SIZE_T bytes = (path.size() + 1) * sizeof(wchar_t);
    // LoadLibraryW runs in the program and can't read the driver's memory, so the path is copied
    // into memory allocated there. It is freed after the call, whether that succeeds or throws.
    void* name =
        VirtualAllocEx(process_.hProcess, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!name) {
        Unable("VirtualAllocEx failed");
    }
    DWORD loaded = 0;
    try {
        if (!WriteProcessMemory(process_.hProcess, name, path.c_str(), bytes, nullptr)) {
            Unable("cannot pass the probe's name to the program");
        }
        loaded = RunIn(loadLibrary, name);
    } catch (...) {
        VirtualFreeEx(process_.hProcess, name, 0, MEM_RELEASE);
        throw;
    }
    VirtualFreeEx(process_.hProcess, name, 0, MEM_RELEASE);
    if (!loaded) {
        throw Failure{"the probe did not load into the program"};
    }
    probeLoaded_ = true;
}

// GetModuleHandleW knows only the driver's own modules, so the program's are listed from a
// snapshot. Names are compared without regard to case.
DWORD_PTR Program::ModuleThere(const wchar_t* module) const {
    Handle modules(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process_.dwProcessId));
    if (!modules.valid()) {
        Unable("cannot list the program's modules");
    }
    MODULEENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(modules.get(), &entry); more;
         more = Module32NextW(modules.get(), &entry)) {
        if (_wcsicmp(entry.szModule, module) == 0) {
            return reinterpret_cast<DWORD_PTR>(entry.modBaseAddr);
        }
    }
    throw Failure{Utf8(module) + " is not loaded in the program"};
}

// Caption, text and buttons are read from outside, while the icon comes from the probe inside the
// program. Probe loads it on first use, so reading a box may start a thread in the program.
Box ReadBox(Program& program, HWND window) {
    Box box;
    box.window = window;
    box.caption = TextOf(window);
    // The text is that of the box's static control with the id 0xFFFF.
    const HWND text = GetDlgItem(window, 0xFFFF);
    box.text = text ? TextOf(text) : std::wstring();
    box.buttons = ButtonsOf(window);
    auto found = program.Probe(window);
    box.icon = found.count(L"shown.icon") ? found[L"shown.icon"] : L"none";
    return box;
}

Box WaitBox(Program& program) {
    // The class #32770 is that of the system's dialogs, and no caption is asked for, so the first
    // visible dialog of the program is taken.
    return ReadBox(program, program.WaitWindow(L"#32770", nullptr, "a message box"));
}

// Gives the box on one line for messages; two buttons appear as buttons ["OK", "Cancel"].
std::string Describe(const Box& box) {
    std::string buttons;
    for (const Button& button : box.buttons) {
        buttons += (buttons.empty() ? "" : ", ") + Quoted(button.text);
    }
    return "caption " + Quoted(box.caption) + ", icon " + Utf8(box.icon) + ", text " +
           Quoted(box.text) + ", buttons [" + buttons + "]";
}

// Returns a copy of the resource, or nothing when it is not there. The loaded data is part of the
// module itself, so there is nothing to free.
Bytes ResourceBytes(HMODULE module, LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceW(module, name, type);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const auto* data = loaded ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
    if (!data) {
        return {};
    }
    return Bytes(data, data + SizeofResource(module, found));
}

} // namespace harness
