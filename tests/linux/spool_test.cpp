// The spool that a transfer fills on disk, in the folder its file goes to, and its placement by
// the file side: against real files, real links, attributes and owners, and small file systems of
// the test's own (a tmpfs; xfs, ext2 and exFAT-through-FUSE loop images) where it runs as root,
// with an unprivileged user of its own (nobody) where the user's rights are the point.
#include "Platform.h"
#include "SysUtils.h"
#include "posix/Locks.h"
#include "posix/MemorySink.h"
#include "posix/Parts.h"
#include "posix/Placement.h"
#include "posix/Spool.h"
#include "posix/SpoolSink.h"

#include "pattern.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using vcl::platform::BlockMeeting;
using vcl::platform::FileRef;
using vcl::platform::NoFile;
using vcl::platform::SystemFiles;
using vcl::platform::posix::Spool;
using vcl::platform::posix::Way;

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
    // An exFAT loop image of Megabytes through FUSE (exfatprogs, exfat-fuse), mounted with
    // Options; null where that cannot be had.
    static std::unique_ptr<Mount> Exfat(int Megabytes, const std::string& Options) {
        auto mount = std::unique_ptr<Mount>(new Mount());
        const std::string image = mount->image_.Path() + "/image";
        const std::string device = mount->image_.Path() + "/device";
        const std::string made = "truncate -s " + std::to_string(Megabytes) + "M '" + image +
                                 "' && mkfs.exfat '" + image + "' >/dev/null 2>&1 && losetup -f " +
                                 "--show '" + image + "' >'" + device +
                                 "' && mount.exfat-fuse -o " + Options + " $(cat '" + device +
                                 "') '" + mount->dir_.Path() + "' >/dev/null 2>&1";
        const bool ok = std::system(made.c_str()) == 0;
        std::ifstream(device) >> mount->loop_;
        if (!ok) {
            return nullptr;
        }
        mount->mounted_ = true;
        return mount;
    }
    ~Mount() {
        if (mounted_) {
            ::umount2(dir_.Path().c_str(), MNT_DETACH);
        }
        if (!loop_.empty()) {
            // Once FUSE lets go of it; detached at its last close where it is still held.
            const std::string detach = "losetup -d '" + loop_ + "' 2>/dev/null";
            if (std::system(detach.c_str()) != 0) {
            }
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
    std::string loop_;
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
             ASSERT_EQ(::link((F / "Clipboard.rtf").c_str(), (F / "other").c_str()), 0)
                 << std::strerror(errno);
         },
         true},
        {"a symlink: its target rewritten, the link stays", false,
         [&](const Folder& F) {
             WriteAll(F / "target", earlier);
             ASSERT_EQ(::symlink("target", (F / "Clipboard.rtf").c_str()), 0)
                 << std::strerror(errno);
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
             ASSERT_EQ(::chown((F / "Clipboard.rtf").c_str(), 65534, 65534), 0)
                 << std::strerror(errno);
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
        Way how{};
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
            EXPECT_EQ(how, Way::Link);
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
            EXPECT_TRUE(how == Way::Reserve || how == Way::Clone);
            EXPECT_EQ(now.st_ino, was.st_ino);
        } else {
            EXPECT_EQ(how, Way::Replace);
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
                ASSERT_EQ(::link(path.c_str(), (folder / "other").c_str()), 0)
                    << std::strerror(errno);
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
    // sysfs has no unnamed files; a container may mount it read-only, which says so first.
    struct statvfs sys {};
    const bool readOnly = ::statvfs("/sys", &sys) == 0 && (sys.f_flag & ST_RDONLY) != 0;
    EXPECT_EQ(error, readOnly ? EROFS : EOPNOTSUPP);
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
        Way how{};
        ASSERT_TRUE(spool->Place("Clipboard.rtf", fd, error, &how)) << std::strerror(error);
        ::close(fd);
        EXPECT_EQ(how, Way::Clone);
        EXPECT_EQ(ReadAll(other), block);
        ::unlink(path.c_str());
    }
    // A block that ends inside a block of the disk cannot be shared over a longer file's tail:
    // copied, the tail cut off.
    const std::string path = fs->Path() + "/Clipboard.rtf";
    WriteAll(path, Pattern(3 * 4096, 16));
    ASSERT_EQ(::link(path.c_str(), (fs->Path() + "/second").c_str()), 0) << std::strerror(errno);
    const auto block = Pattern(5000, 17);
    auto spool = Spooled(fs->Path(), block);
    const int fd = OpenEarlier(path);
    int error = 0;
    ASSERT_TRUE(spool->Place("Clipboard.rtf", fd, error)) << std::strerror(error);
    ::close(fd);
    EXPECT_EQ(ReadAll(fs->Path() + "/second"), block);
}

// The file side with a spool pending for the file's folder, driven as the stream drives it: the
// block written from the spool's mapping in the stream's pieces.
class SpooledFile : public ::testing::Test {
protected:
    // A spool of Block left at the meeting, and its mapping.
    const unsigned char* Pend(const std::vector<unsigned char>& Block) {
        return Pend(Block, folder_.Path());
    }
    const unsigned char* Pend(const std::vector<unsigned char>& Block, const std::string& In) {
        std::shared_ptr<Spool> spool = Spooled(In, Block);
        int error = 0;
        const unsigned char* data = spool->Map(error);
        EXPECT_NE(data, nullptr);
        meeting_.Leave(std::make_shared<vcl::platform::posix::SpoolHeld>(spool));
        return data;
    }
    FileRef Create(int& Error) { return Create(Path(), Error); }
    FileRef Create(const std::string& Path, int& Error) {
        return files_->Create(vcl::FromUtf8(Path), Error);
    }
    // Writes Count bytes from From as the stream's loop does; false at the first failure.
    bool Write(FileRef File, const unsigned char* From, std::size_t Count) {
        while (Count > 0) {
            const std::int64_t n = files_->Write(File, From, Count);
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
    BlockMeeting meeting_{u"."};
    std::unique_ptr<SystemFiles> files_ = vcl::platform::NewPosixFiles(meeting_);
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
        EXPECT_EQ(meeting_.Take(), nullptr) << "one file per block";
        ASSERT_TRUE(Write(file, data, block.size() - 1));
        EXPECT_EQ(std::filesystem::exists(Path()), earlier) << "no file made before it is whole";
        if (earlier) {
            EXPECT_EQ(ReadAll(Path()), old);
        }
        ASSERT_TRUE(Write(file, data + block.size() - 1, 1));
        files_->Close(file);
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
    files_->Close(file);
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
    files_->Close(file);
    std::vector<unsigned char> expected(block.begin(), block.begin() + 1000);
    expected.insert(expected.end(), other.begin(), other.end());
    EXPECT_EQ(ReadAll(Path()), expected);
}

// An empty block has no write: it is put in place by the create, whose failure is still told.
TEST_F(SpooledFile, AnEmptyBlockIsPlacedByTheCreate) {
    WriteAll(Path(), Pattern(5000, 29));
    Pend({});
    int error = 0;
    const FileRef file = Create(error);
    ASSERT_NE(file, NoFile);
    EXPECT_TRUE(ReadAll(Path()).empty());
    files_->Close(file);
    EXPECT_EQ(folder_.Names(), std::set<std::string>{"Clipboard.rtf"});

    const std::string gone = folder_ / "gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
    Pend({}, gone);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    EXPECT_EQ(Create(gone + "/Clipboard.rtf", error), NoFile);
    EXPECT_EQ(error, ENOENT);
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
        files_->Close(file);
        std::vector<unsigned char> got(block.size() + 1);
        EXPECT_EQ(::read(reader, got.data(), got.size()), static_cast<ssize_t>(block.size()));
        got.resize(block.size());
        EXPECT_EQ(got, block);
        ::close(reader);
        ::unlink(Path().c_str());
    }
}

// A file in another folder than the spool's: the block is copied beside it as the stream writes
// it, and takes its place at the last write.
TEST_F(SpooledFile, AFileElsewhereIsReplacedAtTheLastWrite) {
    const auto block = Pattern(20000, 30);
    Folder elsewhere;
    const std::string path = elsewhere / "Clipboard.rtf";
    const auto old = Pattern(10, 31);
    WriteAll(path, old);
    const unsigned char* data = Pend(block);
    int error = 0;
    const FileRef file = Create(path, error);
    ASSERT_NE(file, NoFile);
    ASSERT_TRUE(Write(file, data, block.size() - 1));
    EXPECT_EQ(ReadAll(path), old);
    ASSERT_TRUE(Write(file, data + block.size() - 1, 1));
    files_->Close(file);
    EXPECT_EQ(ReadAll(path), block);
    EXPECT_EQ(elsewhere.Names(), std::set<std::string>{"Clipboard.rtf"});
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
    ASSERT_EQ(::link(path.c_str(), (fs->Path() + "/other").c_str()), 0) << std::strerror(errno);
    const auto block = Pattern(5 * 1024 * 1024, 33);
    const unsigned char* data = Pend(block, fs->Path());
    int error = 0;
    const FileRef file = Create(path, error);
    ASSERT_NE(file, NoFile);
    EXPECT_TRUE(Write(file, data, block.size() - 256 * 1024));
    EXPECT_FALSE(Write(file, data + block.size() - 256 * 1024, 256 * 1024));
    files_->Close(file);
    EXPECT_EQ(ReadAll(path), old);
}

// Runs Body in a child process as the user Uid (group Gid, no others), for what an unprivileged
// user may and may not do; its exit code, or -1 where it did not end by itself.
int AsUser(uid_t Uid, gid_t Gid, const std::function<int()>& Body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(Gid, Gid, Gid) != 0 ||
            ::setresuid(Uid, Uid, Uid) != 0) {
            ::_exit(100);
        }
        ::_exit(Body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A block held in memory, as the clipboard keeps one where no unnamed file could be made.
struct MemoryBlock {
    explicit MemoryBlock(const std::vector<unsigned char>& Bytes) {
        vcl::platform::posix::MemorySink sink;
        sink.Append(Bytes.data(), Bytes.size());
        stored = sink.Finish();
        data = static_cast<const unsigned char*>(stored->Lock());
    }
    std::unique_ptr<vcl::platform::posix::StoredBlock> stored;
    const unsigned char* data = nullptr;
};

// An export of Block through a fresh file side, as the stream writes it: true where every write
// succeeded, false at the first failure (the create's included).
bool Export(const std::string& Path, const std::shared_ptr<vcl::platform::HeldBlock>& Block,
            const unsigned char* Data, std::uint64_t Size) {
    BlockMeeting meeting(u".");
    const auto files = vcl::platform::NewPosixFiles(meeting);
    meeting.Leave(Block);
    int error = 0;
    const FileRef file = files->Create(vcl::FromUtf8(Path), error);
    if (file == NoFile) {
        return false;
    }
    bool whole = true;
    for (std::uint64_t at = 0; whole && at < Size;) {
        const std::int64_t n = files->Write(file, Data + at, static_cast<std::size_t>(Size - at));
        whole = n > 0;
        at += whole ? static_cast<std::uint64_t>(n) : 0;
    }
    files->Close(file);
    return whole;
}

std::set<std::string> NamesIn(const std::string& Path) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Each file system the user saves to, and each road the block takes there: replaced beside the
// earlier file (an unnamed file, or a named one where the file system has none), rewritten in
// place through a second link, and rewritten in place where the folder may not be written. A
// block larger than the room left fails, and the earlier file keeps its bytes and its time with
// nothing else left in the folder; a block that fits is saved.
TEST(SpoolOnEachFileSystem, AFailedExportKeepsTheEarlierFile) {
    if (!Root()) {
        GTEST_SKIP() << "mounting file systems needs root";
    }
    enum class Road { Beside, SecondLink, FolderNotWritable };
    struct Kind {
        const char* what;
        std::function<std::unique_ptr<Mount>(Road)> mount;
        bool links; // has hard links
    };
    constexpr uid_t nobody = 65534;
    const Kind kinds[] = {
        // 4 MiB where only the rewrite in place needs room, so that it does not fit exactly
        {"tmpfs", [](Road R) { return Mount::Tmpfs(R == Road::FolderNotWritable ? "4m" : "8m"); },
         true},
        // fallocate answers EOPNOTSUPP (and sets the file's time all the same)
        {"ext2", [](Road) { return Mount::Image("mkfs.ext2 -q", 8); }, true},
        // no unnamed files, no fallocate, no hard links; owner and modes from the mount
        {"exFAT through FUSE",
         [](Road R) {
             return Mount::Exfat(8, R == Road::FolderNotWritable
                                        ? "uid=65534,gid=65534,dmask=0222,fmask=0022"
                                        : "uid=65534,gid=65534");
         },
         false},
    };
    const std::pair<Road, const char*> roads[] = {
        {Road::Beside, "replaced beside it"},
        {Road::SecondLink, "in place through a second link"},
        {Road::FolderNotWritable, "in place, the folder not writable"},
    };
    const auto earlier = Pattern(1024 * 1024, 40);
    const timespec old[2] = {{1000000000, 5000}, {1000000000, 5000}};
    std::set<std::string> unmounted; // where loop images cannot be had (no loop device)
    for (const Kind& kind : kinds) {
        for (const auto& [road, how] : roads) {
            if (road == Road::SecondLink && !kind.links) {
                continue;
            }
            // Fails: larger than what is left; where a file beside must hold it first, one
            // that fits beside but not twice.
            for (const std::size_t size :
                 {road == Road::SecondLink ? std::size_t{5} << 20 : std::size_t{8} << 20,
                  std::size_t{512} << 10, std::size_t{2} << 20}) {
                SCOPED_TRACE(std::string(kind.what) + ", " + how + ", " + std::to_string(size));
                auto fs = kind.mount(road);
                if (!fs) {
                    unmounted.insert(kind.what);
                    continue;
                }
                const std::string path = fs->Path() + "/Clipboard.rtf";
                WriteAll(path, earlier);
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
                if (road == Road::SecondLink) {
                    ASSERT_EQ(::link(path.c_str(), (fs->Path() + "/other").c_str()), 0);
                }
                const std::set<std::string> before = NamesIn(fs->Path());
                const struct stat was = StatOf(path); // its time as the file system keeps it
                const auto block = Pattern(size, 41);
                const MemoryBlock held(block);
                bool saved = false;
                if (road == Road::FolderNotWritable) {
                    // Its folder is root's, the file the user's own.
                    if (::chown(path.c_str(), nobody, nobody) != 0 ||
                        ::chmod(fs->Path().c_str(), 0755) != 0) {
                        // exFAT has its owner and modes from the mount
                    }
                    const int code = AsUser(nobody, nobody, [&] {
                        return Export(path, held.stored->Held(), held.data, size) ? 0 : 1;
                    });
                    ASSERT_TRUE(code == 0 || code == 1) << code;
                    saved = code == 0;
                } else {
                    saved = Export(path, held.stored->Held(), held.data, size);
                }
                const bool fits = size < (4u << 20);
                EXPECT_EQ(saved, fits);
                EXPECT_EQ(NamesIn(fs->Path()), before) << "no other name left";
                if (fits) {
                    EXPECT_EQ(ReadAll(path), block);
                    if (road == Road::SecondLink) {
                        EXPECT_EQ(ReadAll(fs->Path() + "/other"), block);
                    }
                    continue;
                }
                EXPECT_TRUE(ReadAll(path) == earlier) << "the earlier bytes";
                const struct stat now = StatOf(path);
                EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
                EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
                EXPECT_EQ(now.st_size, static_cast<off_t>(earlier.size()));
            }
        }
    }
    if (!unmounted.empty()) {
        std::string names;
        for (const std::string& name : unmounted) {
            names += (names.empty() ? "" : ", ") + name;
        }
        GTEST_SKIP() << "not tried, no loop image could be mounted (a loop device): " << names;
    }
}

// The name looked at again when the block is put in place: the earlier file removed, or
// another file put in its place, between the create and the last write.
TEST_F(SpooledFile, TheNameIsLookedAtAgainAtTheLastWrite) {
    const auto old = Pattern(5000, 50);
    const auto other = Pattern(7000, 51);
    const auto block = Pattern(300000, 52);
    const std::string elsewhere = folder_ / "made meanwhile";
    int holder = -1;
    struct Case {
        const char* what;
        bool secondLink; // the earlier file is rewritten in place
        std::function<void()> change;
        bool saved;
    };
    const Case cases[] = {
        {"removed: the block takes the name", false, [&] { ::unlink(Path().c_str()); }, true},
        {"removed, though it had a second link", true, [&] { ::unlink(Path().c_str()); }, true},
        {"another file renamed over it: replaced as an earlier one", false,
         [&] {
             WriteAll(elsewhere, other);
             ASSERT_EQ(::rename(elsewhere.c_str(), Path().c_str()), 0);
         },
         true},
        {"another file renamed over one with a second link", true,
         [&] {
             WriteAll(elsewhere, other);
             ASSERT_EQ(::rename(elsewhere.c_str(), Path().c_str()), 0);
         },
         true},
        {"another file that another program holds: refused, untouched", false,
         [&] {
             WriteAll(elsewhere, other);
             ASSERT_EQ(::rename(elsewhere.c_str(), Path().c_str()), 0);
             holder = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_EQ(::flock(holder, LOCK_EX), 0);
         },
         false},
        {"a folder in its place: refused", false,
         [&] {
             ::unlink(Path().c_str());
             ASSERT_EQ(::mkdir(Path().c_str(), 0755), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(Path(), old);
        if (c.secondLink) {
            ASSERT_EQ(::link(Path().c_str(), (folder_ / "link").c_str()), 0);
        }
        const std::set<std::string> names = folder_.Names();
        const unsigned char* data = Pend(block);
        int error = 0;
        const FileRef file = Create(error);
        ASSERT_NE(file, NoFile) << std::strerror(error);
        ASSERT_TRUE(Write(file, data, block.size() - 1));
        c.change();
        EXPECT_EQ(Write(file, data + block.size() - 1, 1), c.saved);
        files_->Close(file);
        EXPECT_EQ(folder_.Names(), names) << "no other name left";
        struct stat there {};
        ASSERT_EQ(::stat(Path().c_str(), &there), 0);
        if (c.saved) {
            EXPECT_EQ(ReadAll(Path()), block);
        } else if (S_ISREG(there.st_mode)) {
            EXPECT_EQ(ReadAll(Path()), other);
        }
        if (c.secondLink) {
            EXPECT_EQ(ReadAll(folder_ / "link"), old) << "the other name keeps the earlier file";
            ::unlink((folder_ / "link").c_str());
        }
        if (holder >= 0) {
            ::close(holder);
            holder = -1;
        }
        std::filesystem::remove(Path());
    }
}

// What a file replaced by its owner keeps: the mode a write of it leaves (set-ID bits cleared
// as the kernel clears them), its owner and its group; judged against a twin the same user
// rewrites with a plain write.
TEST(SpoolPlacement, AReplacedFileKeepsWhatAWriteWouldLeave) {
    if (!Root()) {
        GTEST_SKIP() << "files of another user and group need root";
    }
    constexpr uid_t nobody = 65534;
    Folder folder;
    ASSERT_EQ(::chown(folder.Path().c_str(), nobody, nobody), 0);
    struct Case {
        mode_t mode;
        gid_t group;
    };
    // The user's own group, and one the user is not in (root's: rewritten in place).
    const Case cases[] = {{04755, nobody}, {02755, nobody}, {06755, nobody}, {02745, nobody},
                          {0640, nobody},  {04755, 0},      {02745, 0}};
    const auto block = Pattern(10000, 53);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " group " + std::to_string(c.group));
        const std::string path = folder / "Clipboard.rtf";
        const std::string twin = folder / "twin";
        for (const std::string& p : {path, twin}) {
            WriteAll(p, Pattern(3000, 54));
            ASSERT_EQ(::chown(p.c_str(), nobody, c.group), 0);
            ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        }
        const int code = AsUser(nobody, nobody, [&] {
            const int fd = ::open(twin.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            int error = 0;
            if (fd < 0 ||
                !vcl::platform::posix::WriteAll(fd, block.data(), block.size(), -1, error)) {
                return 2;
            }
            ::close(fd);
            std::shared_ptr<Spool> spool(Spool::Create(folder.Path(), error));
            if (!spool || !spool->Append(block.data(), block.size(), error) || !spool->Map(error)) {
                return 3;
            }
            return Export(path, std::make_shared<vcl::platform::posix::SpoolHeld>(spool),
                          spool->Data(), spool->Size())
                       ? 0
                       : 4;
        });
        ASSERT_EQ(code, 0);
        const struct stat now = StatOf(path);
        const struct stat written = StatOf(twin);
        EXPECT_EQ(ReadAll(path), block);
        EXPECT_EQ(now.st_mode, written.st_mode) << std::oct << now.st_mode;
        EXPECT_EQ(now.st_uid, nobody);
        EXPECT_EQ(now.st_gid, c.group);
        ::unlink(path.c_str());
        ::unlink(twin.c_str());
    }
}

// An earlier file with holes, rewritten in place where no room can be claimed (ext2): its holes
// need room before its bytes are overwritten, and a disk without it leaves the file as it was.
TEST(SpoolOnEachFileSystem, AnEarlierFileWithHolesKeepsItsBytes) {
    if (!Root()) {
        GTEST_SKIP() << "mounting a loop image needs root";
    }
    for (const std::size_t hole : {std::size_t{5} << 20, std::size_t{1} << 20}) {
        SCOPED_TRACE(hole);
        auto fs = Mount::Image("mkfs.ext2 -q", 8);
        if (!fs) {
            GTEST_SKIP() << "no ext2 loop image could be made (mkfs.ext2, a loop device)";
        }
        const std::string path = fs->Path() + "/Clipboard.rtf";
        // Bytes, then a hole, then bytes; a second link keeps it in place.
        const auto head = Pattern(4096, 60);
        {
            WriteAll(path, head);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_EQ(::pwrite(fd, head.data(), head.size(), static_cast<off_t>(4096 + hole)),
                      static_cast<ssize_t>(head.size()));
            ::close(fd);
        }
        ASSERT_EQ(::link(path.c_str(), (fs->Path() + "/other").c_str()), 0);
        const auto earlier = ReadAll(path);
        const struct stat was = StatOf(path);
        const auto block = Pattern(earlier.size(), 61); // as long: all of it overlaps
        const MemoryBlock held(block);
        const bool saved = Export(path, held.stored->Held(), held.data, block.size());
        // The block beside (unnamed on ext2) and the filled hole do not fit twice 5 MiB in 8.
        EXPECT_EQ(saved, hole < (2u << 20));
        EXPECT_EQ(ReadAll(fs->Path() + "/other"), saved ? block : earlier);
        EXPECT_EQ(NamesIn(fs->Path()),
                  (std::set<std::string>{"Clipboard.rtf", "lost+found", "other"}));
        if (!saved) {
            EXPECT_EQ(StatOf(path).st_mtim.tv_nsec, was.st_mtim.tv_nsec);
            EXPECT_EQ(StatOf(path).st_mtim.tv_sec, was.st_mtim.tv_sec);
        }
    }
}

} // namespace
