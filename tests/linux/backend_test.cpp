// The parts of the Linux clipboard that need no display: format identifiers, the block that a
// transfer fills, the sink that fills it and the store that holds it, and the balance of the
// clipboard count when a transfer raises.
#include "Clipbrd.h"
#include "Platform.h"
#include "SysUtils.h"
#include "posix/BlockStore.h"
#include "posix/MappedBlock.h"
#include "posix/MemoryBound.h"
#include "posix/MemorySink.h"

#include "pattern.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vcl::String;
using vcl::platform::DefaultClipboard;
using vcl::platform::posix::MappedBlock;

TEST(FormatIdentifiers, StableDistinctAndWithinAWord) {
    auto& clipboard = DefaultClipboard();
    const unsigned rtf = clipboard.RegisterFormat(u"Rich Text Format");
    const unsigned html = clipboard.RegisterFormat(u"HTML Format");
    EXPECT_GE(rtf, 0xC000u);
    EXPECT_NE(rtf, html);
    EXPECT_EQ(clipboard.RegisterFormat(u"Rich Text Format"), rtf);
    EXPECT_EQ(clipboard.RegisterFormat(u""), 0u);

    // Every identifier handed out fits the Word TClipboard takes; once the range is used up,
    // new names are refused rather than wrapped onto old identifiers.
    std::set<unsigned> seen = {rtf, html};
    unsigned refused = 0;
    for (int i = 0; i < 0x4100; ++i) {
        const unsigned id = clipboard.RegisterFormat(u"name " + vcl::FromUtf8(std::to_string(i)));
        if (id == 0) {
            ++refused;
            continue;
        }
        EXPECT_LE(id, 0xFFFFu);
        EXPECT_TRUE(seen.insert(id).second) << "identifier " << id << " given twice";
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(clipboard.RegisterFormat(u"HTML Format"), html);
}

TEST(FormatIdentifiers, UnknownIdentifiersHaveNoBlock) {
    auto& clipboard = DefaultClipboard();
    EXPECT_EQ(clipboard.BlockSize(nullptr), 0u);
    EXPECT_EQ(clipboard.Lock(nullptr), nullptr);
    int stranger = 0;
    EXPECT_EQ(clipboard.BlockSize(&stranger), 0u);
    EXPECT_EQ(clipboard.Lock(&stranger), nullptr);
    EXPECT_FALSE(clipboard.IsFormatAvailable(1)); // a predefined format: never offered here
}

TEST(MappedBlock, GrowsPastAShortReservationKeepingEveryByte) {
    MappedBlock block;
    block.TryReserve(10); // an INCR hint far too short
    std::vector<unsigned char> expected;
    for (unsigned chunk = 0; chunk < 40; ++chunk) {
        const auto bytes = Pattern(100'000 + chunk * 977, chunk);
        std::memcpy(block.Append(bytes.size()), bytes.data(), bytes.size());
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    block.Fit();
    ASSERT_EQ(block.Size(), expected.size());
    EXPECT_EQ(std::memcmp(block.Data(), expected.data(), expected.size()), 0);
}

TEST(MappedBlock, EmptyBlockHasAnAddress) {
    MappedBlock block;
    block.Fit();
    EXPECT_EQ(block.Size(), 0u);
    EXPECT_NE(block.Data(), nullptr);
}

TEST(MappedBlock, AbsurdHintIsNoFailure) {
    MappedBlock block;
    block.TryReserve(SIZE_MAX - 10);
    std::memcpy(block.Append(3), "abc", 3);
    block.Fit();
    ASSERT_EQ(block.Size(), 3u);
    EXPECT_EQ(std::memcmp(block.Data(), "abc", 3), 0);
}

// Replies and pipes into one block: what a pipe holds now and no more, nothing from an empty or
// ended pipe, and a conversion started again drops what came before it.
TEST(MemorySink, TakesRepliesAndPipesIntoOneBlock) {
    vcl::platform::posix::MemorySink sink;
    sink.Expect(10); // a hint far too short
    const auto first = Pattern(300'000, 1);
    sink.Append(first.data(), first.size());
    sink.Truncate(1000); // the window was destroyed: started again after 1000 bytes
    std::vector<unsigned char> expected(first.begin(), first.begin() + 1000);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_EQ(sink.TakeFrom(ends[0]), 0u) << "an empty pipe gave bytes";
    const auto second = Pattern(40'000, 2);
    ASSERT_EQ(::write(ends[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
    EXPECT_EQ(sink.TakeFrom(ends[0]), second.size());
    EXPECT_EQ(sink.TakeFrom(ends[0]), 0u);
    expected.insert(expected.end(), second.begin(), second.end());
    ::close(ends[1]);
    EXPECT_EQ(sink.TakeFrom(ends[0]), 0u) << "an ended pipe gave bytes";
    ::close(ends[0]);

    ASSERT_EQ(sink.Size(), expected.size());
    const auto whole = sink.Finish();
    EXPECT_EQ(sink.Size(), 0u);
    ASSERT_EQ(whole->Size(), expected.size());
    const void* bytes = whole->Lock();
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, expected.data(), expected.size()), 0);
    whole->Unlock();

    // Even an empty block has an address to write nothing from.
    vcl::platform::posix::MemorySink empty;
    const auto none = empty.Finish();
    EXPECT_EQ(none->Size(), 0u);
    EXPECT_NE(none->Lock(), nullptr);
}

// A stored block as a spooled one behaves: mapped at the first lock, let go at the last unlock.
class CountingBlock final : public vcl::platform::posix::StoredBlock {
public:
    explicit CountingBlock(bool Maps) : maps_(Maps) {}
    std::size_t Size() const override { return 5; }
    void* Lock() override {
        ++maps;
        return maps_ ? bytes_ : nullptr;
    }
    void Unlock() override { ++unmaps; }

    int maps = 0;
    int unmaps = 0;

private:
    bool maps_;
    char bytes_[5] = {'a', 'b', 'c', 'd', 'e'};
};

TEST(BlockStore, LocksAsGlobalMemoryAndMapsOncePerLockedSpell) {
    vcl::platform::posix::BlockStore store;
    auto owned = std::make_unique<CountingBlock>(true);
    CountingBlock& block = *owned;
    const vcl::THandle handle = store.Keep(std::move(owned));
    EXPECT_EQ(store.Size(handle), 5u);

    void* address = store.Lock(handle);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(store.Lock(handle), address);
    EXPECT_TRUE(store.Unlock(handle)) << "still locked once";
    EXPECT_FALSE(store.Unlock(handle));
    EXPECT_FALSE(store.Unlock(handle)) << "an unlock too many";
    EXPECT_EQ(block.maps, 1);
    EXPECT_EQ(block.unmaps, 1);
    ASSERT_NE(store.Lock(handle), nullptr);
    EXPECT_EQ(block.maps, 2);
    EXPECT_FALSE(store.Unlock(handle));

    // A block that cannot be mapped counts no lock.
    auto failing = std::make_unique<CountingBlock>(false);
    CountingBlock& unmappable = *failing;
    const vcl::THandle other = store.Keep(std::move(failing));
    EXPECT_EQ(store.Lock(other), nullptr);
    EXPECT_FALSE(store.Unlock(other));
    EXPECT_EQ(unmappable.unmaps, 0);

    store.Clear();
    EXPECT_EQ(store.Size(handle), 0u);
    EXPECT_EQ(store.Lock(handle), nullptr);
    EXPECT_FALSE(store.Unlock(handle));
}

// The bound on a block's growth, from what the system reports: files laid out as /proc and
// /sys/fs/cgroup lay them out, under a folder of the test's own.
class FakeSystem {
public:
    FakeSystem() {
        char name[] = "/tmp/memorybound-XXXXXX";
        root_ = ::mkdtemp(name);
    }
    ~FakeSystem() { std::filesystem::remove_all(root_); }
    void Write(const std::string& Path, const std::string& Text) {
        const std::filesystem::path file = root_ + Path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << Text;
    }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = MiB << 10;
const std::string Meminfo16GiB = "MemTotal:       16777216 kB\nMemFree:  100 kB\n"
                                 "MemAvailable:   12582912 kB\n";

TEST(MemoryBound, TightestCgroupWinsAndKeepsRoom) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::uint64_t limit, usage, left;
    };
    const std::string v2 = "/sys/fs/cgroup/user.slice/app.scope/";
    const std::string v1 = "/sys/fs/cgroup/memory/box/app/";
    const Case cases[] = {
        {"v2, own limit; reclaimable cache is not usage",
         {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
          {v2 + "memory.max", std::to_string(GiB) + "\n"},
          {v2 + "memory.current", std::to_string(600 * MiB) + "\n"},
          {v2 + "memory.stat", "anon 1\ninactive_file " + std::to_string(100 * MiB) + "\n"},
          {"/sys/fs/cgroup/user.slice/memory.max", "max\n"},
          {"/sys/fs/cgroup/user.slice/memory.current", "0\n"}},
         GiB,
         500 * MiB,
         GiB - 500 * MiB - GiB / 8},
        {"v2, an ancestor has less left",
         {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
          {v2 + "memory.max", "max\n"},
          {v2 + "memory.current", std::to_string(300 * MiB)},
          {"/sys/fs/cgroup/user.slice/memory.max", std::to_string(800 * MiB)},
          {"/sys/fs/cgroup/user.slice/memory.current", std::to_string(700 * MiB)}},
         800 * MiB,
         700 * MiB,
         0},
        {"v1 memory controller beside v2 (hybrid); v1's \"no limit\" at the root",
         {{"/proc/self/cgroup", "9:name=systemd:/\n4:memory:/box/app\n0::/\n"},
          {v1 + "memory.limit_in_bytes", std::to_string(512 * MiB)},
          {v1 + "memory.usage_in_bytes", std::to_string(100 * MiB)},
          {v1 + "memory.stat", "cache 5\ntotal_inactive_file 0\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712"},
          {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "1"}},
         512 * MiB,
         100 * MiB,
         512 * MiB - 100 * MiB - 64 * MiB},
        {"a small limit keeps its least room back",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/sys/fs/cgroup/a/memory.max", std::to_string(64 * MiB)},
          {"/sys/fs/cgroup/a/memory.current", std::to_string(40 * MiB)}},
         64 * MiB,
         40 * MiB,
         64 * MiB - 40 * MiB - 16 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        for (const auto& [path, text] : c.files) {
            system.Write(path, text);
        }
        const auto report = vcl::platform::posix::ReadMemoryReport(system.Root());
        EXPECT_EQ(report.cgroupLimit, c.limit);
        EXPECT_EQ(report.cgroupUsage, c.usage);
        EXPECT_EQ(vcl::platform::posix::MemoryLeft(report), c.left);
    }
}

TEST(MemoryBound, WithoutALimitTheMachineKeepsAnEighth) {
    FakeSystem system;
    system.Write("/proc/self/cgroup", "0::/\n");
    system.Write("/proc/meminfo", Meminfo16GiB);
    const auto report = vcl::platform::posix::ReadMemoryReport(system.Root());
    EXPECT_EQ(report.cgroupLimit, vcl::platform::posix::NoLimit);
    EXPECT_EQ(report.memAvailable, 12 * GiB);
    EXPECT_EQ(vcl::platform::posix::MemoryLeft(report), 10 * GiB);

    // A machine nearly out of memory gives nothing more, and the lesser of two bounds holds.
    vcl::platform::posix::MemoryReport low = report;
    low.memAvailable = 100 * MiB;
    EXPECT_EQ(vcl::platform::posix::MemoryLeft(low), 0u);
    low.memAvailable = 12 * GiB;
    low.cgroupLimit = GiB;
    low.cgroupUsage = 0;
    EXPECT_EQ(vcl::platform::posix::MemoryLeft(low), GiB - GiB / 8);
}

// Under an address-space limit the block stops growing with room to spare for the rest of the
// process (the box that reports it), in a child process of its own.
TEST(MemoryBound, BlockStopsShortOfTheAddressSpaceLimit) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::size_t mapped = 0;
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) {
                mapped = std::stoull(line.substr(7)) * 1024;
            }
        }
        const rlimit limit{mapped + 512 * MiB, mapped + 512 * MiB};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            ::_exit(10);
        }
        MappedBlock block;
        std::size_t grown = 0;
        try {
            for (;;) {
                std::memset(block.Append(MiB), 1, MiB);
                grown += MiB;
            }
        } catch (const std::bad_alloc&) {
        }
        if (grown == 0 || grown > 512 * MiB) {
            ::_exit(11);
        }
        // With the block still held, the rest of the process can still map what it needs.
        void* more =
            ::mmap(nullptr, 32 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ::_exit(more == MAP_FAILED ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: grew nothing or too far, "
                                         "12: no room left beside the block";
}

// A system clipboard whose transfers break off, as the X11 one's do when an owner goes silent.
class BreakingClipboard final : public vcl::platform::SystemClipboard {
public:
    unsigned RegisterFormat(const String&) override { return 0xC000; }
    bool IsFormatAvailable(unsigned) override {
        throw vcl::platform::TransferBroken(vcl::platform::Breakdown::OwnerSilent);
    }
    bool Open(vcl::THandle, int&) override {
        ++opens;
        return true;
    }
    void Close() override { ++closes; }
    vcl::THandle GetData(unsigned) override {
        throw vcl::platform::TransferBroken(vcl::platform::Breakdown::OwnerQuit);
    }
    std::size_t BlockSize(vcl::THandle) override { return 0; }
    void* Lock(vcl::THandle) override { return nullptr; }
    bool Unlock(vcl::THandle) override { return false; }

    int opens = 0;
    int closes = 0;
};

TEST(BrokenTransfer, LeavesTheClipboardCountBalanced) {
    BreakingClipboard system;
    vcl::TClipboard clipboard(system);
    clipboard.Open(); // SaveFile's outer open
    try {
        clipboard.GetAsHandle(0xC000);
        ADD_FAILURE() << "no failure raised";
    } catch (const vcl::EClipboardException& e) {
        EXPECT_EQ(e.Message(), u"Cannot get clipboard data: the program holding the clipboard "
                               u"quit during the transfer");
    }
    EXPECT_EQ(clipboard.OpenCount(), 1);
    clipboard.Close();
    EXPECT_EQ(clipboard.OpenCount(), 0);
    EXPECT_EQ(system.opens, 1);
    EXPECT_EQ(system.closes, 1); // the system clipboard is closed again, its blocks freed
}

// A block whose store fails (a spool file on a full disk) fails as the file's write does.
TEST(BrokenTransfer, AFailedStoreIsAWriteError) {
    class FailingStore final : public vcl::platform::SystemClipboard {
    public:
        unsigned RegisterFormat(const String&) override { return 0xC000; }
        bool IsFormatAvailable(unsigned) override { throw vcl::platform::StoreFailed(ENOSPC); }
        bool Open(vcl::THandle, int&) override { return true; }
        void Close() override {}
        vcl::THandle GetData(unsigned) override { throw vcl::platform::StoreFailed(ENOSPC); }
        std::size_t BlockSize(vcl::THandle) override { return 0; }
        void* Lock(vcl::THandle) override { return nullptr; }
        bool Unlock(vcl::THandle) override { return false; }
    } system;
    vcl::TClipboard clipboard(system);
    for (const bool asking : {true, false}) {
        try {
            asking ? (void)clipboard.HasFormat(0xC000) : (void)clipboard.GetAsHandle(0xC000);
            ADD_FAILURE() << "no failure raised";
        } catch (const vcl::EWriteError& e) {
            EXPECT_EQ(e.Message(), u"Stream write error");
        }
    }
    EXPECT_EQ(clipboard.OpenCount(), 0);
}

TEST(BrokenTransfer, AskingForTheTargetsSaysWhyItBrokeOff) {
    BreakingClipboard system;
    vcl::TClipboard clipboard(system);
    try {
        clipboard.HasFormat(0xC000);
        ADD_FAILURE() << "no failure raised";
    } catch (const vcl::EClipboardException& e) {
        EXPECT_EQ(
            e.Message(),
            u"Cannot get clipboard data: the program holding the clipboard stopped answering");
    }
    EXPECT_EQ(clipboard.OpenCount(), 0);
}

} // namespace
