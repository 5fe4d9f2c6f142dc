// Layout descriptions: parsing, binding by name and its rejections, density scaling, and the
// dialog as the platform is asked to create it.
#include "fakes.h"

#include "Controls.h"
#include "Forms.h"
#include "Layout.h"
#include "Reader.h"
#include "Resources.h"
#include "SysUtils.h"
#include "Unit1.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vcl;

// A form with one field and one handler, for the reader's own cases.
class TProbeForm : public TForm {
public:
    using TForm::TForm;
    // Null until a layout is read, so a test can tell that the reader filled it. The form's
    // component list owns the button, and this pointer must not be deleted.
    TButton* Go = nullptr;
    int clicks = 0;
    TObject* sender = nullptr;
    void GoClick(TObject* Sender) {
        ++clicks;
        sender = Sender;
    }
    // Links the names a layout may use to the members above; a field or handler has to be entered
    // here before the reader can bind it.
    static const TPublishedInfo Published;
};

// The names are plain strings that the compiler does not check against the members, so a renamed
// member has to be changed here and in the layout text as well.
const TPublishedInfo TProbeForm::Published = TPublished<TProbeForm>(u"TProbeForm")
                                                 .Field(u"Go", &TProbeForm::Go)
                                                 .Method(u"GoClick", &TProbeForm::GoClick);

// The caption is spelled to pass through each way of writing a string: the doubled quote gives one
// quote, #77 gives the character with code 77, "M", and + joins the next line, which makes "It's a
// Mixed caption". The rejection test below replaces fragments of this text by exact spelling, so a
// changed line here may need the same change there.
const char* const ProbeLayout = R"(object Probe: TProbeForm
  Caption = 'It''s a '#77'ix' +
    'ed caption'
  ClientWidth = 100
  ClientHeight = 50
  Font.Style = [fsBold, fsItalic]
  object Go: TButton
    Left = 1
    Top = 2
    Width = 30
    Height = 10
    Caption = 'Go'
    OnClick = GoClick
  end
end
)";

// Turns the outcome of a read into text that a test can compare: the failure's message, or an
// empty string on success. Exceptions of other types pass through and fail the calling test.
String Read(TComponent& root, const TPublishedInfo& info, const std::string& text) {
    try {
        // Parsing happens inside the try as well, so a syntax error comes back as text just like a
        // binding error.
        TReader::ReadRoot(root, info, ParseLayout(text));
    } catch (const Exception& e) {
        return e.Message();
    }
    return u"";
}

TEST(LayoutParser, ReadsObjectsPropertiesAndEveryKindOfValue) {
    const TLayoutObject root = ParseLayout(ProbeLayout);
    EXPECT_EQ(root.Name, u"Probe");
    EXPECT_EQ(root.ClassName, u"TProbeForm");
    // Counts the root's own properties; those of Go belong to the child. The check stops the test
    // here because the lines below index into the list.
    ASSERT_EQ(root.Properties.size(), 4u);
    EXPECT_EQ(root.Properties[0].Value.Text, u"It's a Mixed caption");
    EXPECT_EQ(root.Properties[1].Value.Integer, 100);
    // The parser keeps a dotted name whole. Finding the Font and its Style is left to the reader.
    EXPECT_EQ(root.Properties[3].Name, u"Font.Style");
    EXPECT_EQ(root.Properties[3].Value.Items, (std::vector<String>{u"fsBold", u"fsItalic"}));
    ASSERT_EQ(root.Children.size(), 1u);
    // A bare word is kept as an identifier, distinct from a quoted string with the same letters,
    // and the parser does not ask whether such a handler exists.
    EXPECT_EQ(root.Children[0].Properties.back().Value.Type, TLayoutValue::Kind::Identifier);
    EXPECT_EQ(root.Children[0].Properties.back().Value.Text, u"GoClick");
}

TEST(LayoutParser, RejectsMalformedTextNamingTheLine) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"object A: TA\n  X = 1\n", "line 3: \"end\" is missing"},
        {"object A: TA\n  X = 'open\nend\n", "line 2: the string is not closed"},
        {"object A: TA\n  X = 1 2\nend\n", "line 2: the line goes on after the value"},
        {"object A TA\nend\n", "line 1: \":\" was expected"},
        {"object A: TA\nend\nend\n", "line 3: text after the last \"end\""},
        {"object A: TA\n  X = 99999999999\nend\n", "line 2: the number is too large"},
    };
    for (const Case& c : cases) {
        try {
            ParseLayout(c.text);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), u"Invalid layout description, " + FromUtf8(c.message)) << c.text;
        }
    }
}

TEST(LayoutReader, BindsFieldsAndHandlersByName) {
    TProbeForm form(nullptr);
    // Comparing with an empty string makes a failed read print its message, and stops the test
    // before it looks at a half-filled form.
    ASSERT_EQ(Read(form, TProbeForm::Published, ProbeLayout), u"");
    EXPECT_EQ(form.Name(), u"Probe");
    EXPECT_EQ(form.Caption, u"It's a Mixed caption");
    EXPECT_TRUE(form.Font.Bold);
    EXPECT_TRUE(form.Font.Italic);
    ASSERT_NE(form.Go, nullptr);
    // Owned by the form it was read into.
    ASSERT_EQ(form.Components().size(), 1u);
    // The published field and the owned component are one object, not two buttons with the same
    // name.
    EXPECT_EQ(form.Components()[0].get(), form.Go);
    EXPECT_EQ(form.Go->Caption, u"Go");
    EXPECT_EQ(form.Go->Width, 30);

    // Runs the handler that was found by name. The sender it receives is the button clicked, not
    // the form that declares the handler.
    form.Go->Click();
    EXPECT_EQ(form.clicks, 1);
    EXPECT_EQ(form.sender, form.Go);
}

// Each case replaces one fragment of the valid layout, so the expected message can come from that
// change alone. Messages about a property carry the object's name and the full dotted path, as in
// Probe.Font.Style.
TEST(LayoutReader, RejectsWhatTheFormDoesNotHaveWithAClearText) {
    struct Case {
        std::string from;
        std::string to;
        const char16_t* message;
    } cases[] = {
        {"TProbeForm", "TOtherForm", u"The layout describes a TOtherForm, not a TProbeForm"},
        {"Go: TButton", "Go: TCheckBox", u"Class TCheckBox not found"},
        {"Go: TButton", "Stop: TButton", u"Field TProbeForm.Stop does not exist"},
        {"Left = 1", "Lfet = 1", u"Error reading Go.Lfet: Property Lfet does not exist"},
        {"OnClick = GoClick", "OnClick = GoClik",
         u"Error reading Go.OnClick: Method GoClik does not exist"},
        {"OnClick = GoClick", "OnDblClick = GoClick",
         u"Error reading Go.OnDblClick: Property OnDblClick does not exist"},
        {"ClientWidth = 100", "ClientWidth = 'wide'",
         u"Error reading Probe.ClientWidth: Invalid property value"},
        {"[fsBold, fsItalic]", "[fsBold, fsHeavy]",
         u"Error reading Probe.Font.Style: Invalid property value"},
        {"Caption = 'Go'", "Caption = Go", u"Error reading Go.Caption: Invalid property value"},
    };
    for (const Case& c : cases) {
        std::string text = ProbeLayout;
        const auto at = text.find(c.from);
        // Ends the test with the fragment's name if ProbeLayout no longer contains it; replace
        // would otherwise throw out_of_range for npos.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        // A new form for each case, so that nothing set before a failed read stopped can reach the
        // next one.
        TProbeForm form(nullptr);
        EXPECT_EQ(Read(form, TProbeForm::Published, text), c.message) << c.to;
    }
}

// The exact halves are the telling cases: 25 at 144 gives 37.5 and becomes 38, and -11 at 144
// gives -16.5 and becomes -17, where adding a half and rounding down would give -16. Others lie
// off the half: 25 at 120 gives 31.25 and becomes 31, and 1 at 72 gives 0.75 and stays 1 instead
// of vanishing.
TEST(DensityScaling, RoundsToTheNearestPixelWithHalvesAwayFromZero) {
    struct Case {
        int value, density, expected;
    } cases[] = {
        {23, 96, 23},    {23, 144, 35},   {25, 144, 38},   {16, 144, 24}, {444, 144, 666},
        {226, 144, 339}, {-11, 144, -17}, {-11, 120, -14}, {23, 120, 29}, {25, 120, 31},
        {396, 192, 792}, {-11, 192, -22}, {0, 144, 0},     {1, 72, 1},    {-1, 72, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScaleByDensity(c.value, c.density, 96), c.expected)
            << c.value << " at " << c.density;
    }
}

// Windows that remember what the framework asked for and let a test press the buttons.
class FakeWindows final : public platform::SystemWindows {
public:
    // Its own address serves as the handle, which is therefore not null and differs between
    // windows alive at the same time.
    class Window final : public platform::NativeForm {
    public:
        THandle Handle() override { return this; }
        void Show() override { shown = true; }
        bool shown = false;
    };

    // Reported for whatever point is asked about, so a test has to set it before the form is
    // shown.
    int density = 96;
    // Start at -1 so that a test can tell an actual question from none.
    int densityX = -1, densityY = -1;
    // A copy, so it can be examined after CreateForm has returned. A later form overwrites it.
    platform::NativeFormDesign design;
    // Borrowed from the caller of CreateForm and null until then; tests send clicks through it,
    // which requires the form to be still alive.
    platform::NativeFormEvents* events = nullptr;
    // Not owned: the caller of CreateForm holds the window, and this pointer dangles once that
    // owner lets it go.
    Window* window = nullptr;

    int DensityAt(int X, int Y) override {
        densityX = X;
        densityY = Y;
        return density;
    }
    std::unique_ptr<platform::NativeForm> CreateForm(const platform::NativeFormDesign& Design,
                                                     platform::NativeFormEvents& Events) override {
        design = Design;
        events = &Events;
        auto w = std::make_unique<Window>();
        // Taken before ownership moves to the caller with the return.
        window = w.get();
        return w;
    }
};

// The program's own layout, built in as the program builds it.
class TheDialog : public fake::FakeSystem {
protected:
    // Installing returns the windows that were in place before; the destructor puts them back so
    // that later tests do not reach a destroyed fake.
    TheDialog() { before_ = platform::InstallWindows(&windows); }
    ~TheDialog() override { platform::InstallWindows(before_); }

    // A dialog read from the program's layout and shown at Density.
    TForm1& Show(int Density) {
        // Set before the form exists, so whichever step asks for the density gets this value. The
        // returned reference holds until the next Show or the end of the test.
        windows.density = Density;
        form_ = std::make_unique<TForm1>(nullptr);
        form_->ReadLayout(TForm1::Published);
        form_->Show();
        return *form_;
    }

    // Declared before form_, so the form is destroyed first, while the windows it was created
    // through still exist.
    FakeWindows windows;

private:
    platform::SystemWindows* before_;
    std::unique_ptr<TForm1> form_;
};

TEST_F(TheDialog, IsCreatedAsDesignedAtTheDesignDensity) {
    TForm1& form = Show(96);
    // The point whose density was asked for; the fake's initial values would mean that nobody
    // asked.
    EXPECT_EQ(windows.densityX, 213);
    EXPECT_EQ(windows.densityY, 138);
    const platform::NativeFormDesign& s = windows.design;
    EXPECT_FALSE(s.Caption.empty());
    EXPECT_TRUE(s.DefaultPosition);
    EXPECT_EQ(s.ClientWidth, 444);
    EXPECT_EQ(s.ClientHeight, 226);
    EXPECT_EQ(s.FontName, u"MS Sans Serif");
    EXPECT_EQ(s.FontHeight, -11);
    EXPECT_FALSE(s.FontBold || s.FontItalic || s.FontUnderline || s.FontStrikeOut);

    // The field pointers are read from the form after Show, since reading the layout is what fills
    // them.
    struct Expected {
        int top;
        const char16_t* caption;
        TButton* field;
    } buttons[] = {
        {16, u"Paste RTF to File (Clipboard.rtf)", form.Button1},
        {47, u"Paste HTML to File (Clipboard.html)", form.Button2},
        {78, u"Paste QZF to File (Clipboard.qzf)", form.Button3},
    };
    ASSERT_EQ(s.Buttons.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.Buttons[i].Left, 23);
        EXPECT_EQ(s.Buttons[i].Top, buttons[i].top);
        EXPECT_EQ(s.Buttons[i].Width, 396);
        EXPECT_EQ(s.Buttons[i].Height, 25);
        EXPECT_EQ(s.Buttons[i].Caption, buttons[i].caption);
        // Has to stop the test, because the next line dereferences the field.
        ASSERT_NE(buttons[i].field, nullptr);
        EXPECT_EQ(buttons[i].field->TabOrder, static_cast<int>(i));
        // No mnemonics: an "&" would mark one.
        EXPECT_EQ(s.Buttons[i].Caption.find(u'&'), String::npos);
    }
    EXPECT_TRUE(windows.window->shown);
}

// The factor is 144 / 96 = 1.5, applied to each number by itself: the width 444 becomes 666, the
// left edge 34.5 becomes 35, the button height 37.5 becomes 38 and the font height -16.5 becomes
// -17.
TEST_F(TheDialog, IsScaledByTheDensityOfItsMonitor) {
    Show(144);
    const platform::NativeFormDesign& s = windows.design;
    EXPECT_EQ(s.Density, 144);
    EXPECT_EQ(s.ClientWidth, 666);
    EXPECT_EQ(s.ClientHeight, 339);
    EXPECT_EQ(s.FontHeight, -17);
    ASSERT_EQ(s.Buttons.size(), 3u);
    EXPECT_EQ(s.Buttons[0].Left, 35);
    EXPECT_EQ(s.Buttons[0].Top, 24);
    EXPECT_EQ(s.Buttons[0].Width, 594);
    EXPECT_EQ(s.Buttons[0].Height, 38);
    EXPECT_EQ(s.Buttons[2].Top, 117);
}

TEST_F(TheDialog, EachButtonExportsItsOwnTarget) {
    Show(96);
    clipboard.Offer(u"Rich Text Format", "{\\rtf1}");
    clipboard.Offer(u"HTML Format", "Version:0.9\r\n<p>x</p>");
    // The length is given because the block has a NUL in the middle; as a plain literal it would
    // end after "Q".
    clipboard.Offer(u"Quzelle Format", std::string("Q\0Z", 3));
    // All three formats are on offer at once, so a button tied to the wrong format would save the
    // wrong bytes instead of reporting an absence.
    for (std::size_t i = 0; i < 3; ++i) {
        windows.events->ButtonClicked(i);
    }
    EXPECT_EQ(files.Content(u"Clipboard.rtf"), "{\\rtf1}");
    EXPECT_EQ(files.Content(u"Clipboard.html"), "Version:0.9\r\n<p>x</p>");
    EXPECT_EQ(files.Content(u"Clipboard.qzf"), std::string("Q\0Z", 3));
    ASSERT_EQ(ui.Boxes().size(), 3u);
    EXPECT_EQ(ui.Boxes()[0].text, u"Clipboard.rtf is saved!");
    EXPECT_EQ(ui.Boxes()[1].text, u"Clipboard.html is saved!");
    EXPECT_EQ(ui.Boxes()[2].text, u"Clipboard.qzf is saved!");
}

// The exception from the handler must not leave ButtonClicked. It ends in a box, and the same
// button works once the clipboard opens again.
TEST_F(TheDialog, AHandlersFailureGoesToTheFailureDisplayAndTheDialogGoesOn) {
    Show(96);
    clipboard.Offer(u"HTML Format", "x");
    clipboard.RefuseOpen(5);
    windows.events->ButtonClicked(1);
    clipboard.RefuseOpen(0);
    windows.events->ButtonClicked(1);

    ASSERT_EQ(ui.Boxes().size(), 2u);
    // The display adds the full stop; the exception's own message has none. The system's words are
    // looked up, so the test does not depend on their wording.
    EXPECT_EQ(ui.Boxes()[0].text, u"Cannot open clipboard: " + SysErrorMessage(5) + u".");
    EXPECT_EQ(ui.Boxes()[0].caption, u"clipexport");
    EXPECT_EQ(ui.Boxes()[0].flags, 0x10);
    EXPECT_EQ(ui.Boxes()[1].text, u"Clipboard.html is saved!");
}

// However a click reaches the dialog while one of its boxes shows (automation posting a click,
// an accessibility action), it starts no second export inside the first; afterwards the dialog
// takes clicks again.
TEST_F(TheDialog, AClickWhileABoxShowsStartsNothing) {
    // The order matters: an offered format stays on the clipboard, so the case without Rich Text
    // Format has to come first. A null text means the box's wording is not compared.
    struct Case {
        const char* box;
        bool offerRtf;
        bool refuseOpen;
        const char16_t* text;
    } cases[] = {
        {"absent format", false, false, u"Clipboard does not contain Rich Text Format"},
        {"success", true, false, u"Clipboard.rtf is saved!"},
        {"failure display", true, true, nullptr},
    };
    Show(96);
    // On offer from the start, so that a click getting through to the second button would have
    // something to save and leave a file behind.
    clipboard.Offer(u"HTML Format", "<p>html</p>");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        if (c.offerRtf) {
            clipboard.Offer(u"Rich Text Format", "{\\rtf1}");
        }
        clipboard.RefuseOpen(c.refuseOpen ? 5 : 0);
        const std::size_t before = ui.Boxes().size();
        // Tries both the other button and the one whose export is still showing its box.
        ui.WhileNextBoxShows([this] {
            windows.events->ButtonClicked(1);
            windows.events->ButtonClicked(0);
        });
        windows.events->ButtonClicked(0);
        // Exactly one box belongs to the outer click; an export started inside it would have added
        // its own, whether it succeeded or failed.
        ASSERT_EQ(ui.Boxes().size(), before + 1) << "a click inside the box showed a box";
        if (c.text) {
            EXPECT_EQ(ui.Boxes().back().text, c.text);
        }
        EXPECT_FALSE(files.Exists(u"Clipboard.html"));
        // The last case leaves the clipboard refusing, and the click after the loop needs it to
        // open.
        clipboard.RefuseOpen(0);
    }
    windows.events->ButtonClicked(1);
    EXPECT_EQ(ui.Boxes().back().text, u"Clipboard.html is saved!");
    EXPECT_EQ(files.Content(u"Clipboard.html"), "<p>html</p>");
}

// Uses the probe form because no layout is built in under its name. ReadLayout looks in the
// program's resources, unlike Read above, which is handed its text; the name in the message is in
// capitals.
TEST_F(TheDialog, AMissingLayoutIsAClearFailure) {
    TProbeForm form(nullptr);
    try {
        form.ReadLayout(TProbeForm::Published);
        FAIL() << "a form without a layout was read";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), u"Resource TPROBEFORM not found");
    }
}

} // namespace
