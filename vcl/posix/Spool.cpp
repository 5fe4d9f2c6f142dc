#include "Spool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace vcl::platform::posix {
namespace {

// The most one splice or copy is asked for: the size the pipe is enlarged to.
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

std::shared_ptr<Spool>& Pending() {
    static auto* pending = new std::shared_ptr<Spool>();
    return *pending;
}

// Extended attributes a new file would not carry (ACLs above all). An SELinux label every
// file has, and a new one gets its own.
bool HasAttributes(int Fd) {
    std::vector<char> names(1024);
    for (;;) {
        const ssize_t n = ::flistxattr(Fd, names.data(), names.size());
        if (n >= 0) {
            for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
                if (std::strcmp(&names[at], "security.selinux") != 0) {
                    return true;
                }
            }
            return false;
        }
        if (errno == ERANGE && names.size() < (std::size_t{1} << 20)) {
            names.resize(names.size() * 4);
            continue;
        }
        // None to be had (a file system without them), or none we can read: a file whose
        // attributes cannot be read is kept, not replaced.
        return errno != ENOTSUP;
    }
}

// A name for the instant of a replace, hidden, beside the file it replaces.
std::string PassingName(const std::string& Name) {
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

// The earlier file's times again, where a failure on the way changed them; where we may not
// (another owner's file) they stay as the failure left them.
void RestoreTimes(int Fd, const struct stat& Earlier) {
    const timespec times[2] = {Earlier.st_atim, Earlier.st_mtim};
    ::futimens(Fd, times);
}

} // namespace

bool HeldElsewhere(int Fd) {
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return true;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET; // from the start to the end, whatever its length
    return ::fcntl(Fd, F_OFD_SETLK, &whole) != 0 && (errno == EAGAIN || errno == EACCES);
}

std::unique_ptr<Spool> Spool::Create(const std::string& Folder, int& Error) {
    const int folder = ::open(Folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        Error = errno;
        return nullptr;
    }
    struct stat folderStat {};
    const int fd = ::fstat(folder, &folderStat) == 0
                       ? ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666)
                       : -1;
    if (fd < 0) {
        Error = errno;
        ::close(folder);
        return nullptr;
    }
    return std::unique_ptr<Spool>(new Spool(fd, folder, folderStat));
}

Spool::Spool(int Fd, int Folder, const struct stat& FolderStat)
    : fd_(Fd), folder_(Folder), folderDev_(FolderStat.st_dev), folderIno_(FolderStat.st_ino) {}

Spool::~Spool() {
    Unmap();
    ::close(fd_);
    ::close(folder_);
}

bool Spool::Append(const void* Bytes, std::size_t Count, int& Error) {
    const auto* next = static_cast<const unsigned char*>(Bytes);
    while (Count > 0) {
        const ssize_t n = ::pwrite(fd_, next, Count, static_cast<off_t>(size_));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Error = n < 0 ? errno : ENOSPC;
            return false;
        }
        next += n;
        Count -= static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
    return Room(Error);
}

bool Spool::Room(int& Error) {
    if (size_ < SmallSpool || size_ < nextRoomCheck_) {
        return true;
    }
    nextRoomCheck_ = size_ + RoomCheckStep;
    struct statvfs fs {};
    if (::fstatvfs(fd_, &fs) != 0) {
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
            ::splice(Pipe, nullptr, fd_, &at, Piece, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
    if (::ftruncate(fd_, static_cast<off_t>(Size)) != 0) {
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
    void* at = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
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
    return ::fstat(folder_, &now) != 0 || now.st_nlink == 0;
}

bool Spool::Link(const std::string& Name, int& Error) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), folder_, Name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    Error = errno;
    // Without procfs, the privileged way.
    if (Error == ENOENT && ::access("/proc/self/fd", F_OK) != 0 &&
        ::linkat(fd_, "", folder_, Name.c_str(), AT_EMPTY_PATH) == 0) {
        return true;
    }
    return false;
}

bool Spool::Place(const std::string& Name, int Existing, int& Error, Placement* How) {
    Placement how = Placement::Linked;
    // Into a removed folder nothing can be put; its file went with it.
    if (FolderGone()) {
        Error = ENOENT;
        return false;
    }
    int made = -1; // a file someone made meanwhile, opened here
    if (Existing < 0) {
        if (Link(Name, Error)) {
            if (How) {
                *How = how;
            }
            return true;
        }
        if (Error != EEXIST) {
            return false;
        }
        made = ::openat(folder_, Name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (made < 0) {
            Error = errno;
            return false;
        }
        if (HeldElsewhere(made)) {
            ::close(made);
            Error = EBUSY;
            return false;
        }
        Existing = made;
    }
    struct stat earlier {};
    struct stat there {};
    bool placed = false;
    if (::fstat(Existing, &earlier) != 0) {
        Error = errno;
    } else if (!S_ISREG(earlier.st_mode)) {
        Error = EEXIST; // something other than a file appeared in its place
    } else {
        const bool replaceable =
            ::fstatat(folder_, Name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(there.st_mode) && there.st_dev == earlier.st_dev &&
            there.st_ino == earlier.st_ino && earlier.st_nlink == 1 &&
            earlier.st_uid == ::geteuid() && !HasAttributes(Existing);
        if (replaceable && Replace(Name, earlier, Error)) {
            how = Placement::Replaced;
            placed = true;
        } else {
            placed = Rewrite(Existing, earlier, how, Error);
        }
    }
    if (made >= 0) {
        ::close(made);
    }
    if (placed && How) {
        *How = how;
    }
    return placed;
}

bool Spool::Replace(const std::string& Name, const struct stat& Earlier, int& Error) {
    struct stat own {};
    if (::fchmod(fd_, Earlier.st_mode & 07777) != 0 || ::fstat(fd_, &own) != 0 ||
        (own.st_gid != Earlier.st_gid && ::fchown(fd_, static_cast<uid_t>(-1), Earlier.st_gid))) {
        Error = errno;
        return false;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string passing = PassingName(Name);
        if (!Link(passing, Error)) {
            if (Error == EEXIST) {
                continue;
            }
            return false;
        }
        if (::renameat(folder_, passing.c_str(), folder_, Name.c_str()) == 0) {
            return true;
        }
        Error = errno;
        ::unlinkat(folder_, passing.c_str(), 0);
        return false;
    }
    return false;
}

bool Spool::Rewrite(int Existing, const struct stat& Earlier, Placement& How, int& Error) {
    const auto size = static_cast<off_t>(size_);
    if (size > 0 && ::ioctl(Existing, FICLONE, fd_) == 0) {
        // A clone takes the spool's length, but leaves a longer file's tail.
        if (::ftruncate(Existing, size) != 0) {
            Error = errno;
            return false;
        }
        How = Placement::Cloned;
        return true;
    }
    if (size > 0 && (errno == ENOSPC || errno == EDQUOT)) {
        Error = errno;
        RestoreTimes(Existing, Earlier);
        return false;
    }
    // The room first: where the disk has none, no earlier byte has been touched. A file system
    // that cannot reserve is written as it comes.
    if (size > 0 && ::fallocate(Existing, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        Error = errno;
        // What was reserved past the earlier end goes back: tmpfs gives it back by the punch,
        // the others by the cut at the end.
        if (size > Earlier.st_size) {
            ::fallocate(Existing, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, Earlier.st_size,
                        size - Earlier.st_size);
            if (::ftruncate(Existing, Earlier.st_size) != 0) {
                // It stays reserved past the end; the earlier bytes are untouched either way.
            }
        }
        RestoreTimes(Existing, Earlier);
        return false;
    }
    if (!CopyInto(Existing, Error)) {
        return false;
    }
    if (::ftruncate(Existing, size) != 0) {
        Error = errno;
        return false;
    }
    How = Placement::Rewritten;
    return true;
}

bool Spool::CopyInto(int To, int& Error) {
    loff_t in = 0;
    loff_t out = 0;
    const auto size = static_cast<loff_t>(size_);
    while (in < size) {
        const auto want = static_cast<std::size_t>(std::min<loff_t>(size - in, 1 << 30));
        const ssize_t n = ::copy_file_range(fd_, &in, To, &out, want, 0);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && in == 0 &&
            (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
            break; // the plain way below
        }
        Error = n < 0 ? errno : EIO;
        return false;
    }
    std::vector<unsigned char> buffer(in < size ? Piece : 0);
    while (in < size) {
        const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), in);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            Error = got < 0 ? errno : EIO;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t n =
                ::pwrite(To, buffer.data() + done, static_cast<std::size_t>(got - done), in + done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                Error = n < 0 ? errno : ENOSPC;
                return false;
            }
            done += n;
        }
        in += got;
    }
    return true;
}

void SetPendingSpool(std::shared_ptr<Spool> New) {
    Pending() = std::move(New);
}

std::shared_ptr<Spool> PendingSpool() {
    return Pending();
}

} // namespace vcl::platform::posix
