#include "Forms.h"

#include "Clipbrd.h"
#include "Platform.h"
#include "SysUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace vcl {

namespace {
// The point a new form's density is taken at. A fixed point rather than the form's own extent,
// which the density is needed to compute; one near the top-left corner of the primary monitor,
// where the form lands at its designed 0, 0 or at the default position, so the monitor it will
// show on is the one that sets its scale.
constexpr int DensityProbeX = 213;
constexpr int DensityProbeY = 138;

// The executable's file name without its folder, as a program names itself in messages on
// standard error.
String ProgramName(const String& ExeName) {
    const String name = FileNameOf(ExeName);
    return name.empty() ? String(u"clipexport") : name;
}

Char LowerCase(Char c) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        return static_cast<Char>(c + 0x20);
    }
    return c;
}
} // namespace

class TApplication::BusyScope {
public:
    explicit BusyScope(TApplication& App) : app_(App) { ++app_.busy_; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    ~BusyScope() { --app_.busy_; }

private:
    TApplication& app_;
};

// Never destroyed: its windows must not outlive the window system's connection at exit.
TApplication* Application = new TApplication();

TForm::TForm(TComponent* Owner) : TControl(Owner) {}

TForm::~TForm() = default;

void TForm::ReadLayout(const TPublishedInfo& Info) {
    String resource = Info.ClassName;
    for (Char& c : resource) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<Char>(c - 0x20);
        }
    }
    const std::string_view text = platform::Windows().LayoutResource(resource);
    if (text.empty()) {
        throw Exception(Format(SResourceNotFound, {resource}));
    }
    TReader::ReadRoot(*this, Info, ParseLayout(text));
}

std::vector<TButton*> TForm::TabOrderButtons() const {
    std::vector<TButton*> buttons;
    for (const auto& component : Components()) {
        if (auto* button = dynamic_cast<TButton*>(component.get())) {
            buttons.push_back(button);
        }
    }
    std::stable_sort(buttons.begin(), buttons.end(),
                     [](const TButton* a, const TButton* b) { return a->TabOrder < b->TabOrder; });
    return buttons;
}

platform::NativeFormDesign TForm::NativeDesign(int Density) const {
    const auto scale = [&](int v) { return ScaleByDensity(v, Density, PixelsPerInch); };
    platform::NativeFormDesign design;
    design.Caption = Caption;
    design.DefaultPosition = DefaultPosition;
    design.Left = Left;
    design.Top = Top;
    design.ClientWidth = scale(ClientWidth);
    design.ClientHeight = scale(ClientHeight);
    design.Density = Density;
    design.FontName = Font.Name;
    design.FontHeight = scale(Font.Height);
    design.FontBold = Font.Bold;
    design.FontItalic = Font.Italic;
    design.FontUnderline = Font.Underline;
    design.FontStrikeOut = Font.StrikeOut;
    for (const TButton* b : TabOrderButtons()) {
        design.Buttons.push_back(
            {scale(b->Left), scale(b->Top), scale(b->Width), scale(b->Height), b->Caption});
    }
    return design;
}

void TForm::Show() {
    if (!native_) {
        buttons_ = TabOrderButtons();
        const int density = platform::Windows().DensityAt(DensityProbeX, DensityProbeY);
        native_ = platform::Windows().CreateForm(NativeDesign(density), *this);
        if (!native_) {
            throw Exception(Format(SCannotCreateWindow, {Name()}));
        }
    }
    native_->Show();
}

THandle TForm::Handle() const {
    return native_ ? native_->Handle() : nullptr;
}

bool TForm::ReadProperty(const TLayoutProperty& Property, TReader& Reader) {
    const String& name = Property.Name;
    if (name == u"ClientWidth") {
        ClientWidth = Reader.Integer(Property);
    } else if (name == u"ClientHeight") {
        ClientHeight = Reader.Integer(Property);
    } else if (name == u"PixelsPerInch") {
        PixelsPerInch = Reader.Integer(Property);
        if (PixelsPerInch <= 0) {
            Reader.Invalid(Property);
        }
    } else if (name == u"BorderStyle") {
        // The dialog frame is the one border the platforms draw.
        Reader.Identifier(Property, {u"bsDialog"});
    } else if (name == u"Color") {
        Reader.Identifier(Property, {u"clBtnFace"});
    } else if (name == u"Position") {
        DefaultPosition =
            Reader.Identifier(Property, {u"poDesigned", u"poDefaultPosOnly"}) != u"poDesigned";
    } else if (name.rfind(u"Font.", 0) == 0) {
        return Font.ReadProperty(Property, Reader);
    } else {
        return TControl::ReadProperty(Property, Reader);
    }
    return true;
}

void TForm::ButtonClicked(std::size_t Index) noexcept {
    // The framework's one guard of the rule that no click runs while a transfer or a box runs:
    // however the click came (a posted BM_CLICK, an accessibility action, a real click queued
    // behind the first), no second export starts inside the first's transfer or box. The
    // systems' own refusals come before it and keep what a user could not have done from ever
    // being queued: a disabled window on Windows, the grab of a box or a wait on GTK.
    if (Application->Busy()) {
        return;
    }
    const TApplication::BusyScope busy(*Application);
    try {
        if (Index < buttons_.size()) {
            buttons_[Index]->Click();
        }
    } catch (...) {
        Application->HandleException();
    }
}

void TForm::Closed() noexcept {
    if (Application->MainForm() == this) {
        platform::Windows().QuitLoop();
    }
}

TApplication::TApplication() : TComponent(nullptr) {
    platform::InstallFailureHandler([]() noexcept { Application->HandleException(); });
}

void TApplication::Initialize() {
    String display;
    if (!platform::Ui().Initialize(display)) {
        const String text =
            Format(SCannotOpenDisplay, {ProgramName(platform::Ui().ExecutableName()),
                                        display.empty() ? SDisplayNotSet : display});
        std::fprintf(stderr, "%s\n", ToUtf8(text).c_str());
        std::exit(1);
    }
    handle_ = platform::Windows().CreateApplicationWindow(Title());
    SetClipboardWindow(handle_);
}

void TApplication::AddForm(std::unique_ptr<TForm> Form) {
    if (!mainForm_) {
        mainForm_ = Form.get();
    }
    InsertComponent(std::move(Form));
}

void TApplication::Run() {
    if (!mainForm_) {
        return;
    }
    mainForm_->Show();
    platform::Windows().RunLoop();
}

String TApplication::Title() const {
    return TitleFromExeName(platform::Ui().ExecutableName());
}

int TApplication::MessageBox(const String& Text, const Char* Caption, int Flags) {
    const BusyScope busy(*this);
    return platform::Ui().MessageBox(handle_, Text, Caption, Flags);
}

void TApplication::ShowException(const std::exception& E) {
    String text;
    if (const auto* e = dynamic_cast<const Exception*>(&E)) {
        text = e->Message();
    } else if (dynamic_cast<const std::bad_alloc*>(&E)) {
        text = SOutOfMemory;
    } else {
        text = FromUtf8(E.what());
    }
    const String title = Title();
    MessageBox(ExceptionDisplayText(text), title.c_str(), mbIconError);
}

void TApplication::HandleException() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        try {
            ShowException(e);
        } catch (...) {
            // Nothing more can be shown.
        }
    } catch (...) {
        try {
            MessageBox(SUnknownFailure, Title().c_str(), mbIconError);
        } catch (...) {
        }
    }
}

String TitleFromExeName(const String& ExeName) {
    String name = FileNameOf(ExeName);
    const auto dot = name.find(u'.');
    if (dot != String::npos) {
        name.resize(dot);
    }
    for (std::size_t i = 1; i < name.size(); ++i) {
        name[i] = LowerCase(name[i]);
    }
    return name;
}

} // namespace vcl
