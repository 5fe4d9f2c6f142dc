// Drives the real ClipExport.exe under Wine for the dialog tests, one case a run:
//
//   dialogdriver.exe look EXE DENSITY        the dialog, its buttons, the taskbar window
//   dialogdriver.exe keys EXE                focus, Tab, arrows, Enter, Space, Escape, Alt+F4
//   dialogdriver.exe exports EXE             each button, clicked, saves its format exactly
//   dialogdriver.exe absent EXE              each button with its format absent
//   dialogdriver.exe failures EXE            the failure display, and no click while it shows
//   dialogdriver.exe density EXE DENSITY NEW a change of density and back
//   dialogdriver.exe layout-error EXE LAYOUT|- TEXT
//                                            a copy of EXE whose layout is LAYOUT's bytes (or
//                                            none) fails at start-up with the error box TEXT
//
// The program runs in the driver's current folder. Clicks and keys are real input (SendInput),
// so they queue behind one another as a user's would. What the driver can't see from outside
// under Wine it asks the probe (probe.dll), loaded into the program. Every wait is bounded. Exit
// code 0 when every check held, 1 when one failed, 2 when the case could not be run.
#include "checks.h"
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace harness;

constexpr wchar_t Caption[] = L"Save the clipboard to a file";
constexpr wchar_t Title[] = L"Clipexport"; // for ClipExport.exe

// Bytes that show any conversion: a readable head, then every byte value, then a pattern up to
// Size bytes.
Bytes Fixture(const char* head, std::size_t size) {
    Bytes bytes(head, head + std::strlen(head));
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<unsigned char>(b));
    }
    while (bytes.size() < size) {
        bytes.push_back(PatternByte(bytes.size()));
    }
    bytes.resize(size);
    return bytes;
}

// Waits until the dialog is shown and active with the focus on one of its buttons.
HWND ShownDialog(Program& program) {
    HWND dialog = nullptr;
    Require(WaitFor([&] {
                const auto forms = program.Windows(L"TForm");
                dialog = forms.size() == 1 ? forms[0] : nullptr;
                return (dialog && GetParent(program.Focus()) == dialog) || program.Ended();
            }),
            "the dialog did not show with a focused button");
    if (!dialog) {
        throw Failure{"the program ended (exit code " + std::to_string(program.ExitCode()) +
                      ") without showing the dialog"};
    }
    return dialog;
}

// The children of the dialog, in their order (the tab order).
std::vector<HWND> Children(HWND dialog) {
    std::vector<HWND> children;
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        children.push_back(c);
    }
    return children;
}

bool ChangeDensity(Program& program, int density) {
    return program.RunProbe(probe::ChangeDensity, static_cast<DWORD>(density)) != 0;
}

// Waits for the next box and checks it: modal to Owner (when given), which stays disabled
// while the box shows.
Box ExpectBox(Checks& checks, Program& program, HWND owner, const std::wstring& caption,
              const std::wstring& icon, const std::wstring& text) {
    Box box = WaitBox(program);
    Say("  box: " + Describe(box));
    CheckBox(checks, box, caption, icon, text);
    if (owner) {
        checks.True("the box is owned by the dialog", GetWindow(box.window, GW_OWNER) == owner);
        checks.True("the dialog is disabled while the box shows", !IsWindowEnabled(owner));
    }
    checks.Checkpoint();
    return box;
}

// Enter, as a user would press it on the box's only button; waits until the box is gone.
void Dismiss(const Box& box, HWND dialog) {
    Tap(VK_RETURN);
    Require(WaitFor([&] { return !IsWindow(box.window); }), "the box stayed after Enter");
    if (dialog) {
        Require(WaitFor([&] { return IsWindowEnabled(dialog) != FALSE; }),
                "the dialog stayed disabled after the box");
    }
}

void Activate(HWND window) {
    SetForegroundWindow(window);
    Require(WaitFor([&] { return GetForegroundWindow() == window; }),
            "the window did not become the foreground window");
}

// What a click on the taskbar button does: the application window becomes the foreground
// window. Returns once the program has dealt with the activation itself (it comes as a sent
// message, so a later one comes back after it); what the program then passes on may follow.
void ActivateApplicationWindow(HWND app) {
    SetForegroundWindow(app);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(app, WM_NULL, 0, 0, SMTO_NORMAL, WaitMs(), &ignored);
}

// The dialog as the tables lay it out, at the densities the tests run at.
struct Layout {
    int density;
    int clientWidth, clientHeight;
    int fontHeight;
    RECT buttons[3]; // left, top, width, height
};
const Layout layouts[] = {
    {96, 444, 226, -11, {{23, 16, 396, 25}, {23, 47, 396, 25}, {23, 78, 396, 25}}},
    {144, 666, 339, -17, {{35, 24, 594, 38}, {35, 71, 594, 38}, {35, 117, 594, 38}}},
};

const Layout& LayoutAt(int density) {
    for (const Layout& l : layouts) {
        if (l.density == density) {
            return l;
        }
    }
    throw Unusable{"no layout known for " + std::to_string(density) + " dots per inch"};
}

struct Target {
    const wchar_t* caption;
    const wchar_t* format;
    const wchar_t* file;
};
const Target targets[] = {
    {L"Paste RTF to File (Clipboard.rtf)", L"Rich Text Format", L"Clipboard.rtf"},
    {L"Paste HTML to File (Clipboard.html)", L"HTML Format", L"Clipboard.html"},
    {L"Paste QZF to File (Clipboard.qzf)", L"Quzelle Format", L"Clipboard.qzf"},
};

std::vector<HWND> Buttons(HWND dialog) {
    std::vector<HWND> buttons = Children(dialog);
    if (buttons.size() != 3) {
        throw Failure{"the dialog has " + std::to_string(buttons.size()) + " children, not 3"};
    }
    return buttons;
}

// The geometry of the dialog and its buttons at Layout.
void CheckGeometry(Checks& checks, Program& program, HWND dialog, const Layout& layout) {
    RECT client = {};
    GetClientRect(dialog, &client);
    checks.Same("client width", static_cast<int>(client.right), layout.clientWidth);
    checks.Same("client height", static_cast<int>(client.bottom), layout.clientHeight);
    const std::vector<HWND> buttons = Buttons(dialog);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        RECT r = {};
        GetWindowRect(buttons[i], &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        const std::string name = "Button" + std::to_string(i + 1);
        const RECT& want = layout.buttons[i];
        checks.Same(name + " left, top, width, height",
                    std::to_string(r.left) + "," + std::to_string(r.top) + " " +
                        std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top),
                    std::to_string(want.left) + "," + std::to_string(want.top) + " " +
                        std::to_string(want.right) + "x" + std::to_string(want.bottom));
    }
    const std::wstring font = std::to_wstring(layout.fontHeight) + L",400,0,0,0,1,MS Sans Serif";
    checks.Same("dialog font (height, weight, italic, underline, strike-out, charset, face)",
                program.Probe(dialog)[L"font"], font);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        checks.Same("Button" + std::to_string(i + 1) + " font", program.Probe(buttons[i])[L"font"],
                    font);
    }
}

// Which of the buttons is drawn as the default one; checks it is the focused one alone.
void CheckFocus(Checks& checks, Program& program, const std::vector<HWND>& buttons,
                std::size_t want, const std::string& after) {
    // The focus moves first, the style follows as the button hears of it: wait for both.
    const auto defaults = [&] {
        std::string names;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if ((GetWindowLongW(buttons[i], GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
                names += " Button" + std::to_string(i + 1);
            }
        }
        return names;
    };
    const std::string name = " Button" + std::to_string(want + 1);
    WaitFor([&] { return program.Focus() == buttons[want] && defaults() == name; });
    std::string shown = " no button";
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (program.Focus() == buttons[i]) {
            shown = " Button" + std::to_string(i + 1);
        }
    }
    checks.Same(after + ": focus on", shown, name);
    checks.Same(after + ": drawn as default", defaults(), name);
}

// A click on the button of target I, and the box it brings, under "Error" with Icon and
// Text; dismissed with Enter.
void Export(Checks& checks, Program& program, const std::vector<HWND>& buttons, std::size_t i,
            const std::wstring& icon, const std::wstring& text) {
    Say(std::string("click ") + Utf8(targets[i].caption));
    ClickAt(CentreOf(buttons[i]));
    const HWND dialog = GetParent(buttons[i]);
    Dismiss(ExpectBox(checks, program, dialog, L"Error", icon, text), dialog);
}

// A point of the dialog's frame where a click hits the close button.
POINT CloseButtonOf(HWND dialog) {
    RECT r = {};
    GetWindowRect(dialog, &r);
    for (int y = r.top; y < r.top + 60; ++y) {
        for (int x = r.right - 1; x > r.right - 80; --x) {
            DWORD_PTR hit = 0;
            if (SendMessageTimeoutW(dialog, WM_NCHITTEST, 0, MAKELPARAM(x, y), SMTO_NORMAL, 5000,
                                    &hit) &&
                hit == HTCLOSE) {
                return {x - 3, y + 3};
            }
        }
    }
    throw Failure{"the dialog's frame has no close button"};
}

// --- the cases ---

void Look(const std::wstring& exe, int density) {
    Checks checks;
    const Layout& layout = LayoutAt(density);
    Program program(exe);
    const HWND dialog = ShownDialog(program);
    const std::vector<HWND> buttons = Buttons(dialog);

    Say("dialog");
    checks.Same("caption", TextOf(dialog), std::wstring(Caption));
    RECT frame = {};
    GetWindowRect(dialog, &frame);
    checks.Same("position", std::to_string(frame.left) + "," + std::to_string(frame.top),
                std::string("0,0"));
    const LONG style = GetWindowLongW(dialog, GWL_STYLE);
    const LONG exStyle = GetWindowLongW(dialog, GWL_EXSTYLE);
    checks.True("a pop-up with title bar and window menu",
                (style & (WS_POPUP | WS_CAPTION | WS_SYSMENU)) ==
                    (WS_POPUP | WS_CAPTION | WS_SYSMENU),
                Hex(static_cast<unsigned long>(style)));
    checks.True("no sizing frame, no minimise or maximise button",
                (style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CHILD)) == 0,
                Hex(static_cast<unsigned long>(style)));
    checks.True("a dialog frame", (exStyle & WS_EX_DLGMODALFRAME) != 0,
                Hex(static_cast<unsigned long>(exStyle)));
    checks.True("no menu bar", GetMenu(dialog) == nullptr);
    CheckGeometry(checks, program, dialog, layout);

    auto seen = program.Probe(dialog);
    checks.Same("window menu (Move, separator, Close)", seen[L"menu"],
                std::wstring(L"F010,sep,F060"));
    checks.Same("class background", seen[L"class.brush"], std::wstring(L"system:15"));
    checks.Same("empty client area shows the button face", seen[L"pixel"], seen[L"btnface"]);
    for (const wchar_t* icon : {L"icon.big", L"icon.small", L"class.icon", L"class.iconsm"}) {
        checks.Same("no title-bar icon (" + Utf8(icon) + ")", seen[icon], std::wstring(L"none"));
    }
    checks.Same("aware of each monitor's density", seen[L"awareness"],
                std::wstring(L"per-monitor"));
    checks.Same("the window's density", seen[L"dpi"], std::to_wstring(density));

    Say("buttons");
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const std::string name = "Button" + std::to_string(i + 1);
        const HWND b = buttons[i];
        checks.Same(name + " class", ClassOf(b), std::wstring(L"Button"));
        checks.Same(name + " caption", TextOf(b), std::wstring(targets[i].caption));
        const LONG bs = GetWindowLongW(b, GWL_STYLE);
        checks.True(name + " is a visible, enabled tab stop",
                    (bs & (WS_VISIBLE | WS_TABSTOP | WS_DISABLED)) == (WS_VISIBLE | WS_TABSTOP),
                    Hex(static_cast<unsigned long>(bs)));
        const int id = GetDlgCtrlID(b);
        checks.True(name + " is neither the OK nor the Cancel button", id != IDOK && id != IDCANCEL,
                    "id " + std::to_string(id));
        const std::wstring module = program.Probe(b)[L"class.module"];
        checks.True(name + " is a themed button of the common controls 6",
                    module.find(L"_microsoft.windows.common-controls_6595b64144ccf1df_6.") !=
                            std::wstring::npos &&
                        module.size() > 13 &&
                        module.substr(module.size() - 13) == L"\\comctl32.dll",
                    Utf8(module));
    }
    CheckFocus(checks, program, buttons, 0, "at start");

    Say("taskbar");
    std::vector<HWND> onTaskbar;
    for (HWND w : program.Windows()) {
        if (!GetWindow(w, GW_OWNER) && !(GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW)) {
            onTaskbar.push_back(w);
        }
    }
    checks.Same("windows with a taskbar button", static_cast<int>(onTaskbar.size()), 1);
    if (onTaskbar.size() == 1) {
        const HWND app = onTaskbar[0];
        checks.True("it is the dialog's owner, not the dialog",
                    app != dialog && GetWindow(dialog, GW_OWNER) == app);
        checks.True("the dialog does not ask for a button of its own",
                    (exStyle & WS_EX_APPWINDOW) == 0);
        checks.Same("its title", TextOf(app), std::wstring(Title));
        auto app_seen = program.Probe(app);
        checks.Same("its icon, at the system's large icon size", app_seen[L"class.icon"],
                    L"MAINICON " + app_seen[L"large.icon.size"]);
        checks.Same("its window menu (Close)", app_seen[L"menu"], std::wstring(L"F060"));
        RECT r = {};
        GetWindowRect(app, &r);
        checks.True("it takes no room on the screen", r.right == r.left && r.bottom == r.top,
                    std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
    }
    checks.Checkpoint();

    Say("close button");
    ClickAt(CloseButtonOf(dialog));
    checks.Same("exit code", static_cast<unsigned long>(program.WaitExit()), 0ul);
    checks.Checkpoint();
}

void Keys(const std::wstring& exe) {
    Checks checks;
    Clipboard clipboard;
    clipboard.Clear();
    Program program(exe);
    const HWND dialog = ShownDialog(program);
    const std::vector<HWND> buttons = Buttons(dialog);
    Activate(dialog);
    CheckFocus(checks, program, buttons, 0, "at start");

    const struct {
        WORD key, modifier;
        const char* name;
        std::size_t focus;
    } steps[] = {
        {VK_TAB, 0, "Tab", 1},
        {VK_TAB, 0, "Tab", 2},
        {VK_TAB, 0, "Tab", 0},
        {VK_TAB, VK_SHIFT, "Shift+Tab", 2},
        {VK_TAB, VK_SHIFT, "Shift+Tab", 1},
        {VK_DOWN, 0, "Down", 2},
        {VK_DOWN, 0, "Down", 0},
        {VK_RIGHT, 0, "Right", 1},
        {VK_UP, 0, "Up", 0},
        {VK_UP, 0, "Up", 2},
        {VK_LEFT, 0, "Left", 1},
        {VK_ESCAPE, 0, "Escape", 1},
    };
    for (const auto& step : steps) {
        Tap(step.key, step.modifier);
        CheckFocus(checks, program, buttons, step.focus, step.name);
    }
    checks.True("the dialog is still there after Escape", IsWindowVisible(dialog) != FALSE);
    checks.Checkpoint();

    Say("Enter presses the focused button");
    Tap(VK_RETURN);
    Box box = ExpectBox(checks, program, dialog, L"Error", L"error",
                        L"Clipboard does not contain HTML Format");
    Dismiss(box, dialog);
    CheckFocus(checks, program, buttons, 1, "after the box");

    Say("Space presses the focused button");
    Tap(VK_TAB);
    CheckFocus(checks, program, buttons, 2, "Tab");
    Tap(VK_SPACE);
    box = ExpectBox(checks, program, dialog, L"Error", L"error",
                    L"Clipboard does not contain Quzelle Format");
    Dismiss(box, dialog);
    CheckFocus(checks, program, buttons, 2, "after the box");

    Say("Alt+F4 closes the dialog and ends the program");
    Tap(VK_F4, VK_MENU);
    checks.Same("exit code", static_cast<unsigned long>(program.WaitExit()), 0ul);
    checks.Checkpoint();
}

void Exports(const std::wstring& exe) {
    Checks checks;
    const std::wstring folder = CurrentFolder();
    // An earlier, longer export that the new one replaces whole.
    WriteFileBytes(folder + L"\\Clipboard.rtf", Fixture("an earlier export", 70000));
    const std::vector<std::pair<std::wstring, Bytes>> blocks = {
        {L"Rich Text Format", Fixture("{\\rtf1\\ansi exported}", 300)},
        {L"HTML Format", Fixture("Version:0.9\r\nStartHTML:0000000105\r\n", 65537)},
        {L"Quzelle Format", Fixture("QZF", 1 << 20)},
    };
    Clipboard clipboard;
    clipboard.Offer(blocks);
    Program program(exe);
    const HWND dialog = ShownDialog(program);
    const std::vector<HWND> buttons = Buttons(dialog);
    for (std::size_t i = 0; i < 3; ++i) {
        Export(checks, program, buttons, i, L"information",
               std::wstring(targets[i].file) + L" is saved!");
        CheckFocus(checks, program, buttons, i, "after the box");
        SameFile(checks, folder + L"\\" + targets[i].file, blocks[i].second);
        for (std::size_t j = i + 1; j < 3; ++j) {
            checks.True(Utf8(targets[j].file) + " is not written yet",
                        !Exists(folder + L"\\" + targets[j].file));
        }
        checks.Checkpoint();
    }
    Say("the three files side by side");
    for (std::size_t i = 0; i < 3; ++i) {
        SameFile(checks, folder + L"\\" + targets[i].file, blocks[i].second);
    }
    Say("activating the taskbar button's window activates the dialog");
    const HWND app = GetWindow(dialog, GW_OWNER);
    ActivateApplicationWindow(app);
    checks.True("the dialog is the foreground window",
                WaitFor([&] { return GetForegroundWindow() == dialog; }));
    CheckFocus(checks, program, buttons, 2, "activated");
    checks.Checkpoint();

    Say("closing the taskbar button's window closes the program");
    PostMessageW(app, WM_SYSCOMMAND, SC_CLOSE, 0);
    checks.Same("exit code", static_cast<unsigned long>(program.WaitExit()), 0ul);
    checks.Checkpoint();
}

void Absent(const std::wstring& exe) {
    Checks checks;
    const std::wstring folder = CurrentFolder();
    std::vector<Bytes> earlier;
    for (std::size_t i = 0; i < 3; ++i) {
        earlier.push_back(Fixture("earlier", 1000 + i));
        WriteFileBytes(folder + L"\\" + targets[i].file, earlier.back());
    }
    Clipboard clipboard;
    // Other formats than the three are there; none of the three.
    clipboard.Offer({{L"Rich Text Format Without Objects", Fixture("{\\rtf1}", 50)},
                     {L"text/html", Fixture("<p>", 50)}});
    Program program(exe);
    const HWND dialog = ShownDialog(program);
    const std::vector<HWND> buttons = Buttons(dialog);
    for (std::size_t i = 0; i < 3; ++i) {
        Export(checks, program, buttons, i, L"error",
               std::wstring(L"Clipboard does not contain ") + targets[i].format);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        SameFile(checks, folder + L"\\" + targets[i].file, earlier[i]);
    }
    checks.Checkpoint();

    Say("the window menu's Close ends the program");
    Activate(dialog);
    Tap(VK_SPACE, VK_MENU);
    Require(WaitFor([&] { return !program.Windows(L"#32768").empty(); }),
            "Alt+Space showed no window menu");
    Tap('C');
    checks.Same("exit code", static_cast<unsigned long>(program.WaitExit()), 0ul);
    checks.Checkpoint();
}

void Failures(const std::wstring& exe) {
    Checks checks;
    const std::wstring folder = CurrentFolder();
    const std::vector<std::pair<std::wstring, Bytes>> blocks = {
        {L"Rich Text Format", Fixture("{\\rtf1 held}", 400)},
        {L"HTML Format", Fixture("Version:0.9\r\n", 5000)},
        {L"Quzelle Format", Fixture("QZF", 3000)},
    };
    Clipboard clipboard;
    clipboard.Offer(blocks);
    Program program(exe);
    const HWND dialog = ShownDialog(program);
    const std::vector<HWND> buttons = Buttons(dialog);

    Say("the clipboard can't be opened");
    clipboard.Hold();
    ClickAt(CentreOf(buttons[0]));
    Box box = ExpectBox(checks, program, dialog, Title, L"error",
                        L"Cannot open clipboard: " + ErrorText(ERROR_ACCESS_DENIED) + L".");
    Dismiss(box, dialog);
    clipboard.Release();
    checks.True("no Clipboard.rtf", !Exists(folder + L"\\Clipboard.rtf"));

    Say("the file can't be created");
    const std::wstring html = folder + L"\\Clipboard.html";
    {
        Handle held(CreateFileW(html.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!held.valid()) {
            Unable("cannot hold Clipboard.html");
        }
        ClickAt(CentreOf(buttons[1]));
        box = ExpectBox(checks, program, dialog, Title, L"error",
                        L"Cannot create file \"" + html + L"\". " +
                            ErrorText(ERROR_SHARING_VIOLATION) + L".");

        Say("activating the taskbar button's window brings the box forward");
        ActivateApplicationWindow(GetWindow(dialog, GW_OWNER));
        checks.True("the box is the foreground window",
                    WaitFor([&] { return GetForegroundWindow() == box.window; }));
        checks.True("the box has the keyboard focus",
                    WaitFor([&] { return GetParent(program.Focus()) == box.window; }));
        checks.Checkpoint();

        Say("closing the taskbar button's window while the box shows closes nothing");
        // Posted, it is dealt with before the input that follows.
        PostMessageW(GetWindow(dialog, GW_OWNER), WM_SYSCOMMAND, SC_CLOSE, 0);

        Say("a click while the box shows starts nothing");
        // Queued behind the click, the Enter dismisses the box only after the click was dealt
        // with; had the click reached Button3, Clipboard.qzf would be saved next.
        ClickAt(CentreOf(buttons[2]));
        Dismiss(box, dialog);
    }

    Say("the dialog takes the next click");
    ClickAt(CentreOf(buttons[1]));
    box = ExpectBox(checks, program, dialog, L"Error", L"information", L"Clipboard.html is saved!");
    Dismiss(box, dialog);
    SameFile(checks, html, blocks[1].second);
    checks.True("no Clipboard.qzf", !Exists(folder + L"\\Clipboard.qzf"));
    checks.True("the program still runs", !program.Ended());
    checks.Checkpoint();
}

void Density(const std::wstring& exe, int density, int other) {
    Checks checks;
    Program program(exe);
    const HWND dialog = ShownDialog(program);
    CheckGeometry(checks, program, dialog, LayoutAt(density));
    checks.Checkpoint();
    for (int d : {other, density}) {
        Say("the monitor's density becomes " + std::to_string(d));
        if (!ChangeDensity(program, d)) {
            throw Failure{"the probe could not tell the dialog"};
        }
        CheckGeometry(checks, program, dialog, LayoutAt(d));
        RECT frame = {};
        GetWindowRect(dialog, &frame);
        checks.Same("position kept", std::to_string(frame.left) + "," + std::to_string(frame.top),
                    std::string("0,0"));
        checks.Checkpoint();
    }
    Say("a click after the changes");
    Clipboard clipboard;
    clipboard.Clear();
    ClickAt(CentreOf(Buttons(dialog)[2]));
    const Box box = ExpectBox(checks, program, dialog, L"Error", L"error",
                              L"Clipboard does not contain Quzelle Format");
    Dismiss(box, dialog);
    checks.Checkpoint();
}

BOOL CALLBACK FirstLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR out) noexcept {
    *reinterpret_cast<WORD*>(out) = language;
    return FALSE;
}

void LayoutError(const std::wstring& exe, const std::wstring& layout, const std::wstring& text) {
    Checks checks;
    const std::wstring copy = CurrentFolder() + L"\\ClipExport.exe";
    if (!CopyFileW(exe.c_str(), copy.c_str(), FALSE)) {
        Unable("cannot copy the program");
    }
    if (layout == L"-") {
        // Wine's UpdateResource keeps what it is asked to delete: rename the resource instead,
        // in the one place the file names it (a counted UTF-16 name in the resource directory).
        Bytes image = ReadFileBytes(copy);
        const char name[] = "\x06\0T\0F\0O\0R\0M\0"
                            "1\0";
        const Bytes pattern(name, name + sizeof name - 1);
        std::vector<std::size_t> found;
        for (auto at = image.begin();
             (at = std::search(at, image.end(), pattern.begin(), pattern.end())) != image.end();
             ++at) {
            found.push_back(static_cast<std::size_t>(at - image.begin()));
        }
        if (found.size() != 1) {
            throw Unusable{"the copy names TFORM1 " + std::to_string(found.size()) + " times"};
        }
        image[found[0] + pattern.size() - 2] = 'X';
        WriteFileBytes(copy, image);
    } else {
        WORD language = 0;
        HMODULE image = LoadLibraryExW(copy.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (!image) {
            Unable("cannot read the program's resources");
        }
        EnumResourceLanguagesW(image, MAKEINTRESOURCEW(10), L"TFORM1", FirstLanguage,
                               reinterpret_cast<LONG_PTR>(&language));
        FreeLibrary(image);
        const Bytes bytes = ReadFileBytes(layout);
        HANDLE update = BeginUpdateResourceW(copy.c_str(), FALSE);
        if (!update ||
            !UpdateResourceW(update, MAKEINTRESOURCEW(10), L"TFORM1", language,
                             const_cast<unsigned char*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())) ||
            !EndUpdateResourceW(update, FALSE)) {
            Unable("cannot replace the layout in the copy");
        }
    }
    // The copy carries what the case wants, or the case proves nothing.
    HMODULE image = LoadLibraryExW(copy.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!image) {
        Unable("cannot read the copy's resources");
    }
    const Bytes carried = ResourceBytes(image, MAKEINTRESOURCEW(10), L"TFORM1");
    FreeLibrary(image);
    if (carried != (layout == L"-" ? Bytes() : ReadFileBytes(layout))) {
        throw Unusable{"the copy does not carry the layout the case wants"};
    }
    Program program(copy);
    const Box box = ExpectBox(checks, program, nullptr, Title, L"error", text);
    checks.True("no dialog shows", program.Windows(L"TForm").empty());
    Dismiss(box, nullptr);
    checks.Same("exit code", static_cast<unsigned long>(program.WaitExit()), 0ul);
    checks.Checkpoint();
}

int Run(int argc, wchar_t** argv) {
    const std::wstring name = argc > 1 ? argv[1] : L"";
    const auto arg = [&](int i) { return std::wstring(argv[i]); };
    if (name == L"look" && argc == 4) {
        Look(arg(2), _wtoi(argv[3]));
    } else if (name == L"keys" && argc == 3) {
        Keys(arg(2));
    } else if (name == L"exports" && argc == 3) {
        Exports(arg(2));
    } else if (name == L"absent" && argc == 3) {
        Absent(arg(2));
    } else if (name == L"failures" && argc == 3) {
        Failures(arg(2));
    } else if (name == L"density" && argc == 5) {
        Density(arg(2), _wtoi(argv[3]), _wtoi(argv[4]));
    } else if (name == L"layout-error" && argc == 5) {
        LayoutError(arg(2), arg(3), arg(4));
    } else {
        Say("usage: dialogdriver.exe CASE ARG... (see its source)");
        return 2;
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    try {
        return Run(argc, argv);
    } catch (const Failure& e) {
        Say("FAILED: " + e.what);
        return 1;
    } catch (const Unusable& e) {
        Say("could not run the case: " + e.what);
        return 2;
    } catch (const std::exception& e) {
        Say(std::string("driver failure: ") + e.what());
        return 2;
    }
}
