// The file stream: its write loop against writes that fall short, fail or stall, and the real
// POSIX files underneath.
#include "fakes.h"
#include "tempdir.h"

#include "Classes.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vcl;

namespace {

// Makes content that depends on position. The term i * 7 alone would repeat every 256 bytes; i /
// 251 shifts it, so byte 0 is 0 and byte 256 is 1. A piece that is lost or lands in the wrong
// place therefore tends to show in a comparison.
std::string Pattern(std::size_t Size) {
    std::string bytes(Size, '\0');
    for (std::size_t i = 0; i < Size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

// Replaces only the file backend. The fake is declared ahead of before_, so it is fully built by
// the time it is installed.
class WriteLoop : public ::testing::Test {
protected:
    WriteLoop() : before_(platform::InstallFiles(&files)) {}
    ~WriteLoop() override { platform::InstallFiles(before_); }

    fake::Log calls;
    fake::Files files{calls};

private:
    platform::SystemFiles* before_;
};

// Writes that take less than they are given: the loop asks again for the rest, in order.
struct ShortWrite {
    const char* name;
    std::size_t size;  // bytes to write
    std::size_t limit; // bytes per write
    int writes;        // system writes made
};

class WriteLoopShort : public WriteLoop, public ::testing::WithParamInterface<ShortWrite> {};

TEST_P(WriteLoopShort, RepeatsForTheRemainderInOrder) {
    const ShortWrite& w = GetParam();
    const std::string bytes = Pattern(w.size);
    files.LimitWrites(w.limit);
    {
        TFileStream stream(u"out.bin", fmCreate);
        stream.WriteBuffer(bytes.data(), bytes.size());
    }
    EXPECT_EQ(files.Content(u"out.bin"), bytes);
    EXPECT_EQ(files.Writes(), w.writes);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLoopShort,
                         ::testing::Values(ShortWrite{"ShortWrites", 1000, 300, 4},
                                           ShortWrite{"OneByteAtATime", 97, 1, 97}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BrokenWrite {
    const char* name;
    std::size_t limit;          // bytes per write, 0 for all
    int failingWrite;           // 1-based, 0 for none
    bool stall;                 // writes make no progress
    std::size_t kept;           // bytes in the file afterwards
    int writes;                 // system writes made
    bool refuseReserve = false; // the announced count refused (no room, no place for the file)
};

class WriteLoopFailure : public WriteLoop, public ::testing::WithParamInterface<BrokenWrite> {};

TEST_P(WriteLoopFailure, RaisesWriteErrorAndStops) {
    const BrokenWrite& b = GetParam();
    files.LimitWrites(b.limit);
    if (b.failingWrite != 0) {
        files.FailWrite(b.failingWrite);
    }
    if (b.stall) {
        files.StallWrites();
    }
    if (b.refuseReserve) {
        files.RefuseReserve();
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
                                           BrokenWrite{"NoProgress", 0, 0, true, 0, 1},
                                           BrokenWrite{"AnnouncementRefused", 0, 0, false, 0, 0,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteLoop, CountZeroMakesNoSystemCall) {
    TFileStream stream(u"out.bin", fmCreate);
    // Drops the "create" entry. The stream's own "closefile" comes only after the check, when the
    // stream goes out of scope.
    calls.clear();
    stream.WriteBuffer(nullptr, 0);
    const char byte = 'x';
    stream.WriteBuffer(&byte, 0);
    EXPECT_TRUE(calls.empty());
}

// The whole count is announced before the first write, so a backend can keep the earlier file
// until it is written, and claim the room first; a refusal writes nothing.
TEST_F(WriteLoop, TheWholeCountIsAnnouncedBeforeTheFirstWrite) {
    const std::string bytes = Pattern(1000);
    files.LimitWrites(300);
    {
        TFileStream stream(u"out.bin", fmCreate);
        stream.WriteBuffer(bytes.data(), bytes.size());
        stream.WriteBuffer(bytes.data(), 0);
    }
    ASSERT_EQ(files.Announcements().size(), 2u);
    EXPECT_EQ(files.Announcements()[0].count, 1000u);
    EXPECT_EQ(files.Announcements()[0].writesBefore, 0);
    EXPECT_EQ(files.Announcements()[1].count, 0u);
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
    // A constructor that throws gets no destructor call, so a lone "create" is the whole log.
    EXPECT_EQ(calls, (fake::Log{"create"})) << "a file that was never created got closed";
}

// The real backend, in a directory of the test's own.
class PosixFileStream : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(PosixFileStream, WritesTheExactBytes) {
    // The odd 17 bytes make the size no multiple of a power-of-two buffer, so a last, shorter
    // piece is covered too.
    const std::string bytes = Pattern(3 * 1024 * 1024 + 17);
    {
        TFileStream stream(FromUtf8(dir / "out.bin"), fmCreate);
        stream.WriteBuffer(bytes.data(), bytes.size());
    }
    EXPECT_EQ(ReadAll(dir / "out.bin"), bytes);
}

// Without truncation, 9997 of the old bytes would follow "new".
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
        // Searching backwards from position 0 can match only at the start, so this tests a prefix
        // and leaves the system's reason open.
        EXPECT_EQ(
            ToUtf8(e.Message()).rfind("Cannot create file \"" + (dir / "held.rtf") + "\". ", 0), 0u)
            << ToUtf8(e.Message());
    }
    // The second create has to be refused before it truncates anything, or the file would be empty
    // here.
    EXPECT_EQ(ReadAll(dir / "held.rtf"), "held");
}

TEST_F(PosixFileStream, AFullDeviceRaisesWriteError) {
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    // The Linux full device can be opened but fails writes with "no space left", so the failure
    // comes from the write and not from the create.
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

// The create's failure text for Path, as the stream raises it (the display adds the stop).
std::string CreateFailure(const std::string& Path) {
    // On success the stream is closed at once and an empty file stays behind. The text returned
    // then matches no expected message, so the comparison in the test fails.
    try {
        TFileStream stream(FromUtf8(Path), fmCreate);
    } catch (const EFCreateError& e) {
        return ToUtf8(e.Message());
    }
    return "no failure";
}

TEST_F(PosixFileStream, CreateInAFolderRemovedUnderUsNamesThatFolder) {
    const std::string gone = dir / "gone";
    std::filesystem::create_directory(gone);
    InDirectory inside(gone);
    // The process still stands in the removed folder, where getcwd fails on Linux. The message
    // nevertheless has to give the folder's former path.
    std::filesystem::remove(gone);
    EXPECT_EQ(CreateFailure("Clipboard.rtf"),
              "Cannot create file \"" + gone + "/Clipboard.rtf\". No such file or directory");
}

// How another program holds a file.
enum class LockKind { Flock, Posix, OpenFileDescription };

// A child process that holds Path with a lock of Kind until it is released.
class LockHolder {
public:
    // Two pipes join parent and child. Over the first the child sends one byte, 'L' for locked or
    // 'F' for failed, and the constructor waits for it, so the lock is settled on return. The
    // second never carries data: the child blocks reading it until the parent closes its end.
    LockHolder(const std::string& Path, LockKind Kind) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        // A separate process is needed because classic record locks belong to a process and don't
        // conflict within it. The child closes its own copy of release[1]; with that open, its
        // read would never see the end of the pipe.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(Path.c_str(), O_RDWR);
            // Zero start and length mean the whole file, to its end however far it grows. The
            // zeroed process id is also what locks on an open file description require.
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            bool locked = false;
            // Each kind is asked for without waiting, so a conflict is reported as 'F' instead of
            // hanging the test. A failed open ends up there too, as locking descriptor -1 fails.
            switch (Kind) {
            case LockKind::Flock:
                locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
                break;
            case LockKind::Posix:
                locked = ::fcntl(fd, F_SETLK, &whole) == 0;
                break;
            case LockKind::OpenFileDescription:
                locked = ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
                break;
            }
            const char said = locked ? 'L' : 'F';
            if (::write(ready[1], &said, 1) != 1) {
                ::_exit(1);
            }
            char ignored;
            while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char said = 0;
        // A child that dies before reporting makes the read return 0, since the parent has closed
        // its own write end. That counts as not locked.
        locked_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'L';
        ::close(ready[0]);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // The pipe has to be closed before the wait, because the child exits only then. Once waitpid
    // returns, the child's locks are gone and the file can be created again.
    ~LockHolder() {
        if (release_ >= 0) {
            ::close(release_);
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool Locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

class LockedByAnotherProgram : public PosixFileStream,
                               public ::testing::WithParamInterface<LockKind> {};

TEST_P(LockedByAnotherProgram, IsNotCreatedAndKeepsItsBytes) {
    const std::string path = dir / "Clipboard.rtf";
    WriteAll(path, "an earlier export");
    {
        LockHolder holder(path, GetParam());
        ASSERT_TRUE(holder.Locked());
        EXPECT_EQ(CreateFailure(path),
                  "Cannot create file \"" + path + "\". " + ToUtf8(SysErrorMessage(EBUSY)));
        // These locks are advisory, so a plain read works while the child still holds the file.
        EXPECT_EQ(ReadAll(path), "an earlier export");
    }
    // Once the other program lets go, the file is ours again.
    {
        TFileStream stream(FromUtf8(path), fmCreate);
        stream.WriteBuffer("new", 3);
    }
    EXPECT_EQ(ReadAll(path), "new");
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockedByAnotherProgram,
                         ::testing::Values(LockKind::Flock, LockKind::Posix,
                                           LockKind::OpenFileDescription),
                         [](const auto& info) {
                             switch (info.param) {
                             case LockKind::Flock:
                                 return "Flock";
                             case LockKind::Posix:
                                 return "Posix";
                             default:
                                 return "OpenFileDescription";
                             }
                         });

TEST_F(PosixFileStream, TheStreamHoldsTheFileAgainstRecordLocksToo) {
    const std::string path = dir / "held.rtf";
    TFileStream holder(FromUtf8(path), fmCreate);
    // A lock on an open file description conflicts with other descriptions even within one
    // process, so this second descriptor can play the other program without a fork.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_NE(::fcntl(fd, F_OFD_SETLK, &whole), 0) << "another program could lock it";
    ::close(fd);
}

// A FIFO where the file goes, and a reader of it on a thread of the test's own.
class Fifo : public PosixFileStream {
protected:
    Fifo() : path(dir / "Clipboard.rtf") {
        if (::mkfifo(path.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo failed";
        }
    }
    // Covers a test that ends before Finish: destroying a thread that is still joinable would
    // terminate the process.
    ~Fifo() override {
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    // Opens the FIFO for reading, reads Limit bytes (all when negative) and closes it; with
    // Stall, stops reading after Limit bytes until Resume.
    void Read(long Limit, bool Stall = false) {
        reader_ = std::thread([this, Limit, Stall] {
            // Opened without waiting for a writer, so the test knows the reader is there
            // before the stream opens, as with a reader already waiting in its open.
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            // Set even if the open failed, so the waiting test goes on; the loop below is then
            // skipped.
            opened = true;
            char chunk[65536];
            while (fd >= 0 && (Limit < 0 || static_cast<long>(got.size()) < Limit)) {
                pollfd data{fd, POLLIN, 0};
                // Polled before reading, because a non-blocking read of a FIFO without a writer
                // gives 0 and would pass for a writer that has closed. The minute's limit ends the
                // thread if no data comes.
                if (::poll(&data, 1, 60000) <= 0) {
                    break;
                }
                std::size_t want = sizeof chunk;
                // Keeps the total from passing Limit: for 100000 bytes, a full first chunk of
                // 65536 leaves at most 34464 for the next read.
                if (Limit >= 0) {
                    want = std::min(want, static_cast<std::size_t>(Limit) - got.size());
                }
                const ssize_t n = ::read(fd, chunk, want);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    break; // the writer closed it
                }
                if (n > 0) {
                    got.append(chunk, static_cast<std::size_t>(n));
                }
            }
            // The FIFO stays open but unread, so the writer meets a full pipe and not a closed
            // one.
            while (Stall && !resume) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
        while (!opened) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // A stalled reader ends only once resume is set, so that comes before the join. After the join
    // the thread is done with the plain string it filled, and the test may read it.
    void Finish() {
        resume = true;
        reader_.join();
    }

    const std::string path;
    std::string got;
    std::atomic<bool> opened{false};
    std::atomic<bool> resume{false};

private:
    std::thread reader_;
};

TEST_F(Fifo, WithoutAReaderIsNotCreatedAndNeverWaits) {
    EXPECT_EQ(CreateFailure(path),
              "Cannot create file \"" + path + "\". " + ToUtf8(SysErrorMessage(ENXIO)));
    // Shows that the refused create left the FIFO in place and put no regular file there.
    struct stat still {};
    ASSERT_EQ(::stat(path.c_str(), &still), 0);
    EXPECT_TRUE(S_ISFIFO(still.st_mode));
}

TEST_F(Fifo, AReaderGetsEveryByteOfABlockBeyondThePipesBuffer) {
    const std::string bytes = Pattern(3 * 1024 * 1024 + 5);
    Read(-1);
    {
        TFileStream stream(FromUtf8(path), fmCreate);
        stream.WriteBuffer(bytes.data(), bytes.size());
    }
    // Has to follow the end of the stream's scope: a reader without a limit stops only when the
    // writer has closed.
    Finish();
    // Compared as a plain condition so that a failure prints the two sizes and not megabytes of
    // data.
    EXPECT_TRUE(got == bytes) << got.size() << " bytes read of " << bytes.size();
}

struct ReaderFault {
    const char* name;
    long reads; // bytes read before the reader stops
    bool stall; // stops reading but keeps the FIFO open, else closes it
};

class FifoReaderFault : public Fifo, public ::testing::WithParamInterface<ReaderFault> {};

// A reader that stops reading or goes away ends the write with a failure, bounded, and the
// process lives (no SIGPIPE).
TEST_P(FifoReaderFault, RaisesWriteError) {
    const ReaderFault& fault = GetParam();
    // Far more than the 100000 bytes read plus a pipe's default 64 KiB buffer, so the write can't
    // finish before the reader's fault is felt.
    const std::string bytes = Pattern(1024 * 1024);
    Read(fault.reads, fault.stall);
    {
        TFileStream stream(FromUtf8(path), fmCreate);
        EXPECT_THROW(stream.WriteBuffer(bytes.data(), bytes.size()), EWriteError);
    }
    Finish();
    EXPECT_EQ(got, bytes.substr(0, static_cast<std::size_t>(fault.reads)));
}

INSTANTIATE_TEST_SUITE_P(Cases, FifoReaderFault,
                         ::testing::Values(ReaderFault{"StopsReading", 100000, true},
                                           ReaderFault{"GoesAway", 100000, false},
                                           ReaderFault{"ReadsNothing", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PosixFileStream, TheNullDeviceTakesEverything) {
    std::filesystem::create_symlink("/dev/null", dir / "null.bin");
    const std::string bytes = Pattern(3 * 1024 * 1024);
    {
        TFileStream stream(FromUtf8(dir / "null.bin"), fmCreate);
        stream.WriteBuffer(bytes.data(), bytes.size());
    }
    // The check follows the link, so it also shows that creating didn't replace the link with a
    // regular file.
    EXPECT_TRUE(std::filesystem::is_character_file(dir / "null.bin"));
}

TEST_F(PosixFileStream, ANonAsciiNameReachesTheFileSystemAsUtf8) {
    {
        // The name holds a two-byte and a three-byte UTF-8 sequence. It is converted for the
        // stream but read back by its raw bytes, so the stream has to arrive at exactly the same
        // ones.
        TFileStream stream(FromUtf8(dir / "Zw\xC3\xB6lf \xE2\x82\xAC.rtf"), fmCreate);
        stream.WriteBuffer("x", 1);
    }
    EXPECT_EQ(ReadAll(dir / "Zw\xC3\xB6lf \xE2\x82\xAC.rtf"), "x");
}

} // namespace
