// The file stream: its write loop against writes that fall short, fail or stall, and the real
// POSIX files underneath.
#include "fakes.h"
#include "tempdir.h"

#include "Classes.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

using namespace vcl;

namespace {

std::string Pattern(std::size_t Size) {
    std::string bytes(Size, '\0');
    for (std::size_t i = 0; i < Size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

class WriteLoop : public ::testing::Test {
protected:
    WriteLoop() : before_(platform::InstallFiles(&files)) {}
    ~WriteLoop() override { platform::InstallFiles(before_); }

    fake::Log calls;
    fake::Files files{calls};

private:
    platform::SystemFiles* before_;
};

TEST_F(WriteLoop, ShortWritesAreRepeatedForTheRemainder) {
    const std::string bytes = Pattern(1000);
    files.LimitWrites(300);
    {
        TFileStream stream(u"out.bin", fmCreate);
        stream.WriteBuffer(bytes.data(), bytes.size());
    }
    EXPECT_EQ(files.Content(u"out.bin"), bytes);
    EXPECT_EQ(files.Writes(), 4);
}

TEST_F(WriteLoop, OneByteAtATimeStillWritesEverythingInOrder) {
    const std::string bytes = Pattern(97);
    files.LimitWrites(1);
    {
        TFileStream stream(u"out.bin", fmCreate);
        stream.WriteBuffer(bytes.data(), bytes.size());
    }
    EXPECT_EQ(files.Content(u"out.bin"), bytes);
}

struct BrokenWrite {
    const char* name;
    std::size_t limit; // bytes per write, 0 for all
    int failingWrite;  // 1-based, 0 for none
    bool stall;        // writes make no progress
    std::size_t kept;  // bytes in the file afterwards
    int writes;        // system writes made
};

class WriteLoopFailure : public WriteLoop, public ::testing::WithParamInterface<BrokenWrite> {};

TEST_P(WriteLoopFailure, RaisesWriteErrorAndStops) {
    const BrokenWrite& b = GetParam();
    files.LimitWrites(b.limit);
    if (b.failingWrite != 0) {
        files.FailWrite(b.failingWrite, ENOSPC);
    }
    if (b.stall) {
        files.StallWrites();
    }
    const std::string bytes = Pattern(100);
    {
        TFileStream stream(u"out.bin", fmCreate);
        try {
            stream.WriteBuffer(bytes.data(), bytes.size());
            FAIL() << "no failure raised";
        } catch (const EWriteError& e) {
            EXPECT_EQ(e.Message(), u"Stream write error");
        }
    }
    EXPECT_EQ(files.Content(u"out.bin"), bytes.substr(0, b.kept));
    EXPECT_EQ(files.Writes(), b.writes);
    EXPECT_EQ(files.OpenFiles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLoopFailure,
                         ::testing::Values(BrokenWrite{"FirstWriteFails", 0, 1, false, 0, 1},
                                           BrokenWrite{"ThirdWriteFails", 30, 3, false, 60, 3},
                                           BrokenWrite{"NoProgress", 0, 0, true, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteLoop, CountZeroMakesNoSystemCall) {
    TFileStream stream(u"out.bin", fmCreate);
    calls.clear();
    stream.WriteBuffer(nullptr, 0);
    const char byte = 'x';
    stream.WriteBuffer(&byte, 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(WriteLoop, CreateFailureNamesTheFullPathAndTheSystemText) {
    files.FailCreate(EACCES);
    try {
        TFileStream stream(u"Clipboard.rtf", fmCreate);
        FAIL() << "no failure raised";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message(),
                  u"Cannot create file \"/home/user/Clipboard.rtf\". Permission denied");
    }
    EXPECT_EQ(calls, (fake::Log{"create"})) << "a file that was never created got closed";
}

// The real backend, in a directory of the test's own.
class PosixFileStream : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(PosixFileStream, WritesTheExactBytes) {
    const std::string bytes = Pattern(3 * 1024 * 1024 + 17);
    {
        TFileStream stream(FromUtf8(dir / "out.bin"), fmCreate);
        stream.WriteBuffer(bytes.data(), bytes.size());
    }
    EXPECT_EQ(ReadAll(dir / "out.bin"), bytes);
}

TEST_F(PosixFileStream, TruncatesALongerExistingFile) {
    WriteAll(dir / "out.bin", std::string(10000, 'x'));
    {
        TFileStream stream(FromUtf8(dir / "out.bin"), fmCreate);
        stream.WriteBuffer("new", 3);
    }
    EXPECT_EQ(ReadAll(dir / "out.bin"), "new");
}

TEST_F(PosixFileStream, CreatingTruncatesEvenWithNothingWritten) {
    WriteAll(dir / "out.bin", "old content");
    { TFileStream stream(FromUtf8(dir / "out.bin"), fmCreate); }
    EXPECT_TRUE(std::filesystem::exists(dir / "out.bin"));
    EXPECT_EQ(std::filesystem::file_size(dir / "out.bin"), 0u);
}

TEST_F(PosixFileStream, AFileHeldByAStreamCannotBeCreatedAgainAndKeepsItsBytes) {
    TFileStream holder(FromUtf8(dir / "held.rtf"), fmCreate);
    holder.WriteBuffer("held", 4);
    try {
        TFileStream second(FromUtf8(dir / "held.rtf"), fmCreate);
        FAIL() << "a second create of a held file succeeded";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(
            ToUtf8(e.Message()).rfind("Cannot create file \"" + (dir / "held.rtf") + "\". ", 0), 0u)
            << ToUtf8(e.Message());
    }
    EXPECT_EQ(ReadAll(dir / "held.rtf"), "held");
}

TEST_F(PosixFileStream, AFullDeviceRaisesWriteError) {
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    std::filesystem::create_symlink("/dev/full", dir / "full.bin");
    TFileStream stream(FromUtf8(dir / "full.bin"), fmCreate);
    const std::string bytes = Pattern(10);
    EXPECT_THROW(stream.WriteBuffer(bytes.data(), bytes.size()), EWriteError);
}

TEST_F(PosixFileStream, CreateInAMissingDirectoryNamesTheAbsolutePath) {
    InDirectory inside(dir.Path());
    try {
        TFileStream stream(u"missing/Clipboard.rtf", fmCreate);
        FAIL() << "no failure raised";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(ToUtf8(e.Message()), "Cannot create file \"" + (dir / "missing/Clipboard.rtf") +
                                           "\". No such file or directory");
    }
}

TEST_F(PosixFileStream, ANonAsciiNameReachesTheFileSystemAsUtf8) {
    {
        TFileStream stream(FromUtf8(dir / "Zw\xC3\xB6lf \xE2\x82\xAC.rtf"), fmCreate);
        stream.WriteBuffer("x", 1);
    }
    EXPECT_EQ(ReadAll(dir / "Zw\xC3\xB6lf \xE2\x82\xAC.rtf"), "x");
}

} // namespace
