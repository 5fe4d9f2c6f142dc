// The failure display: the failure's text under the application title, and a HandleException
// that never lets anything out.
#include "fakes.h"
#include "tempdir.h"

#include "Forms.h"
#include "SysUtils.h"
#include "Unit1.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace {

class FailureDisplay : public fake::FakeSystem {};

TEST_F(FailureDisplay, ShowsTheTextWithAFullStopUnderTheTitleWithTheErrorIcon) {
    Application->ShowException(EWriteError(SWriteError));

    ASSERT_EQ(ui.Boxes().size(), 1u);
    const fake::Ui::Box& box = ui.Boxes()[0];
    EXPECT_EQ(box.text, u"Stream write error.");
    ASSERT_TRUE(box.hasCaption);
    EXPECT_EQ(box.caption, u"clipexport");
    EXPECT_EQ(box.flags, 0x10);
}

TEST_F(FailureDisplay, ATextEndingInAFullStopGetsNoSecondOne) {
    Application->ShowException(Exception(u"Already said."));
    ASSERT_EQ(ui.Boxes().size(), 1u);
    EXPECT_EQ(ui.Boxes()[0].text, u"Already said.");
}

TEST_F(FailureDisplay, ShowsOtherFailuresByTheirText) {
    Application->ShowException(std::runtime_error("Z\xC3\xBCrich is gone"));
    ASSERT_EQ(ui.Boxes().size(), 1u);
    EXPECT_EQ(ui.Boxes()[0].text, u"Z\u00FCrich is gone.");
    EXPECT_EQ(ui.Boxes()[0].flags, 0x10);
}

TEST_F(FailureDisplay, HandleExceptionShowsWhatIsBeingHandled) {
    try {
        throw EClipboardException(u"Cannot open clipboard: Access denied");
    } catch (...) {
        Application->HandleException();
    }
    ASSERT_EQ(ui.Boxes().size(), 1u);
    EXPECT_EQ(ui.Boxes()[0].text, u"Cannot open clipboard: Access denied.");
    EXPECT_EQ(ui.Boxes()[0].caption, u"clipexport");
}

TEST_F(FailureDisplay, HandleExceptionNeverThrows) {
    ui.ThrowOnBox();
    // HandleException is noexcept: anything escaping it would end the test process.
    try {
        throw EWriteError(SWriteError);
    } catch (...) {
        Application->HandleException();
    }
    try {
        throw 42;
    } catch (...) {
        Application->HandleException();
    }
    EXPECT_EQ(ui.Boxes().size(), 2u);
    EXPECT_EQ(ui.Boxes()[1].flags, 0x10);
    EXPECT_EQ(ui.Boxes()[1].caption, u"clipexport");
}

// A failure that reaches a backend's event dispatch goes to the failure display the framework
// installed, and nothing leaves the handler even when the box itself fails.
TEST_F(FailureDisplay, AFailureInABackendsDispatchIsShownByTheFrameworksHandler) {
    try {
        throw EWriteError(SWriteError);
    } catch (...) {
        vcl::platform::HandleFailure();
    }
    ASSERT_EQ(ui.Boxes().size(), 1u);
    EXPECT_EQ(ui.Boxes()[0].text, u"Stream write error.");
    EXPECT_EQ(ui.Boxes()[0].caption, u"clipexport");
    EXPECT_EQ(ui.Boxes()[0].flags, 0x10);

    ui.ThrowOnBox();
    try {
        throw std::runtime_error("again");
    } catch (...) {
        vcl::platform::HandleFailure();
    }
    EXPECT_EQ(ui.Boxes().size(), 2u);
}

// The whole way of a create failure, over real files: the platform's text, then ".".
TEST_F(FailureDisplay, ACreateFailureOfTheExportIsShownWithAFullStop) {
    vcl::platform::InstallFiles(nullptr);
    TempDir dir;
    InDirectory inside(dir.Path());
    std::filesystem::create_directory(dir / "Clipboard.rtf");
    clipboard.Offer(u"Rich Text Format", "{\\rtf1 x}");

    try {
        Export(u"Rich Text Format", u"Clipboard.rtf");
    } catch (...) {
        Application->HandleException();
    }

    ASSERT_EQ(ui.Boxes().size(), 1u);
    EXPECT_EQ(ToUtf8(ui.Boxes()[0].text),
              "Cannot create file \"" + (dir / "Clipboard.rtf") + "\". Is a directory.");
    EXPECT_EQ(ui.Boxes()[0].caption, u"clipexport");
    EXPECT_EQ(ui.Boxes()[0].flags, 0x10);
    EXPECT_FALSE(clipboard.IsOpen());
}

} // namespace
