#include "Spool.h"

#include "Place.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace vcl::platform::posix {
namespace {

// The most one splice is asked for: the size the pipe is enlarged to.
constexpr std::size_t Piece = std::size_t{1} << 20;

// A spool past SmallSpool bytes stops growing where its file system would keep less than a
// 32nd of its size free (at most 1 GiB): an owner that sends without end is stopped before it
// has taken the last of a disk the system and other programs write to (and root, whom ext4's own
// reserve does not stop, is stopped there too), while a real block that leaves that room is
// saved whole. Smaller spools meet only the file system's own end.
constexpr std::uint64_t SmallSpool = std::uint64_t{64} << 20;
constexpr std::uint64_t RoomCheckStep = std::uint64_t{1} << 20;
constexpr std::uint64_t MostKeptFree = std::uint64_t{1} << 30;

// What an empty spool's mapping points at.
const unsigned char emptyContent = 0;

// A hidden name beside Name, for a file on its way to it.
std::string HiddenName(const std::string& Name) {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::memcpy(random, &now.tv_nsec, std::min(sizeof random, sizeof now.tv_nsec));
    }
    std::string name = "." + Name + "~";
    for (const unsigned char r : random) {
        name += digits[r % (sizeof digits - 1)];
    }
    return name;
}

bool OpenFolder(const std::string& Folder, Descriptor& Fd, struct stat& Stat, int& Error) {
    Fd = Descriptor(::open(Folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!Fd.Valid() || ::fstat(Fd.Get(), &Stat) != 0) {
        Error = errno;
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<Spool> Spool::Create(const std::string& Folder, int& Error) {
    Descriptor folder;
    struct stat folderStat {};
    if (!OpenFolder(Folder, folder, folderStat, Error)) {
        return nullptr;
    }
    Descriptor fd(::openat(folder.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (!fd.Valid()) {
        Error = errno;
        return nullptr;
    }
    return std::unique_ptr<Spool>(new Spool(std::move(fd), std::move(folder), folderStat, {}));
}

std::unique_ptr<Spool> Spool::Beside(const std::string& Folder, const std::string& Name,
                                     int& Error) {
    if (std::unique_ptr<Spool> unnamed = Create(Folder, Error)) {
        return unnamed;
    }
    // EISDIR: kernels that predate unnamed files.
    if (Error != EOPNOTSUPP && Error != EISDIR && Error != EINVAL) {
        return nullptr;
    }
    Descriptor folder;
    struct stat folderStat {};
    if (!OpenFolder(Folder, folder, folderStat, Error)) {
        return nullptr;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = HiddenName(Name);
        Descriptor fd(::openat(folder.Get(), name.c_str(),
                               O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOCTTY, 0666));
        if (fd.Valid()) {
            return std::unique_ptr<Spool>(
                new Spool(std::move(fd), std::move(folder), folderStat, std::move(name)));
        }
        if (errno != EEXIST) {
            Error = errno;
            return nullptr;
        }
    }
    Error = EEXIST;
    return nullptr;
}

Spool::Spool(Descriptor Fd, Descriptor Folder, const struct stat& FolderStat, std::string Name)
    : fd_(std::move(Fd)), folder_(std::move(Folder)), folderDev_(FolderStat.st_dev),
      folderIno_(FolderStat.st_ino), name_(std::move(Name)) {}

Spool::~Spool() {
    Unmap();
    if (Named()) {
        ::unlinkat(folder_.Get(), name_.c_str(), 0);
    }
}

bool Spool::Append(const void* Bytes, std::size_t Count, int& Error) {
    std::size_t written = 0;
    const bool whole =
        WriteAll(fd_.Get(), Bytes, Count, static_cast<off_t>(size_), Error, &written);
    size_ += written;
    return whole && Room(Error);
}

bool Spool::Room(int& Error) {
    if (size_ < SmallSpool || size_ < nextRoomCheck_) {
        return true;
    }
    nextRoomCheck_ = size_ + RoomCheckStep;
    struct statvfs fs {};
    if (::fstatvfs(fd_.Get(), &fs) != 0) {
        return true; // the file system's own end still holds
    }
    const std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free < std::min(total / 32, MostKeptFree)) {
        Error = ENOSPC;
        return false;
    }
    return true;
}

std::int64_t Spool::TakeFrom(int Pipe, int& Error) {
    for (;;) {
        loff_t at = static_cast<loff_t>(size_);
        const ssize_t n =
            ::splice(Pipe, nullptr, fd_.Get(), &at, Piece, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0) {
            size_ += static_cast<std::uint64_t>(n);
            if (!Room(Error)) {
                return -1;
            }
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EINVAL) {
            Error = errno;
            return -1;
        }
        break; // a file system that takes no splice
    }
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(Pipe, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Error = errno;
            return -1;
        }
        if (n > 0 && !Append(buffer.data(), static_cast<std::size_t>(n), Error)) {
            return -1;
        }
        return n;
    }
}

bool Spool::Truncate(std::uint64_t Size, int& Error) {
    if (Size >= size_) {
        return true;
    }
    Unmap();
    if (::ftruncate(fd_.Get(), static_cast<off_t>(Size)) != 0) {
        Error = errno;
        return false;
    }
    size_ = Size;
    return true;
}

const unsigned char* Spool::Map(int& Error) {
    if (data_ && mapped_ == size_) {
        return data_;
    }
    Unmap();
    if (size_ == 0) {
        data_ = &emptyContent;
        return data_;
    }
    if (size_ > SIZE_MAX) {
        Error = EFBIG;
        return nullptr;
    }
    void* at =
        ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd_.Get(), 0);
    if (at == MAP_FAILED) {
        Error = errno;
        return nullptr;
    }
    data_ = static_cast<const unsigned char*>(at);
    mapped_ = static_cast<std::size_t>(size_);
    return data_;
}

void Spool::Unmap() {
    if (data_ && mapped_ > 0) {
        ::munmap(const_cast<unsigned char*>(data_), mapped_);
    }
    data_ = nullptr;
    mapped_ = 0;
}

bool Spool::In(const struct stat& Folder) const {
    return Folder.st_dev == folderDev_ && Folder.st_ino == folderIno_;
}

bool Spool::FolderGone() const {
    struct stat now {};
    return ::fstat(folder_.Get(), &now) != 0 || now.st_nlink == 0;
}

bool Spool::Place(const std::string& Name, int Existing, int& Error, Way* How) {
    WholeBlock block;
    block.beside = this;
    block.size = size_;
    return PlaceBlock(folder_.Get(), Name, Existing, block, Error, How);
}

bool Spool::Link(const std::string& Name, int& Error) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    if (::linkat(AT_FDCWD, self.c_str(), folder_.Get(), Name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    Error = errno;
    // Without procfs, the privileged way.
    if (Error == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        if (::linkat(fd_.Get(), "", folder_.Get(), Name.c_str(), AT_EMPTY_PATH) == 0) {
            return true;
        }
        Error = errno;
    }
    return false;
}

bool Spool::TakeName(const std::string& Name, int& Error) {
    if (!Flushed(fd_.Get(), Error)) {
        return false;
    }
    if (!Named()) {
        return Link(Name, Error);
    }
    if (::renameat2(folder_.Get(), name_.c_str(), folder_.Get(), Name.c_str(), RENAME_NOREPLACE) !=
        0) {
        Error = errno;
        if (Error != EINVAL && Error != ENOSYS) {
            return false;
        }
        // A file system that cannot rename without replacing (some FUSE ones): the name is
        // looked at just before.
        struct stat there {};
        if (::fstatat(folder_.Get(), Name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            Error = EEXIST;
            return false;
        }
        if (::renameat(folder_.Get(), name_.c_str(), folder_.Get(), Name.c_str()) != 0) {
            Error = errno;
            return false;
        }
    }
    name_.clear();
    return true;
}

bool Spool::TakePlaceOf(const std::string& Name, int& Error) {
    if (!Flushed(fd_.Get(), Error)) {
        return false;
    }
    if (Named()) {
        if (::renameat(folder_.Get(), name_.c_str(), folder_.Get(), Name.c_str()) != 0) {
            Error = errno;
            return false;
        }
        name_.clear();
        return true;
    }
    // An unnamed file cannot be renamed over a name: it takes a hidden one for the instant.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string passing = HiddenName(Name);
        if (!Link(passing, Error)) {
            if (Error == EEXIST) {
                continue;
            }
            return false;
        }
        if (::renameat(folder_.Get(), passing.c_str(), folder_.Get(), Name.c_str()) == 0) {
            return true;
        }
        Error = errno;
        ::unlinkat(folder_.Get(), passing.c_str(), 0);
        return false;
    }
    Error = EEXIST;
    return false;
}

} // namespace vcl::platform::posix
