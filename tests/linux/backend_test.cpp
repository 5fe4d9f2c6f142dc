// The parts of the Linux clipboard that need no display: format identifiers, the block that a
// transfer fills, the sinks that fill it (in memory, or spooled to disk and put in place of the
// file by the file side) and the store that holds it, and the balance of the clipboard count when
// a transfer raises.
#include "Clipbrd.h"
#include "Platform.h"
#include "SysUtils.h"
#include "posix/BlockStore.h"
#include "posix/MappedBlock.h"
#include "posix/MemoryBound.h"
#include "posix/MemorySink.h"
#include "posix/Spool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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

std::vector<unsigned char> Pattern(std::size_t Size, unsigned Seed) {
    std::vector<unsigned char> bytes(Size);
    std::uint32_t x = Seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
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

namespace spool {

using vcl::platform::posix::Placement;
using vcl::platform::posix::Spool;

// A folder of the test's own, under Base.
class Folder {
public:
    explicit Folder(const std::string& Base = "/tmp") {
        std::string name = Base + "/spool-XXXXXX";
        path_ = ::mkdtemp(name.data());
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& Name) const { return path_ + "/" + Name; }
    // Every name in the folder.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

private:
    std::string path_;
};

// A file system of its own, mounted for the test (root only): a small tmpfs, or a loop image.
class Mount {
public:
    // A tmpfs of Size ("8m").
    static std::unique_ptr<Mount> Tmpfs(const std::string& Size) {
        auto mount = std::unique_ptr<Mount>(new Mount());
        if (::mount("tmpfs", mount->dir_.Path().c_str(), "tmpfs", 0,
                    ("size=" + Size + ",mode=0777").c_str()) != 0) {
            return nullptr;
        }
        mount->mounted_ = true;
        return mount;
    }
    // A loop image of Megabytes made by Mkfs ("mkfs.xfs -q"); null where that cannot be had.
    static std::unique_ptr<Mount> Image(const std::string& Mkfs, int Megabytes) {
        auto mount = std::unique_ptr<Mount>(new Mount());
        const std::string image = mount->image_.Path() + "/image";
        const std::string made = "truncate -s " + std::to_string(Megabytes) + "M " + image +
                                 " && " + Mkfs + " " + image +
                                 " >/dev/null 2>&1 && mount -o loop " + image + " " +
                                 mount->dir_.Path() + " 2>/dev/null";
        if (std::system(made.c_str()) != 0) {
            return nullptr;
        }
        mount->mounted_ = true;
        return mount;
    }
    ~Mount() {
        if (mounted_) {
            ::umount2(dir_.Path().c_str(), MNT_DETACH);
        }
    }
    const std::string& Path() const { return dir_.Path(); }
    std::uint64_t FreeBytes() const {
        struct statvfs fs {};
        ::statvfs(dir_.Path().c_str(), &fs);
        return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }

private:
    Mount() = default;
    Folder dir_;
    Folder image_;
    bool mounted_ = false;
};

bool Root() {
    return ::geteuid() == 0;
}

std::vector<unsigned char> ReadAll(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& Path, const std::vector<unsigned char>& Bytes) {
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char*>(Bytes.data()),
               static_cast<std::streamsize>(Bytes.size()));
}

struct stat StatOf(const std::string& Path) {
    struct stat st {};
    EXPECT_EQ(::stat(Path.c_str(), &st), 0) << Path;
    return st;
}

std::unique_ptr<Spool> Spooled(const std::string& Folder, const std::vector<unsigned char>& Bytes) {
    int error = 0;
    auto spool = Spool::Create(Folder, error);
    EXPECT_TRUE(spool) << std::strerror(error);
    if (spool) {
        // In pieces of the X11 chunk's size, as a transfer writes them.
        for (std::size_t at = 0; at < Bytes.size(); at += 256 * 1024) {
            const std::size_t n = std::min<std::size_t>(256 * 1024, Bytes.size() - at);
            EXPECT_TRUE(spool->Append(Bytes.data() + at, n, error)) << std::strerror(error);
        }
    }
    return spool;
}

// Opens and locks an earlier file as the file side does.
int OpenEarlier(const std::string& Path) {
    const int fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << Path;
    EXPECT_FALSE(vcl::platform::posix::HeldElsewhere(fd));
    return fd;
}

// Each earlier state of the file's name, and how the spool is put in its place: the bytes are the
// block's in every case, the inode, owner, mode and links kept wherever the user could tell a new
// file from the earlier one, and no other name left in the folder.
TEST(SpoolPlacement, EachEarlierFileGetsItsWay) {
    struct Case {
        const char* what;
        bool needsRoot;
        // Makes the earlier state in the folder; returns the path the spool is put at.
        std::function<void(const Folder&)> make;
        bool keepsInode; // the earlier file's inode holds the block afterwards
    };
    const auto earlier = Pattern(3 * 1024 * 1024 + 17, 1); // longer than the block
    const Case cases[] = {
        {"no file: linked into place", false, [](const Folder&) {}, false},
        {"a file of ours with one link: replaced, its mode kept", false,
         [&](const Folder& F) {
             WriteAll(F / "Clipboard.rtf", earlier);
             ::chmod((F / "Clipboard.rtf").c_str(), 0604);
         },
         false},
        {"a second hard link: rewritten in place, both names see it", false,
         [&](const Folder& F) {
             WriteAll(F / "Clipboard.rtf", earlier);
             ::link((F / "Clipboard.rtf").c_str(), (F / "other").c_str());
         },
         true},
        {"a symlink: its target rewritten, the link stays", false,
         [&](const Folder& F) {
             WriteAll(F / "target", earlier);
             ::symlink("target", (F / "Clipboard.rtf").c_str());
         },
         true},
        {"an extended attribute (as an ACL is): rewritten, the attribute kept", false,
         [&](const Folder& F) {
             WriteAll(F / "Clipboard.rtf", earlier);
             ::setxattr((F / "Clipboard.rtf").c_str(), "user.note", "x", 1, 0);
         },
         true},
        {"an access control list: rewritten, the list kept", false,
         [&](const Folder& F) {
             WriteAll(F / "Clipboard.rtf", earlier);
             // user::rw- user:65534:r-- group::r-- mask::r-- other::r--, as the kernel keeps it
             const std::uint32_t acl[] = {2,          0x00060001, 0xFFFFFFFF, 0x00040002,
                                          65534,      0x00040004, 0xFFFFFFFF, 0x00040010,
                                          0xFFFFFFFF, 0x00040020, 0xFFFFFFFF};
             ASSERT_EQ(::setxattr((F / "Clipboard.rtf").c_str(), "system.posix_acl_access", acl,
                                  sizeof acl, 0),
                       0)
                 << std::strerror(errno);
         },
         true},
        {"another owner's file: rewritten, its owner and mode kept", true,
         [&](const Folder& F) {
             WriteAll(F / "Clipboard.rtf", earlier);
             ::chown((F / "Clipboard.rtf").c_str(), 65534, 65534);
             ::chmod((F / "Clipboard.rtf").c_str(), 0666);
         },
         true},
    };
    const auto block = Pattern(1024 * 1024 + 5, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !Root()) {
            continue;
        }
        Folder folder;
        c.make(folder);
        const std::string path = folder / "Clipboard.rtf";
        const std::set<std::string> before = folder.Names();
        struct stat was {};
        const bool existed = ::stat(path.c_str(), &was) == 0;
        std::string attribute(8, '\0');
        const bool hadAttribute =
            existed && ::getxattr(path.c_str(), "user.note", attribute.data(), 8) == 1;
        const bool hadAcl =
            existed && ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;

        auto spool = Spooled(folder.Path(), block);
        ASSERT_TRUE(spool);
        EXPECT_EQ(folder.Names(), before) << "the spool has no name";
        const int fd = existed ? OpenEarlier(path) : -1;
        int error = 0;
        Placement how{};
        ASSERT_TRUE(spool->Place("Clipboard.rtf", fd, error, &how)) << std::strerror(error);
        if (fd >= 0) {
            ::close(fd);
        }
        spool.reset();

        EXPECT_EQ(ReadAll(path), block);
        std::set<std::string> after = before;
        after.insert("Clipboard.rtf");
        EXPECT_EQ(folder.Names(), after) << "no other name left";
        const struct stat now = StatOf(path);
        if (!existed) {
            EXPECT_EQ(how, Placement::Linked);
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(now.st_mode & 07777, 0666 & ~mask);
            continue;
        }
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_uid, was.st_uid);
        EXPECT_EQ(now.st_gid, was.st_gid);
        EXPECT_EQ(now.st_nlink, was.st_nlink);
        if (c.keepsInode) {
            EXPECT_TRUE(how == Placement::Rewritten || how == Placement::Cloned);
            EXPECT_EQ(now.st_ino, was.st_ino);
        } else {
            EXPECT_EQ(how, Placement::Replaced);
            EXPECT_NE(now.st_ino, was.st_ino);
        }
        if (hadAttribute) {
            EXPECT_EQ(::getxattr(path.c_str(), "user.note", attribute.data(), 8), 1);
        }
        if (hadAcl) {
            EXPECT_GT(::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), 0);
        }
        struct stat link {};
        if (::lstat((folder / "Clipboard.rtf").c_str(), &link) == 0 &&
            std::string(c.what).find("symlink") != std::string::npos) {
            EXPECT_TRUE(S_ISLNK(link.st_mode));
        }
        if (before.count("other")) {
            EXPECT_EQ(ReadAll(folder / "other"), block);
        }
    }
}

// A file someone made after the check that found none: it is dealt with as an earlier file, and
// one that is held by another program keeps its bytes.
TEST(SpoolPlacement, AFileMadeMeanwhileIsAnEarlierOne) {
    Folder folder;
    const auto block = Pattern(70000, 3);
    const std::string path = folder / "Clipboard.html";
    {
        auto spool = Spooled(folder.Path(), block);
        WriteAll(path, Pattern(10, 4)); // the racing creator
        int error = 0;
        ASSERT_TRUE(spool->Place("Clipboard.html", -1, error)) << std::strerror(error);
        EXPECT_EQ(ReadAll(path), block);
    }
    {
        const auto held = Pattern(10, 5);
        ::unlink(path.c_str());
        auto spool = Spooled(folder.Path(), block);
        WriteAll(path, held);
        const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        int error = 0;
        EXPECT_FALSE(spool->Place("Clipboard.html", -1, error));
        EXPECT_EQ(error, EBUSY);
        ::close(other);
        EXPECT_EQ(ReadAll(path), held);
    }
    EXPECT_EQ(folder.Names(), std::set<std::string>{"Clipboard.html"});
}

TEST(SpoolPlacement, ShorterAndEmptyBlocksLeaveNoTail) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{4095}, std::size_t{100000}}) {
        SCOPED_TRACE(size);
        for (const bool linked : {false, true}) { // replaced, and rewritten through a hard link
            Folder folder;
            const std::string path = folder / "Clipboard.qzf";
            WriteAll(path, Pattern(200000, 6));
            if (linked) {
                ::link(path.c_str(), (folder / "other").c_str());
            }
            const auto block = Pattern(size, 7);
            auto spool = Spooled(folder.Path(), block);
            int error = 0;
            const unsigned char* data = spool->Map(error);
            ASSERT_NE(data, nullptr) << std::strerror(error);
            EXPECT_TRUE(size == 0 || std::memcmp(data, block.data(), size) == 0);
            const int fd = OpenEarlier(path);
            ASSERT_TRUE(spool->Place("Clipboard.qzf", fd, error)) << std::strerror(error);
            ::close(fd);
            EXPECT_EQ(ReadAll(path), block);
        }
    }
}

// Into a folder removed since the spool was made nothing is put, and nothing pretends it was.
TEST(SpoolPlacement, RemovedFolderIsAnError) {
    Folder base;
    const std::string dir = base / "gone";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    auto spool = Spooled(dir, Pattern(1000, 8));
    ASSERT_EQ(::rmdir(dir.c_str()), 0) << "the spool has no name that would keep it";
    int error = 0;
    EXPECT_FALSE(spool->Place("Clipboard.rtf", -1, error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_TRUE(base.Names().empty());
}

TEST(SpoolPlacement, NoUnnamedFileWhereTheFileSystemHasNone) {
    int error = 0;
    EXPECT_EQ(Spool::Create("/sys", error), nullptr);
    EXPECT_EQ(error, EOPNOTSUPP);
    EXPECT_EQ(Spool::Create("/no/such/folder", error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

// What a pipe holds is moved into the spool whole, in order, and its end told.
TEST(SpoolPlacement, TakesWhatAPipeHolds) {
    Folder folder;
    int error = 0;
    auto spool = Spool::Create(folder.Path(), error);
    ASSERT_TRUE(spool);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const auto block = Pattern(300000, 9);
    std::size_t sent = 0;
    bool ended = false;
    while (!ended) {
        if (sent < block.size()) {
            const ssize_t n = ::write(pipe[1], block.data() + sent, block.size() - sent);
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
            if (sent == block.size()) {
                ::close(pipe[1]);
            }
        }
        const std::int64_t got = spool->TakeFrom(pipe[0], error);
        ASSERT_TRUE(got >= 0 || error == EAGAIN) << std::strerror(error);
        ended = got == 0;
    }
    ::close(pipe[0]);
    ASSERT_EQ(spool->Size(), block.size());
    const unsigned char* data = spool->Map(error);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, block.data(), block.size()), 0);
}

// A full disk while spooling says so, and the space comes back with the spool; a full disk while
// rewriting in place leaves the earlier file whole, its time unchanged, nothing else in the
// folder.
TEST(SpoolOnAFullDisk, SpoolingAndRewritingSayNoAndKeepTheEarlierFile) {
    if (!Root()) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    auto fs = Mount::Tmpfs("8m");
    ASSERT_TRUE(fs);
    const std::uint64_t empty = fs->FreeBytes();
    {
        int error = 0;
        auto spool = Spool::Create(fs->Path(), error);
        ASSERT_TRUE(spool);
        const auto piece = Pattern(1024 * 1024, 10);
        bool full = false;
        for (int i = 0; i < 16 && !full; ++i) {
            full = !spool->Append(piece.data(), piece.size(), error);
        }
        EXPECT_TRUE(full);
        EXPECT_EQ(error, ENOSPC);
    }
    EXPECT_EQ(fs->FreeBytes(), empty) << "the spool's space came back";

    // 1 MiB earlier (with a second link: rewritten in place), 5 MiB block: the spool fits, the
    // room to rewrite does not.
    const std::string path = fs->Path() + "/Clipboard.rtf";
    const auto earlier = Pattern(1024 * 1024, 11);
    WriteAll(path, earlier);
    ASSERT_EQ(::link(path.c_str(), (fs->Path() + "/other").c_str()), 0);
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    const std::uint64_t withEarlier = fs->FreeBytes();
    {
        auto spool = Spooled(fs->Path(), Pattern(5 * 1024 * 1024, 12));
        ASSERT_TRUE(spool);
        const int fd = OpenEarlier(path);
        int error = 0;
        EXPECT_FALSE(spool->Place("Clipboard.rtf", fd, error));
        EXPECT_EQ(error, ENOSPC);
        ::close(fd);
    }
    EXPECT_EQ(ReadAll(path), earlier);
    EXPECT_EQ(StatOf(path).st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(StatOf(path).st_size, 1024 * 1024);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fs->Path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Clipboard.rtf", "other"}));
    EXPECT_EQ(fs->FreeBytes(), withEarlier) << "the reserved room and the spool came back";
}

// An owner that sends without end stops a large spool where its file system would keep less
// than a 32nd of its size, before the file system's own end, and the room comes back.
TEST(SpoolOnAFullDisk, ALargeSpoolLeavesTheFileSystemRoom) {
    if (!Root()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    auto fs = Mount::Tmpfs("320m");
    ASSERT_TRUE(fs);
    const std::uint64_t empty = fs->FreeBytes();
    {
        int error = 0;
        auto spool = Spool::Create(fs->Path(), error);
        ASSERT_TRUE(spool);
        const auto piece = Pattern(1024 * 1024, 15);
        bool stopped = false;
        for (int i = 0; i < 400 && !stopped; ++i) {
            stopped = !spool->Append(piece.data(), piece.size(), error);
        }
        ASSERT_TRUE(stopped);
        EXPECT_EQ(error, ENOSPC);
        EXPECT_GE(fs->FreeBytes() + 2 * piece.size(), empty / 32) << "room kept";
        EXPECT_GT(spool->Size(), empty / 2);
    }
    EXPECT_EQ(fs->FreeBytes(), empty);
}

// Where the file system shares extents (xfs here), rewriting in place is a clone.
TEST(SpoolPlacement, CloneWhereTheFileSystemHasOne) {
    if (!Root()) {
        GTEST_SKIP() << "mounting a loop image needs root";
    }
    auto fs = Mount::Image("mkfs.xfs -q", 320);
    if (!fs) {
        GTEST_SKIP() << "no xfs loop image could be made (mkfs.xfs, a loop device)";
    }
    for (const std::size_t earlierSize : {std::size_t{4096}, std::size_t{3 * 4096}}) {
        SCOPED_TRACE(earlierSize);
        const std::string path = fs->Path() + "/Clipboard.rtf";
        const std::string other = fs->Path() + "/other";
        WriteAll(path, Pattern(earlierSize, 13));
        ::unlink(other.c_str());
        ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
        const auto block = Pattern(2 * 4096, 14);
        auto spool = Spooled(fs->Path(), block);
        const int fd = OpenEarlier(path);
        int error = 0;
        Placement how{};
        ASSERT_TRUE(spool->Place("Clipboard.rtf", fd, error, &how)) << std::strerror(error);
        ::close(fd);
        EXPECT_EQ(how, Placement::Cloned);
        EXPECT_EQ(ReadAll(other), block);
        ::unlink(path.c_str());
    }
    // A block that ends inside a block of the disk cannot be shared over a longer file's tail:
    // copied, the tail cut off.
    const std::string path = fs->Path() + "/Clipboard.rtf";
    WriteAll(path, Pattern(3 * 4096, 16));
    ::link(path.c_str(), (fs->Path() + "/second").c_str());
    const auto block = Pattern(5000, 17);
    auto spool = Spooled(fs->Path(), block);
    const int fd = OpenEarlier(path);
    int error = 0;
    ASSERT_TRUE(spool->Place("Clipboard.rtf", fd, error)) << std::strerror(error);
    ::close(fd);
    EXPECT_EQ(ReadAll(fs->Path() + "/second"), block);
}

} // namespace spool

namespace spool {

using vcl::platform::DefaultFiles;
using vcl::platform::FileRef;
using vcl::platform::NoFile;
using vcl::platform::posix::SetPendingSpool;

// The file side with a spool pending for the file's folder, driven as the stream drives it: the
// block written from the spool's mapping in the stream's pieces.
class SpooledFile : public ::testing::Test {
protected:
    void TearDown() override { SetPendingSpool(nullptr); }

    // A spool of Block pending for the folder, and its mapping.
    const unsigned char* Pend(const std::vector<unsigned char>& Block) {
        std::shared_ptr<Spool> spool = Spooled(folder_.Path(), Block);
        int error = 0;
        const unsigned char* data = spool->Map(error);
        EXPECT_NE(data, nullptr);
        SetPendingSpool(spool);
        return data;
    }
    FileRef Create(int& Error) { return DefaultFiles().Create(vcl::FromUtf8(Path()), Error); }
    // Writes Count bytes from From as the stream's loop does; false at the first failure.
    static bool Write(FileRef File, const unsigned char* From, std::size_t Count) {
        while (Count > 0) {
            const std::int64_t n = DefaultFiles().Write(File, From, Count);
            if (n <= 0) {
                return false;
            }
            From += n;
            Count -= static_cast<std::size_t>(n);
        }
        return true;
    }
    std::string Path() const { return folder_ / "Clipboard.rtf"; }

    Folder folder_;
};

TEST_F(SpooledFile, NothingIsTouchedBeforeTheLastByte) {
    const auto block = Pattern(1024 * 1024 + 3, 20);
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier file" : "no file");
        const auto old = Pattern(5000, 21);
        if (earlier) {
            WriteAll(Path(), old);
        }
        const unsigned char* data = Pend(block);
        int error = 0;
        const FileRef file = Create(error);
        ASSERT_NE(file, NoFile) << std::strerror(error);
        EXPECT_EQ(vcl::platform::posix::PendingSpool(), nullptr) << "one file per block";
        ASSERT_TRUE(Write(file, data, block.size() - 1));
        EXPECT_EQ(std::filesystem::exists(Path()), earlier) << "no file made before it is whole";
        if (earlier) {
            EXPECT_EQ(ReadAll(Path()), old);
        }
        ASSERT_TRUE(Write(file, data + block.size() - 1, 1));
        DefaultFiles().Close(file);
        EXPECT_EQ(ReadAll(Path()), block);
        EXPECT_EQ(folder_.Names(), std::set<std::string>{"Clipboard.rtf"});
        std::filesystem::remove(Path());
    }
}

// A stream that stops short (the write loop failed, a failure on the way) puts nothing in place.
TEST_F(SpooledFile, AStreamClosedShortKeepsTheEarlierFile) {
    const auto old = Pattern(5000, 22);
    WriteAll(Path(), old);
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, Path().c_str(), times, 0);
    const auto block = Pattern(600000, 23);
    const unsigned char* data = Pend(block);
    int error = 0;
    const FileRef file = Create(error);
    ASSERT_NE(file, NoFile);
    ASSERT_TRUE(Write(file, data, 300000));
    DefaultFiles().Close(file);
    EXPECT_EQ(ReadAll(Path()), old);
    EXPECT_EQ(StatOf(Path()).st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(folder_.Names(), std::set<std::string>{"Clipboard.rtf"});
}

// The sharing rule holds as today: a file another program holds is not touched.
TEST_F(SpooledFile, AHeldFileIsRefusedUntouched) {
    const auto old = Pattern(5000, 24);
    WriteAll(Path(), old);
    const int other = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    Pend(Pattern(1000, 25));
    int error = 0;
    EXPECT_EQ(Create(error), NoFile);
    EXPECT_EQ(error, EBUSY);
    ::close(other);
    EXPECT_EQ(ReadAll(Path()), old);
}

// Writes the spool does not account for (not from its mapping, or out of order) make the file
// today's way, with every byte the stream wrote.
TEST_F(SpooledFile, OtherWritesGoTodaysWay) {
    WriteAll(Path(), Pattern(5000, 26));
    const auto block = Pattern(100000, 27);
    const unsigned char* data = Pend(block);
    int error = 0;
    const FileRef file = Create(error);
    ASSERT_NE(file, NoFile);
    ASSERT_TRUE(Write(file, data, 1000));
    const auto other = Pattern(3000, 28);
    ASSERT_TRUE(Write(file, other.data(), other.size()));
    DefaultFiles().Close(file);
    std::vector<unsigned char> expected(block.begin(), block.begin() + 1000);
    expected.insert(expected.end(), other.begin(), other.end());
    EXPECT_EQ(ReadAll(Path()), expected);
}

// An empty block has no write: it is put in place when the stream closes.
TEST_F(SpooledFile, AnEmptyBlockIsPlacedAtTheClose) {
    WriteAll(Path(), Pattern(5000, 29));
    Pend({});
    int error = 0;
    const FileRef file = Create(error);
    ASSERT_NE(file, NoFile);
    DefaultFiles().Close(file);
    EXPECT_TRUE(ReadAll(Path()).empty());
}

// Where the spool cannot stand for the file, today's way and today's errors: a folder in the
// file's place, a FIFO (written from the spool's mapping), a file in another folder.
TEST_F(SpooledFile, WhatTheSpoolCannotStandForGoesTodaysWay) {
    const auto block = Pattern(20000, 30);
    {
        ASSERT_EQ(::mkdir(Path().c_str(), 0755), 0);
        Pend(block);
        int error = 0;
        EXPECT_EQ(Create(error), NoFile);
        EXPECT_EQ(error, EISDIR);
        ::rmdir(Path().c_str());
    }
    {
        ASSERT_EQ(::mkfifo(Path().c_str(), 0644), 0);
        const int reader = ::open(Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const unsigned char* data = Pend(block);
        int error = 0;
        const FileRef file = Create(error);
        ASSERT_NE(file, NoFile) << std::strerror(error);
        ASSERT_TRUE(Write(file, data, block.size()));
        DefaultFiles().Close(file);
        std::vector<unsigned char> got(block.size() + 1);
        EXPECT_EQ(::read(reader, got.data(), got.size()), static_cast<ssize_t>(block.size()));
        got.resize(block.size());
        EXPECT_EQ(got, block);
        ::close(reader);
        ::unlink(Path().c_str());
    }
    {
        Folder elsewhere;
        const std::string path = elsewhere / "Clipboard.rtf";
        WriteAll(path, Pattern(10, 31));
        const unsigned char* data = Pend(block);
        int error = 0;
        const FileRef file = DefaultFiles().Create(vcl::FromUtf8(path), error);
        ASSERT_NE(file, NoFile);
        EXPECT_EQ(StatOf(path).st_size, 0) << "truncated, today's way";
        ASSERT_TRUE(Write(file, data, block.size()));
        DefaultFiles().Close(file);
        EXPECT_EQ(ReadAll(path), block);
    }
}

// A full disk met while putting the block in place is that write's failure, the earlier file
// whole.
TEST_F(SpooledFile, AFailedPlacementIsTheLastWritesError) {
    if (!Root()) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    auto fs = Mount::Tmpfs("8m");
    ASSERT_TRUE(fs);
    const std::string path = fs->Path() + "/Clipboard.rtf";
    const auto old = Pattern(1024 * 1024, 32);
    WriteAll(path, old);
    ::link(path.c_str(), (fs->Path() + "/other").c_str());
    const auto block = Pattern(5 * 1024 * 1024, 33);
    std::shared_ptr<Spool> spool = Spooled(fs->Path(), block);
    int error = 0;
    const unsigned char* data = spool->Map(error);
    SetPendingSpool(spool);
    spool.reset();
    const FileRef file = DefaultFiles().Create(vcl::FromUtf8(path), error);
    ASSERT_NE(file, NoFile);
    EXPECT_TRUE(Write(file, data, block.size() - 256 * 1024));
    EXPECT_FALSE(Write(file, data + block.size() - 256 * 1024, 256 * 1024));
    DefaultFiles().Close(file);
    EXPECT_EQ(ReadAll(path), old);
}

} // namespace spool
