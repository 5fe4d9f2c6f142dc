// The export: the order of its system calls, its boxes, and its failures, one injected fault
// per case; then the same export over real files.
#include "fakes.h"
#include "tempdir.h"

#include "Unit1.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// Thirteen bytes long, which the cases with limited writes rely on: at most 5 bytes a call makes
// writes of 5, 5 and 3.
const std::string kBlock = "{\\rtf1 Hello}";
// Meaningful content, then what a block often carries past it: NULs and leftover bytes.
const char kPaddedBytes[] = "{\\rtf1 Hi}\0\0\0\xEF tail";
// The explicit length keeps the embedded NULs, and the -1 drops the terminator that the compiler
// adds to the literal. In the literal, the space after \xEF also ends the escape; a hex digit
// there would be read as part of it.
const std::string kPadded(kPaddedBytes, sizeof kPaddedBytes - 1);

// The condition set up for a case. Not each one makes the export fail: short writes, a missing
// block and a padded block still end with the file saved.
enum class Fault {
    None,
    FormatAbsent,
    RegisterRefused,
    OpenRefused,
    CreateFails,
    WriteFails,
    WriteFailsAfterSome,
    ShortWrites,
    NoBlock,
    PaddedBlock,
    LockFails,
};

// Which exception type left Export, as recorded by the handlers in the test; Other stands for a
// type that no case expects.
enum class Raised { Nothing, ClipboardOpen, Create, Write, Other };

// One row of the table: what is set up, what is exported, and everything that can be observed
// afterwards.
struct Case {
    const char* name;
    Fault fault;
    const char16_t* format;
    const char16_t* file;
    // The complete log in order, so an additional, missing or repeated call fails the case.
    fake::Log calls;
    Raised raised;
    // The failure's text, or the box's when nothing was raised.
    const char16_t* text;
    // Compared only when a box is expected; rows that raise leave it at 0.
    int boxFlags;
    // What the file holds afterwards; none when it must not have been created.
    std::optional<std::string> content;
};

// Lets the test framework print a failing case by its name instead of by its raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

// The calls show the rules of the export. The clipboard is opened before the file is created, so a
// refused open leaves no file. Whatever was acquired is released in reverse: unlock, closefile,
// close. A success box comes after all of that, and a failure shows no box here because it leaves
// as an exception. The rows copy kBlock and kPadded during static initialization, so those have to
// stay defined above.
const Case kCases[] = {
    {"Saved",
     Fault::None,
     u"Rich Text Format",
     u"Clipboard.rtf",
     {"register", "available", "open", "create", "getdata", "size", "lock", "write", "unlock",
      "closefile", "close", "box"},
     Raised::Nothing,
     u"Clipboard.rtf is saved!",
     0x40,
     kBlock},
    {"FormatAbsent",
     Fault::FormatAbsent,
     u"HTML Format",
     u"Clipboard.html",
     {"register", "available", "box"},
     Raised::Nothing,
     u"Clipboard does not contain HTML Format",
     0x10,
     std::nullopt},
    {"RegisterRefusedCountsAsAbsent",
     Fault::RegisterRefused,
     u"Quzelle Format",
     u"Clipboard.qzf",
     {"register", "available", "box"},
     Raised::Nothing,
     u"Clipboard does not contain Quzelle Format",
     0x10,
     std::nullopt},
    {"OpenRefused",
     Fault::OpenRefused,
     u"Rich Text Format",
     u"Clipboard.rtf",
     {"register", "available", "open"},
     Raised::ClipboardOpen,
     u"Cannot open clipboard: Device or resource busy",
     0,
     std::nullopt},
    {"CreateFails",
     Fault::CreateFails,
     u"HTML Format",
     u"Clipboard.html",
     {"register", "available", "open", "create", "close"},
     Raised::Create,
     u"Cannot create file \"/home/user/Clipboard.html\". Permission denied",
     0,
     std::nullopt},
    {"WriteFails",
     Fault::WriteFails,
     u"Rich Text Format",
     u"Clipboard.rtf",
     {"register", "available", "open", "create", "getdata", "size", "lock", "write", "unlock",
      "closefile", "close"},
     Raised::Write,
     u"Stream write error",
     0,
     std::string()},
    {"WriteFailsAfterSomeBytesKeepsThem",
     Fault::WriteFailsAfterSome,
     u"Rich Text Format",
     u"Clipboard.rtf",
     {"register", "available", "open", "create", "getdata", "size", "lock", "write", "write",
      "unlock", "closefile", "close"},
     Raised::Write,
     u"Stream write error",
     0,
     kBlock.substr(0, 5)},
    {"ShortWritesAreRepeated",
     Fault::ShortWrites,
     u"Rich Text Format",
     u"Clipboard.rtf",
     {"register", "available", "open", "create", "getdata", "size", "lock", "write", "write",
      "write", "unlock", "closefile", "close", "box"},
     Raised::Nothing,
     u"Clipboard.rtf is saved!",
     0x40,
     kBlock},
    {"NoBlockSavesAnEmptyFile",
     Fault::NoBlock,
     u"HTML Format",
     u"Clipboard.html",
     {"register", "available", "open", "create", "getdata", "size", "lock", "unlock", "closefile",
      "close", "box"},
     Raised::Nothing,
     u"Clipboard.html is saved!",
     0x40,
     std::string()},
    {"PaddedBlockIsWrittenWhole",
     Fault::PaddedBlock,
     u"Quzelle Format",
     u"Clipboard.qzf",
     {"register", "available", "open", "create", "getdata", "size", "lock", "write", "unlock",
      "closefile", "close", "box"},
     Raised::Nothing,
     u"Clipboard.qzf is saved!",
     0x40,
     kPadded},
    {"LockFailsIsNotSaved",
     Fault::LockFails,
     u"Rich Text Format",
     u"Clipboard.rtf",
     {"register", "available", "open", "create", "getdata", "size", "lock", "unlock", "closefile",
      "close"},
     Raised::Write,
     u"Stream write error",
     0,
     std::string()},
};

class SaveFileFault : public fake::FakeSystem, public ::testing::WithParamInterface<Case> {
protected:
    // Has to run before Export. Most conditions fall through to the offer at the end; those that
    // return early have already put something else on the clipboard.
    void Arrange(const Case& c) {
        // The padded case differs from the plain one in its bytes alone, which is why both simply
        // break below.
        std::string bytes = c.fault == Fault::PaddedBlock ? kPadded : kBlock;
        switch (c.fault) {
        case Fault::FormatAbsent:
            // Something else is on the clipboard.
            clipboard.Offer(u"Rich Text Format", kBlock);
            return;
        case Fault::RegisterRefused:
            // The block is still offered below, so it is the refused registration, not an empty
            // clipboard, that must lead to the "does not contain" box.
            clipboard.RefuseToRegister(c.format);
            break;
        case Fault::OpenRefused:
            // The expected message ends with the system's text for this code, "Device or resource
            // busy".
            clipboard.RefuseOpen(EBUSY);
            break;
        case Fault::CreateFails:
            files.FailCreate(EACCES);
            break;
        case Fault::WriteFails:
            // Writes are counted from 1, so the very first one fails: the file has been created by
            // then and remains, empty.
            files.FailWrite(1);
            break;
        case Fault::WriteFailsAfterSome:
            // Both settings are needed: the first write takes 5 of the 13 bytes and the second one
            // fails, so the file keeps those first 5.
            files.LimitWrites(5);
            files.FailWrite(2);
            break;
        case Fault::ShortWrites:
            // Not a failure: the export must go on with the remaining bytes, in three writes here,
            // before it reports success.
            files.LimitWrites(5);
            break;
        case Fault::NoBlock:
            // Returns so that the offer below does not supply the data. The format then counts as
            // available but has no block, and the export saves an empty file without a single
            // write.
            clipboard.OfferWithoutData(c.format);
            return;
        case Fault::LockFails:
            // The block is offered with its data and only locking it fails. That must end in a
            // write error, unlike the missing block, which is saved as empty; unlock is called in
            // both.
            clipboard.FailLocks();
            break;
        case Fault::None:
        case Fault::PaddedBlock:
            break;
        }
        clipboard.Offer(c.format, bytes);
    }
};

// Runs one row and checks it from every side: calls, exception or box, resources still held, and
// the file.
TEST_P(SaveFileFault, CallsBoxesAndFailures) {
    const Case& c = GetParam();
    Arrange(c);

    Raised raised = Raised::Nothing;
    String message;
    try {
        Export(c.format, c.file);
    } catch (const EClipboardException& e) {
        raised = Raised::ClipboardOpen;
        message = e.Message();
    } catch (const EFCreateError& e) {
        raised = Raised::Create;
        message = e.Message();
    } catch (const EWriteError& e) {
        raised = Raised::Write;
        message = e.Message();
    } catch (const std::exception& e) {
        // Handlers are tried in order, so this general one has to stay last or it could take the
        // failures named above.
        raised = Raised::Other;
        message = FromUtf8(e.what());
    }

    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(raised, c.raised) << ToUtf8(message);
    if (c.raised == Raised::Nothing) {
        ASSERT_EQ(ui.Boxes().size(), 1u);
        const fake::Ui::Box& box = ui.Boxes()[0];
        EXPECT_EQ(ToUtf8(box.text), ToUtf8(c.text));
        // The export passes no caption for its own boxes.
        EXPECT_FALSE(box.hasCaption) << "caption: " << ToUtf8(box.caption);
        EXPECT_EQ(box.flags, c.boxFlags);
    } else {
        EXPECT_EQ(ToUtf8(message), ToUtf8(c.text));
        EXPECT_TRUE(ui.Boxes().empty());
    }

    // Nothing is left held, whatever the path.
    EXPECT_EQ(Clipboard()->OpenCount(), 0);
    // Clipboard() is the program's object and clipboard the fake behind it, so both the program's
    // count and the system's state must be back to closed.
    EXPECT_FALSE(clipboard.IsOpen());
    EXPECT_EQ(clipboard.OutstandingLocks(), 0);
    EXPECT_EQ(files.OpenFiles(), 0);

    // No expected content means the file must not exist, while an empty string means it was
    // created and nothing was written to it.
    EXPECT_EQ(files.Exists(c.file), c.content.has_value());
    if (c.content) {
        EXPECT_EQ(files.Content(c.file), *c.content);
    }
}

// The names become part of the test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SaveFileFault, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SaveFileAgain : public fake::FakeSystem {};

// The first export fails after the clipboard was opened, so it has to close it. The second then
// opens it again, which gives two opens and two closes; a clipboard left open would make the
// counts differ.
TEST_F(SaveFileAgain, OpensTheClipboardAnewAfterAFailedExport) {
    clipboard.Offer(u"Rich Text Format", kBlock);
    files.FailCreate(EACCES);
    EXPECT_THROW(Export(u"Rich Text Format", u"Clipboard.rtf"), EFCreateError);

    // Zero lifts the refusal set above.
    files.FailCreate(0);
    Export(u"Rich Text Format", u"Clipboard.rtf");
    EXPECT_EQ(clipboard.SystemOpens(), 2);
    EXPECT_EQ(clipboard.SystemCloses(), 2);
    EXPECT_EQ(files.Content(u"Clipboard.rtf"), kBlock);
}

// The same export over the real POSIX files, in a directory of the test's own.
class SaveFileToDisk : public fake::FakeSystem {
protected:
    // The base class has set up its fakes by now; this replaces the files alone, so the clipboard
    // and the boxes remain fake.
    SaveFileToDisk() { vcl::platform::InstallFiles(nullptr); }

    TempDir dir;
    // Has to follow dir, whose path it reads, and is destroyed before it. The bare file names
    // given to Export are resolved against this directory.
    InDirectory inside{dir.Path()};
};

TEST_F(SaveFileToDisk, WritesTheBlockIntoTheCurrentDirectoryReplacingTheEarlierFile) {
    // Longer than what the export writes, so a file that was not cut to its new length would show
    // leftover x's.
    WriteAll(dir / "Clipboard.html", std::string(4096, 'x'));
    const std::string first = "Version:0.9\r\nStartHTML:0000000105\r\n<b>first</b>";
    // Six bytes with the two NULs, hence the explicit length. The export must keep them along with
    // the text behind them.
    clipboard.Offer(u"HTML Format", first + std::string("\0\0junk", 6));

    Export(u"HTML Format", u"Clipboard.html");
    EXPECT_EQ(ReadAll(dir / "Clipboard.html"), first + std::string("\0\0junk", 6));

    // Shorter than the first export, to check the replacement once more on a file that the export
    // itself wrote.
    clipboard.Offer(u"HTML Format", "<i>2</i>");
    Export(u"HTML Format", u"Clipboard.html");
    EXPECT_EQ(ReadAll(dir / "Clipboard.html"), "<i>2</i>");

    ASSERT_EQ(ui.Boxes().size(), 2u);
    EXPECT_EQ(ui.Boxes()[1].text, u"Clipboard.html is saved!");
    EXPECT_FALSE(clipboard.IsOpen());
}

// Nothing is offered here. The format is checked before the file is created, and creating it first
// would have emptied the earlier one.
TEST_F(SaveFileToDisk, AnAbsentFormatLeavesTheEarlierFileInPlace) {
    WriteAll(dir / "Clipboard.qzf", "earlier");

    Export(u"Quzelle Format", u"Clipboard.qzf");

    EXPECT_EQ(ReadAll(dir / "Clipboard.qzf"), "earlier");
    ASSERT_EQ(ui.Boxes().size(), 1u);
    EXPECT_EQ(ui.Boxes()[0].text, u"Clipboard does not contain Quzelle Format");
}

TEST_F(SaveFileToDisk, AFullDiskRaisesWriteErrorWithTheClipboardClosed) {
    // On Linux this device can be opened for writing but refuses the bytes with "no space left", a
    // full disk without filling one. Where it is absent the test fails instead of being skipped.
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    // The export opens its usual name and follows the link, so creating the file succeeds and the
    // failure comes from a real write.
    std::filesystem::create_symlink("/dev/full", dir / "Clipboard.rtf");
    clipboard.Offer(u"Rich Text Format", kBlock);

    try {
        Export(u"Rich Text Format", u"Clipboard.rtf");
        FAIL() << "no failure raised";
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message(), u"Stream write error");
    }
    EXPECT_FALSE(clipboard.IsOpen());
    EXPECT_EQ(clipboard.OutstandingLocks(), 0);
    EXPECT_TRUE(ui.Boxes().empty());
}

TEST_F(SaveFileToDisk, ADirectoryInTheWayRaisesCreateErrorWithTheFullPath) {
    // A directory cannot be opened for writing, so the system itself provides the reason that ends
    // the message.
    std::filesystem::create_directory(dir / "Clipboard.rtf");
    clipboard.Offer(u"Rich Text Format", kBlock);

    try {
        Export(u"Rich Text Format", u"Clipboard.rtf");
        FAIL() << "no failure raised";
    } catch (const EFCreateError& e) {
        // Export was given the bare name, yet the message has to contain the whole path.
        EXPECT_EQ(ToUtf8(e.Message()),
                  "Cannot create file \"" + (dir / "Clipboard.rtf") + "\". Is a directory");
    }
    EXPECT_FALSE(clipboard.IsOpen());
    // The clipboard was opened before the file was tried, so this failure also has to give it
    // back.
    EXPECT_EQ(Clipboard()->OpenCount(), 0);
    EXPECT_TRUE(ui.Boxes().empty());
}

} // namespace
