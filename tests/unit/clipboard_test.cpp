// The counted open and close of the clipboard object over a fake system clipboard.
#include "fakes.h"

#include "Clipbrd.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace vcl;

namespace {

// Each test gets its own log, fake and TClipboard, so the process-wide clipboard object plays no
// part. The members are built in the order they are declared: the fake keeps a reference to the
// log and the clipboard object is given the fake, so this order has to stay.
class ClipboardCounting : public ::testing::Test {
protected:
    fake::Log calls;
    fake::Clipboard system{calls};
    TClipboard clipboard{system};
};

TEST_F(ClipboardCounting, OnlyTheOutermostOpenAndCloseReachTheSystem) {
    clipboard.Open();
    clipboard.Open();
    clipboard.Open();
    EXPECT_EQ(system.SystemOpens(), 1);
    EXPECT_EQ(clipboard.OpenCount(), 3);

    clipboard.Close();
    clipboard.Close();
    // Two closes bring the count from 3 to 1, so the system has to be open still. The third brings
    // it to 0 and is the one that gets through.
    EXPECT_TRUE(system.IsOpen()) << "an inner close reached the system";
    EXPECT_EQ(system.SystemCloses(), 0);

    clipboard.Close();
    EXPECT_FALSE(system.IsOpen());
    EXPECT_EQ(system.SystemCloses(), 1);
    EXPECT_EQ(clipboard.OpenCount(), 0);
}

TEST_F(ClipboardCounting, CloseWhenNotOpenDoesNothingAndLeavesNoDebt) {
    clipboard.Close();
    clipboard.Close();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(clipboard.OpenCount(), 0);

    // Had the extra closes counted below zero, this open would not reach the system.
    clipboard.Open();
    EXPECT_TRUE(system.IsOpen());
    clipboard.Close();
    EXPECT_FALSE(system.IsOpen());
    EXPECT_EQ(calls, (fake::Log{"open", "close"}));
}

// The loop number doubles as the expected total: after round 2 the object has had four opens and
// four closes, the system two of each.
TEST_F(ClipboardCounting, ReopensAfterTheLastClose) {
    for (int round = 1; round <= 2; ++round) {
        clipboard.Open();
        clipboard.Open();
        clipboard.Close();
        clipboard.Close();
        EXPECT_EQ(system.SystemOpens(), round);
        EXPECT_EQ(system.SystemCloses(), round);
    }
}

TEST_F(ClipboardCounting, GetAsHandleAloneOpensAndClosesTheSystem) {
    system.Offer(u"Rich Text Format", "{\\rtf1 x}");
    // Registering gives the name the identifier that GetData later looks the offer up by. The log
    // is cleared afterwards, so that "register" stays out of the compared calls.
    const unsigned format = system.RegisterFormat(u"Rich Text Format");
    calls.clear();

    const THandle data = clipboard.GetAsHandle(static_cast<Word>(format));

    EXPECT_NE(data, nullptr);
    EXPECT_EQ(calls, (fake::Log{"open", "getdata", "close"}));
    EXPECT_EQ(clipboard.OpenCount(), 0);
    // Without an outer open the handle died with the close.
    EXPECT_FALSE(system.IsValid(data));
}

TEST_F(ClipboardCounting, GetAsHandleInsideAnOuterOpenKeepsTheHandleValid) {
    const std::string bytes = "Version:0.9\r\n<b>x</b>";
    system.Offer(u"HTML Format", bytes);
    const unsigned format = system.RegisterFormat(u"HTML Format");
    calls.clear();

    // Whatever GetAsHandle opens for itself is nested in this open, so the log shows neither a
    // second "open" nor a "close".
    clipboard.Open();
    const THandle data = clipboard.GetAsHandle(static_cast<Word>(format));

    EXPECT_EQ(calls, (fake::Log{"open", "getdata"}));
    EXPECT_TRUE(system.IsOpen());
    EXPECT_EQ(clipboard.OpenCount(), 1);
    ASSERT_TRUE(system.IsValid(data));
    // Asked only after the log was compared, because BlockSize adds a "size" entry of its own.
    EXPECT_EQ(system.BlockSize(data), bytes.size());

    clipboard.Close();
    EXPECT_FALSE(system.IsValid(data));
    EXPECT_EQ(clipboard.OpenCount(), 0);
}

// The name is offered and known, but the fake hands out no block. The count has to come back to 0
// on this path as well.
TEST_F(ClipboardCounting, GetAsHandleGivesNullWhenTheSystemGivesNoBlock) {
    system.OfferWithoutData(u"Quzelle Format");
    const unsigned format = system.RegisterFormat(u"Quzelle Format");

    EXPECT_EQ(clipboard.GetAsHandle(static_cast<Word>(format)), nullptr);
    EXPECT_EQ(clipboard.OpenCount(), 0);
    EXPECT_FALSE(system.IsOpen());
}

TEST_F(ClipboardCounting, HasFormatNeedsNoOpenClipboard) {
    system.Offer(u"HTML Format", "x");
    const unsigned html = system.RegisterFormat(u"HTML Format");
    const unsigned rtf = system.RegisterFormat(u"Rich Text Format");
    calls.clear();

    EXPECT_TRUE(clipboard.HasFormat(static_cast<Word>(html)));
    EXPECT_FALSE(clipboard.HasFormat(static_cast<Word>(rtf)));
    EXPECT_EQ(calls, (fake::Log{"available", "available"}));
}

TEST_F(ClipboardCounting, RefusedOpenRaisesWithTheSystemTextAndCountsNothing) {
    system.RefuseOpen(EBUSY);

    try {
        clipboard.Open();
        FAIL() << "no failure raised";
    } catch (const EClipboardException& e) {
        EXPECT_EQ(e.Message(), u"Cannot open clipboard: Device or resource busy");
    }
    EXPECT_EQ(clipboard.OpenCount(), 0);

    // The next open tries the system again, and then counts as the first.
    system.RefuseOpen(0);
    clipboard.Open();
    EXPECT_TRUE(system.IsOpen());
    clipboard.Close();
    EXPECT_FALSE(system.IsOpen());
    // The first "open" is the refused attempt, which the fake logs before it fails. No "close"
    // belongs to it.
    EXPECT_EQ(calls, (fake::Log{"open", "open", "close"}));
}

TEST_F(ClipboardCounting, RefusedOpenInsideGetAsHandleGetsNoData) {
    system.Offer(u"Rich Text Format", "x");
    const unsigned format = system.RegisterFormat(u"Rich Text Format");
    system.RefuseOpen(EBUSY);
    calls.clear();

    // The refusal has to end the call before "getdata", and the count stays at 0 so that a later
    // open is again the outermost.
    EXPECT_THROW(clipboard.GetAsHandle(static_cast<Word>(format)), EClipboardException);
    EXPECT_EQ(calls, (fake::Log{"open"}));
    EXPECT_EQ(clipboard.OpenCount(), 0);
}

// The process-wide object and the shim's calls reach the same system clipboard: the one installed
// now, also after another was installed with the object in use and left open.
TEST(ProcessClipboard, FollowsTheInstalledSystemClipboard) {
    fake::Log calls;
    fake::Clipboard first{calls};
    fake::Clipboard second{calls};
    platform::SystemClipboard* before = platform::InstallClipboard(&first);
    Clipboard()->Open();
    EXPECT_TRUE(first.IsOpen());

    platform::InstallClipboard(&second);
    EXPECT_EQ(Clipboard()->OpenCount(), 0) << "the count of the one before carried over";
    Clipboard()->Open();
    EXPECT_TRUE(second.IsOpen());
    EXPECT_EQ(&platform::Clipboard(), &second);
    Clipboard()->Close();
    EXPECT_FALSE(second.IsOpen());
    EXPECT_TRUE(first.IsOpen()) << "the one no longer in use was touched";

    // Put back before the fakes go out of scope, or the installed pointer would outlive them. The
    // first fake is still open from the start of the test and is closed directly, since the
    // process-wide object now follows another backend.
    platform::InstallClipboard(before);
    first.Close();
}

} // namespace
