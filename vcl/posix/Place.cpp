#include "Place.h"

#include "Descriptor.h"
#include "Locks.h"
#include "Spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace vcl::platform::posix {
namespace {

// The most one copy is asked for.
constexpr std::size_t CopyPiece = std::size_t{1} << 20;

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

// Whether the process has the capability Which in effect.
bool Capable(int Which) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[Which / 32].effective & (1u << (Which % 32))) != 0;
}

// Whether Group is the effective group or one of the supplementary ones.
bool InGroup(gid_t Group) {
    if (Group == ::getegid()) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
    const int got = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return got > 0 &&
           std::find(groups.begin(), groups.begin() + got, Group) != groups.begin() + got;
}

// The earlier file's times again, where a failure on the way changed them (or a refused
// fallocate did: ext2 sets them); where we may not (another owner's file) they stay as the
// failure left them.
void RestoreTimes(int Fd, const struct stat& Earlier) {
    const timespec times[2] = {Earlier.st_atim, Earlier.st_mtim};
    ::futimens(Fd, times);
}

bool Unsupported(int Error) {
    return Error == EOPNOTSUPP || Error == ENOSYS || Error == ENOTTY || Error == EXDEV ||
           Error == EINVAL;
}

// Count bytes of the block from At, into To at the same place.
bool CopyPart(const WholeBlock& Block, int To, std::uint64_t At, std::uint64_t Count, int& Error) {
    if (!Block.beside) {
        return WriteAll(To, Block.bytes + At, static_cast<std::size_t>(Count),
                        static_cast<off_t>(At), Error);
    }
    const int from = Block.beside->Fd();
    auto in = static_cast<loff_t>(At);
    auto out = static_cast<loff_t>(At);
    const auto end = static_cast<loff_t>(At + Count);
    while (in < end) {
        const auto want = static_cast<std::size_t>(std::min<loff_t>(end - in, 1 << 30));
        const ssize_t n = ::copy_file_range(from, &in, To, &out, want, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) {
            continue;
        }
        if (n < 0 && in == static_cast<loff_t>(At) && Unsupported(errno)) {
            break; // the plain way below
        }
        Error = n < 0 ? errno : EIO;
        return false;
    }
    std::vector<unsigned char> buffer(in < end ? CopyPiece : 0);
    while (in < end) {
        const auto want = static_cast<std::size_t>(std::min<loff_t>(end - in, CopyPiece));
        const ssize_t got = ::pread(from, buffer.data(), want, in);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            Error = got < 0 ? errno : EIO;
            return false;
        }
        if (!WriteAll(To, buffer.data(), static_cast<std::size_t>(got), in, Error)) {
            return false;
        }
        in += got;
    }
    return true;
}

// What was claimed past the earlier end goes back: tmpfs gives it back by the punch, the others
// by the cut at the end. The earlier bytes are untouched either way.
void GiveBack(int To, const struct stat& Earlier, std::uint64_t Size) {
    if (Size > static_cast<std::uint64_t>(Earlier.st_size)) {
        ::fallocate(To, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, Earlier.st_size,
                    static_cast<off_t>(Size) - Earlier.st_size);
        if (::ftruncate(To, Earlier.st_size) != 0) {
            // It stays claimed past the end.
        }
    }
    RestoreTimes(To, Earlier);
}

// Where the earlier file has holes before End, the room they need taken first by writing zeros
// into them, which reads the same: so overwriting its bytes later needs no new room. False with
// Error set where the disk has none; the file reads as before.
bool FillHoles(int To, std::uint64_t End, int& Error) {
    static const std::vector<unsigned char> zeros(CopyPiece);
    auto at = static_cast<off_t>(0);
    const auto end = static_cast<off_t>(End);
    while (at < end) {
        const off_t hole = ::lseek(To, at, SEEK_HOLE);
        if (hole < 0 || hole >= end) {
            return true; // none (or none told: the file system keeps no holes)
        }
        off_t data = ::lseek(To, hole, SEEK_DATA);
        data = data < 0 || data > end ? end : data;
        for (at = hole; at < data;) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(data - at, CopyPiece));
            if (!WriteAll(To, zeros.data(), n, at, Error)) {
                return false;
            }
            at += static_cast<off_t>(n);
        }
    }
    return true;
}

// How the name stands now, and the file it names, opened (the one the caller opened where it
// is still that one).
struct NameNow {
    PlacementFacts facts;
    struct stat earlier {};
    int fd = -1;     // the file it names, where it names a regular file
    Descriptor made; // opened here: a file made or put there since the caller opened its own
};

bool LookAgain(int Folder, const std::string& Name, int Opened, const WholeBlock& Block,
               NameNow& Now, int& Error) {
    PlacementFacts& facts = Now.facts;
    facts.beside = Block.beside != nullptr;
    struct stat link {};
    if (::fstatat(Folder, Name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
        return true; // gone, or never there
    }
    facts.exists = true;
    facts.symlink = S_ISLNK(link.st_mode);
    struct stat named {};
    if (::fstatat(Folder, Name.c_str(), &named, 0) != 0 || !S_ISREG(named.st_mode)) {
        return true; // a dangling link, a folder, a FIFO: no regular file
    }
    facts.regular = true;
    struct stat opened {};
    if (Opened >= 0 && ::fstat(Opened, &opened) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
        Now.fd = Opened;
    } else {
        Now.made =
            Descriptor(::openat(Folder, Name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!Now.made.Valid()) {
            Error = errno;
            return false;
        }
        if (HeldElsewhere(Now.made.Get())) {
            Error = EBUSY;
            return false;
        }
        Now.fd = Now.made.Get();
    }
    if (::fstat(Now.fd, &Now.earlier) != 0) {
        Error = errno;
        return false;
    }
    facts.regular = S_ISREG(Now.earlier.st_mode);
    facts.links = Now.earlier.st_nlink;
    facts.ours = Now.earlier.st_uid == ::geteuid();
    facts.groupOurs = InGroup(Now.earlier.st_gid) || Capable(CAP_CHOWN);
    facts.attributes = HasAttributes(Now.fd);
    return true;
}

// A new file in the earlier one's place: its group first (a change of group clears set-ID
// bits), then its mode as a write would have left the earlier file's.
bool Replace(Spool& Beside, const std::string& Name, const struct stat& Earlier, int& Error) {
    struct stat own {};
    if (::fstat(Beside.Fd(), &own) != 0 ||
        (own.st_gid != Earlier.st_gid &&
         ::fchown(Beside.Fd(), static_cast<uid_t>(-1), Earlier.st_gid) != 0)) {
        Error = errno;
        return false;
    }
    const mode_t mode =
        ModeAfterWrite(Earlier.st_mode & 07777, InGroup(Earlier.st_gid), Capable(CAP_FSETID));
    if (::fchmod(Beside.Fd(), mode) != 0) {
        Error = errno;
        return false;
    }
    return Beside.TakePlaceOf(Name, Error);
}

// The earlier file rewritten in place by Way; Facts learns what the file system cannot do.
// Done: whether the way was carried out, or failed for good (false, Error set).
bool Rewrite(Way How, const WholeBlock& Block, int To, const struct stat& Earlier,
             PlacementFacts& Facts, bool& Done, int& Error) {
    const std::uint64_t size = Block.size;
    const auto earlierSize = static_cast<std::uint64_t>(Earlier.st_size);
    Done = true;
    if (size == 0) {
        if (::ftruncate(To, 0) != 0) {
            Error = errno;
            return false;
        }
        return true;
    }
    if (How == Way::Clone) {
        if (::ioctl(To, FICLONE, Block.beside->Fd()) == 0) {
            // A clone takes the spool's length, but leaves a longer file's tail.
            if (::ftruncate(To, static_cast<off_t>(size)) != 0) {
                Error = errno;
                return false;
            }
            return true;
        }
        Error = errno;
        if (Unsupported(Error) || Error == EBADF) {
            Facts.clone = Ability::No;
            Done = false;
            return false;
        }
        RestoreTimes(To, Earlier);
        return false;
    }
    if (How == Way::Reserve) {
        if (::fallocate(To, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
            Error = errno;
            if (Error == EOPNOTSUPP || Error == ENOSYS) {
                RestoreTimes(To, Earlier);
                Facts.reserve = Ability::No;
                Done = false;
                return false;
            }
            GiveBack(To, Earlier, size);
            return false;
        }
        if (!CopyPart(Block, To, 0, size, Error)) {
            return false;
        }
    } else {
        // No room can be claimed: what lies past the earlier end is written first, and the
        // earlier file's holes filled, so the disk says it is full before an earlier byte is
        // touched, and is cut back then; the part over the earlier bytes then needs no new room
        // (unless the file system writes anew what it overwrites).
        const std::uint64_t overlap = std::min(size, earlierSize);
        if ((size > earlierSize && !CopyPart(Block, To, earlierSize, size - earlierSize, Error)) ||
            !FillHoles(To, overlap, Error)) {
            GiveBack(To, Earlier, size);
            return false;
        }
        if (!CopyPart(Block, To, 0, overlap, Error)) {
            return false;
        }
    }
    if (::ftruncate(To, static_cast<off_t>(size)) != 0) {
        Error = errno;
        return false;
    }
    return true;
}

} // namespace

bool PlaceBlock(int Folder, const std::string& Name, int Opened, const WholeBlock& Block,
                int& Error, Way* How) {
    // Into a removed folder nothing can be put; its file went with it.
    struct stat folder {};
    if (::fstat(Folder, &folder) != 0 || folder.st_nlink == 0) {
        Error = ENOENT;
        return false;
    }
    NameNow now;
    if (!LookAgain(Folder, Name, Opened, Block, now, Error)) {
        return false;
    }
    for (int step = 0; step < 8; ++step) {
        const Way way = DecidePlacement(now.facts);
        bool done = true;
        bool placed = false;
        switch (way) {
        case Way::Link:
            placed = Block.beside->TakeName(Name, Error);
            if (!placed && Error == EEXIST) {
                // One made in the instant since it was looked at: an earlier file, too.
                now = NameNow();
                if (!LookAgain(Folder, Name, -1, Block, now, Error)) {
                    return false;
                }
                done = false;
            }
            break;
        case Way::Replace:
            placed = Replace(*Block.beside, Name, now.earlier, Error);
            break;
        case Way::Clone:
        case Way::Reserve:
        case Way::GrowFirst:
            placed = Rewrite(way, Block, now.fd, now.earlier, now.facts, done, Error) &&
                     Flushed(now.fd, Error);
            break;
        case Way::Refuse:
            Error = now.facts.exists ? EEXIST : (Block.besideError ? Block.besideError : ENOENT);
            break;
        }
        if (done) {
            if (placed && How) {
                *How = way;
            }
            return placed;
        }
    }
    Error = EBUSY; // it keeps changing under us
    return false;
}

} // namespace vcl::platform::posix
