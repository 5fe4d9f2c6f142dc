// Forms, the application window and the event loop over Win32.
#include "Parts.h"

#include "include/WinApi.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace vcl::platform {
namespace {

constexpr wchar_t ApplicationClass[] = L"TApplication";
constexpr wchar_t FormClass[] = L"TForm";

// A non-sizable dialog frame: title bar with the window menu and the close button only.
constexpr DWORD FormStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
// No icon in the title bar comes with this frame.
constexpr DWORD FormExStyle = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;
constexpr DWORD ApplicationStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS;

// Whether the window-menu command of a WM_SYSCOMMAND asks for what the program's frames do not
// offer: a size of their own, minimise, maximise, restore, and a move where Movable is false.
bool FrameRefuses(WPARAM Command, bool Movable) {
    switch (Command & 0xFFF0) {
    case SC_MOVE:
        return !Movable;
    case SC_SIZE:
    case SC_MINIMIZE:
    case SC_MAXIMIZE:
    case SC_RESTORE:
        return true;
    default:
        return false;
    }
}

// Control identifiers of the buttons: clear of IDOK, IDCANCEL and the other dialog results, so
// that nothing takes a button for a default or cancel button.
constexpr int FirstButtonId = 0x100;

// Posted to the application window to pass an activation on to the program's windows.
constexpr UINT WM_PASSACTIVATION = WM_APP;

HINSTANCE Instance() {
    return GetModuleHandleW(nullptr);
}

struct FontDeleter {
    void operator()(HFONT Font) const { DeleteObject(Font); }
};
using FontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

class ScreenDc {
public:
    ScreenDc() : dc_(GetDC(nullptr)) {}
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    ~ScreenDc() {
        if (dc_) {
            ReleaseDC(nullptr, dc_);
        }
    }
    HDC get() const { return dc_; }

private:
    HDC dc_;
};

// GetDpiForMonitor, from shcore.dll where the system has per-monitor densities (8.1 and later,
// which also know the search flag); null elsewhere.
using GetDpiForMonitorCall = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
GetDpiForMonitorCall GetDpiForMonitorIfAny() {
    static const GetDpiForMonitorCall call = [] {
        HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return shcore ? reinterpret_cast<GetDpiForMonitorCall>(reinterpret_cast<void (*)()>(
                            GetProcAddress(shcore, "GetDpiForMonitor")))
                      : nullptr;
    }();
    return call;
}
constexpr int MDT_EFFECTIVE_DPI_VALUE = 0;

// The window size that gives a client area of Width x Height in a form's frame. A per-monitor
// (v1) window's frame keeps the system's metrics on every monitor, as AdjustWindowRectEx uses.
SIZE FormWindowSize(int Width, int Height) {
    RECT r = {0, 0, Width, Height};
    AdjustWindowRectEx(&r, FormStyle, FALSE, FormExStyle);
    return {r.right - r.left, r.bottom - r.top};
}

// Keeps only the commands in Keep, with one separator before the last of them where there
// are two. The system's default window menu has more (Wine's lists the sizing commands whatever
// the frame, and adds its About item).
void TrimWindowMenu(HWND Window, std::initializer_list<UINT> Keep) {
    HMENU menu = GetSystemMenu(Window, FALSE);
    if (!menu) {
        return;
    }
    for (int i = GetMenuItemCount(menu) - 1; i >= 0; --i) {
        const UINT id = GetMenuItemID(menu, i);
        bool kept = false;
        for (UINT k : Keep) {
            kept = kept || id == k;
        }
        if (!kept) {
            DeleteMenu(menu, static_cast<UINT>(i), MF_BYPOSITION);
        }
    }
    if (GetMenuItemCount(menu) == 2) {
        InsertMenuW(menu, 1, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    }
}

// A form's window: a dialog frame with its push buttons. The buttons do the dialog's keyboard
// handling themselves, so it holds whichever message loop dispatches their keys.
class Win32Form final : public NativeForm {
public:
    Win32Form(const NativeFormDesign& Design, NativeFormEvents& Events)
        : design_(Design), events_(Events), density_(Design.Density) {}
    Win32Form(const Win32Form&) = delete;
    Win32Form& operator=(const Win32Form&) = delete;

    ~Win32Form() override {
        if (!window_) {
            return;
        }
        for (HWND button : buttons_) {
            SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(buttonClassProc_));
        }
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }

    // Creates the window, hidden, owned by Owner; false when the system refused a part of it.
    bool Create(HWND Owner);

    THandle Handle() override { return window_; }
    void Show() override { ShowWindow(window_, SW_SHOWNORMAL); }

    static bool RegisterFormClass();

private:
    static LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM W, LPARAM L) noexcept;
    static LRESULT CALLBACK ButtonProc(HWND Button, UINT Message, WPARAM W, LPARAM L) noexcept;
    LRESULT FormMessage(UINT Message, WPARAM W, LPARAM L);
    LRESULT ButtonMessage(HWND Button, UINT Message, WPARAM W, LPARAM L);

    // An extent of the design at the density the window has now.
    int Scaled(int Value) const { return ScaleByDensity(Value, density_, design_.Density); }
    FontHandle MakeFont() const;
    void FitClient();
    void Rescale(int Density, const RECT* Suggested);
    std::ptrdiff_t IndexOf(HWND Button) const;
    void RestoreFocus();
    void MoveFocus(HWND From, int Step);
    void MarkDefault(HWND Focused);
    void Press(HWND Button);

    const NativeFormDesign design_;
    NativeFormEvents& events_;
    int density_;
    FontHandle font_;
    HWND window_ = nullptr;
    std::vector<HWND> buttons_; // in tab order
    WNDPROC buttonClassProc_ = nullptr;
    HWND lastFocus_ = nullptr; // the button to give the focus back to on activation
};

bool Win32Form::RegisterFormClass() {
    static const bool registered = [] {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = Instance();
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
        wc.lpszClassName = FormClass;
        return RegisterClassW(&wc) != 0;
    }();
    return registered;
}

FontHandle Win32Form::MakeFont() const {
    LOGFONTW font = {};
    font.lfHeight = Scaled(design_.FontHeight);
    font.lfWeight = design_.FontBold ? FW_BOLD : FW_NORMAL;
    font.lfItalic = design_.FontItalic;
    font.lfUnderline = design_.FontUnderline;
    font.lfStrikeOut = design_.FontStrikeOut;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfOutPrecision = OUT_DEFAULT_PRECIS;
    font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    font.lfQuality = DEFAULT_QUALITY;
    font.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    const std::size_t length = std::min<std::size_t>(design_.FontName.size(), LF_FACESIZE - 1);
    std::copy_n(design_.FontName.w_str(), length, font.lfFaceName);
    return FontHandle(CreateFontIndirectW(&font));
}

bool Win32Form::Create(HWND Owner) {
    if (!RegisterFormClass()) {
        return false;
    }
    font_ = MakeFont();
    if (!font_) {
        return false;
    }
    const SIZE size = FormWindowSize(design_.ClientWidth, design_.ClientHeight);
    // A pop-up window asking for the default position is put at 0, 0.
    const int x = design_.DefaultPosition ? CW_USEDEFAULT : design_.Left;
    const int y = design_.DefaultPosition ? 0 : design_.Top;
    window_ = CreateWindowExW(FormExStyle, FormClass, design_.Caption.w_str(), FormStyle, x, y,
                              size.cx, size.cy, Owner, nullptr, Instance(), this);
    if (!window_) {
        return false;
    }
    TrimWindowMenu(window_, {SC_MOVE, SC_CLOSE});

    for (std::size_t i = 0; i < design_.Buttons.size(); ++i) {
        const NativeButtonDesign& b = design_.Buttons[i];
        const DWORD style =
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | (i == 0 ? WS_GROUP : 0);
        HWND button = CreateWindowExW(
            0, L"Button", b.Caption.w_str(), style, b.Left, b.Top, b.Width, b.Height, window_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(FirstButtonId + i)), Instance(), nullptr);
        if (!button) {
            return false;
        }
        buttons_.push_back(button);
        buttonClassProc_ = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ButtonProc)));
        SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
    }
    FitClient();
    return true;
}

// Makes the client area exactly the design's, whatever the frame's metrics turned out to be.
void Win32Form::FitClient() {
    const int width = Scaled(design_.ClientWidth);
    const int height = Scaled(design_.ClientHeight);
    RECT client;
    RECT outer;
    if (!GetClientRect(window_, &client) || !GetWindowRect(window_, &outer)) {
        return;
    }
    if (client.right != width || client.bottom != height) {
        SetWindowPos(window_, nullptr, 0, 0, outer.right - outer.left + width - client.right,
                     outer.bottom - outer.top + height - client.bottom,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

// Follows a move to a monitor of another density: the font, the buttons and the client area
// scaled from the design (so a move back restores every extent exactly), at the position the
// system suggests.
void Win32Form::Rescale(int Density, const RECT* Suggested) {
    if (Density <= 0 || Density == density_) {
        return;
    }
    const int before = density_;
    density_ = Density;
    FontHandle font = MakeFont();
    if (!font) {
        density_ = before;
        return;
    }
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        const NativeButtonDesign& b = design_.Buttons[i];
        SetWindowPos(buttons_[i], nullptr, Scaled(b.Left), Scaled(b.Top), Scaled(b.Width),
                     Scaled(b.Height), SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageW(buttons_[i], WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
    }
    font_ = std::move(font); // the old one only now that no button uses it
    const SIZE size = FormWindowSize(Scaled(design_.ClientWidth), Scaled(design_.ClientHeight));
    SetWindowPos(window_, nullptr, Suggested ? Suggested->left : 0, Suggested ? Suggested->top : 0,
                 size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE | (Suggested ? 0u : static_cast<UINT>(SWP_NOMOVE)));
    FitClient();
    InvalidateRect(window_, nullptr, TRUE);
}

std::ptrdiff_t Win32Form::IndexOf(HWND Button) const {
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        if (buttons_[i] == Button) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

void Win32Form::RestoreFocus() {
    HWND target = lastFocus_ ? lastFocus_ : (buttons_.empty() ? nullptr : buttons_.front());
    if (target) {
        SetFocus(target);
    }
}

// Tab order, wrapping at both ends.
void Win32Form::MoveFocus(HWND From, int Step) {
    const std::ptrdiff_t from = IndexOf(From);
    const auto count = static_cast<std::ptrdiff_t>(buttons_.size());
    if (from < 0 || count == 0) {
        return;
    }
    SetFocus(buttons_[static_cast<std::size_t>(((from + Step) % count + count) % count)]);
    // Navigating by keyboard shows where the focus is.
    SendMessageW(window_, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
}

// The focused button is drawn as the default button, and only it.
void Win32Form::MarkDefault(HWND Focused) {
    for (HWND button : buttons_) {
        const LONG wanted = button == Focused ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        if ((GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK) != wanted) {
            SendMessageW(button, BM_SETSTYLE, static_cast<WPARAM>(wanted), TRUE);
        }
    }
}

void Win32Form::Press(HWND Button) {
    SendMessageW(window_, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(Button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(Button));
}

LRESULT CALLBACK Win32Form::WindowProc(HWND Window, UINT Message, WPARAM W, LPARAM L) noexcept {
    try {
        if (Message == WM_NCCREATE) {
            auto* form =
                static_cast<Win32Form*>(reinterpret_cast<CREATESTRUCTW*>(L)->lpCreateParams);
            form->window_ = Window;
            SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
        }
        if (auto* form = reinterpret_cast<Win32Form*>(GetWindowLongPtrW(Window, GWLP_USERDATA))) {
            return form->FormMessage(Message, W, L);
        }
    } catch (...) {
        HandleFailure();
    }
    return DefWindowProcW(Window, Message, W, L);
}

LRESULT Win32Form::FormMessage(UINT Message, WPARAM W, LPARAM L) {
    switch (Message) {
    case WM_COMMAND:
        if (HIWORD(W) == BN_CLICKED) {
            const std::ptrdiff_t index = IndexOf(reinterpret_cast<HWND>(L));
            // The system's refusal: a form disabled under a box takes no click, also none that
            // automation posts to a button (BM_CLICK) past the disabled window. What gets past
            // it meets the framework's guard (TForm::ButtonClicked).
            if (index >= 0 && !IsWindowEnabled(window_)) {
                return 0;
            }
            if (index >= 0) {
                events_.ButtonClicked(static_cast<std::size_t>(index));
                return 0;
            }
        }
        break;
    case WM_ACTIVATE:
        if (LOWORD(W) != WA_INACTIVE) {
            RestoreFocus();
            return 0;
        }
        break;
    case WM_SETFOCUS:
        RestoreFocus();
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(font_.get());
    case WM_SYSCOMMAND:
        // What the frame does not offer, whoever asks for it.
        if (FrameRefuses(W, true)) {
            return 0;
        }
        break;
    case WM_CLOSE:
        ShowWindow(window_, SW_HIDE);
        events_.Closed();
        return 0;
    case WM_DPICHANGED:
        Rescale(LOWORD(W), reinterpret_cast<const RECT*>(L));
        return 0;
    case WM_NCDESTROY: {
        HWND window = window_;
        window_ = nullptr;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return DefWindowProcW(window, Message, W, L);
    }
    }
    return DefWindowProcW(window_, Message, W, L);
}

LRESULT CALLBACK Win32Form::ButtonProc(HWND Button, UINT Message, WPARAM W, LPARAM L) noexcept {
    // Subclassed only while its form lives.
    auto* form = reinterpret_cast<Win32Form*>(GetWindowLongPtrW(GetParent(Button), GWLP_USERDATA));
    if (!form) {
        return DefWindowProcW(Button, Message, W, L);
    }
    try {
        return form->ButtonMessage(Button, Message, W, L);
    } catch (...) {
        HandleFailure();
    }
    return CallWindowProcW(form->buttonClassProc_, Button, Message, W, L);
}

LRESULT Win32Form::ButtonMessage(HWND Button, UINT Message, WPARAM W, LPARAM L) {
    switch (Message) {
    case WM_KEYDOWN:
        switch (W) {
        case VK_TAB:
            MoveFocus(Button, GetKeyState(VK_SHIFT) < 0 ? -1 : 1);
            return 0;
        case VK_RIGHT:
        case VK_DOWN:
            MoveFocus(Button, 1);
            return 0;
        case VK_LEFT:
        case VK_UP:
            MoveFocus(Button, -1);
            return 0;
        case VK_RETURN:
            Press(Button);
            return 0;
        case VK_ESCAPE:
            return 0;
        }
        break;
    case WM_SETFOCUS:
        lastFocus_ = Button;
        MarkDefault(Button);
        break;
    }
    // Space presses the button the system's way.
    return CallWindowProcW(buttonClassProc_, Button, Message, W, L);
}

// The uppermost of the program's windows that Owner owns, directly or not, and that takes input:
// the dialog, or the message box that keeps it disabled.
HWND TopEnabledPopup(HWND Owner) {
    const DWORD thread = GetWindowThreadProcessId(Owner, nullptr);
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
        if (w == Owner || GetWindowThreadProcessId(w, nullptr) != thread || !IsWindowVisible(w) ||
            !IsWindowEnabled(w)) {
            continue;
        }
        for (HWND o = GetWindow(w, GW_OWNER); o; o = GetWindow(o, GW_OWNER)) {
            if (o == Owner) {
                return w;
            }
        }
    }
    return nullptr;
}

BOOL CALLBACK CloseOwnedForm(HWND Window, LPARAM Owner) noexcept {
    wchar_t name[16] = {};
    if (GetWindow(Window, GW_OWNER) == reinterpret_cast<HWND>(Owner) &&
        GetClassNameW(Window, name, 16) > 0 && lstrcmpW(name, FormClass) == 0 &&
        IsWindowVisible(Window) && IsWindowEnabled(Window)) {
        PostMessageW(Window, WM_CLOSE, 0, 0);
    }
    return TRUE;
}

// The hidden application window: it keeps the taskbar button with the title and the icon, and
// hands what the taskbar does to it on to the program's windows.
LRESULT ApplicationMessage(HWND Window, UINT Message, WPARAM W, LPARAM L) {
    switch (Message) {
    case WM_ACTIVATE:
        if (LOWORD(W) != WA_INACTIVE) {
            PostMessageW(Window, WM_PASSACTIVATION, 0, 0);
        }
        return 0;
    case WM_PASSACTIVATION:
        if (GetActiveWindow() == Window) {
            if (HWND popup = TopEnabledPopup(Window)) {
                SetActiveWindow(popup);
            }
        }
        return 0;
    case WM_SYSCOMMAND:
        // The window has no extent of its own to move, size or restore.
        if (FrameRefuses(W, false)) {
            return 0;
        }
        break;
    case WM_CLOSE:
        // Closing the program's button closes its forms; the main form's close ends the loop.
        EnumThreadWindows(GetCurrentThreadId(), CloseOwnedForm, reinterpret_cast<LPARAM>(Window));
        return 0;
    }
    return DefWindowProcW(Window, Message, W, L);
}

LRESULT CALLBACK ApplicationProc(HWND Window, UINT Message, WPARAM W, LPARAM L) noexcept {
    try {
        return ApplicationMessage(Window, Message, W, L);
    } catch (...) {
        HandleFailure();
    }
    return DefWindowProcW(Window, Message, W, L);
}

class Win32Windows final : public SystemWindows {
public:
    THandle CreateApplicationWindow(const String& Title) override {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = ApplicationProc;
        wc.hInstance = Instance();
        wc.hIcon = LoadIconW(Instance(), L"MAINICON");
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
        wc.lpszClassName = ApplicationClass;
        if (!RegisterClassW(&wc)) {
            return nullptr;
        }
        // Shown with no extent: on the taskbar, nowhere on the screen. Shown first, it also
        // takes the start-up's show command in place of the dialog.
        window_ = CreateWindowExW(0, ApplicationClass, Title.w_str(), ApplicationStyle, 0, 0, 0, 0,
                                  nullptr, nullptr, Instance(), nullptr);
        if (window_) {
            TrimWindowMenu(window_, {SC_CLOSE});
            ShowWindow(window_, SW_SHOWNOACTIVATE);
        }
        return window_;
    }

    std::string_view LayoutResource(const String& Name) override {
        HRSRC found = FindResourceW(Instance(), Name.w_str(), MAKEINTRESOURCEW(10)); // RT_RCDATA
        if (!found) {
            return {};
        }
        HGLOBAL loaded = LoadResource(Instance(), found);
        const void* data = loaded ? LockResource(loaded) : nullptr;
        if (!data) {
            return {};
        }
        // Resources stay mapped with the module, for the life of the process.
        return {static_cast<const char*>(data), SizeofResource(Instance(), found)};
    }

    int DensityAt(int X, int Y) override {
        if (const GetDpiForMonitorCall call = GetDpiForMonitorIfAny()) {
            UINT dpiX = 0;
            UINT dpiY = 0;
            HMONITOR monitor = MonitorFromPoint(POINT{X, Y}, MONITOR_DEFAULTTONEAREST);
            if (monitor && SUCCEEDED(call(monitor, MDT_EFFECTIVE_DPI_VALUE, &dpiX, &dpiY)) &&
                dpiX > 0) {
                return static_cast<int>(dpiX);
            }
        }
        ScreenDc screen;
        const int density = screen.get() ? GetDeviceCaps(screen.get(), LOGPIXELSX) : 0;
        return density > 0 ? density : 96;
    }

    std::unique_ptr<NativeForm> CreateForm(const NativeFormDesign& Design,
                                           NativeFormEvents& Events) override {
        try {
            auto form = std::make_unique<Win32Form>(Design, Events);
            if (!form->Create(window_)) {
                return nullptr;
            }
            return form;
        } catch (...) {
            return nullptr;
        }
    }

    void RunLoop() override {
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    void QuitLoop() override { PostQuitMessage(0); }

private:
    HWND window_ = nullptr;
};

} // namespace

std::unique_ptr<SystemWindows> NewWin32Windows() {
    return std::make_unique<Win32Windows>();
}

} // namespace vcl::platform
