// Files over POSIX.
#include "Parts.h"

#include "Descriptor.h"
#include "Spool.h"
#include "Waits.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vcl::platform {
namespace {

// What the procfs link of a removed folder ends in.
constexpr char DeletedMark[] = " (deleted)";

using posix::Descriptor;
using posix::NowMs;

// How long a write may make no progress (a FIFO whose reader stopped reading, a terminal held
// by flow control) before it counts as failed: the clipboard's own idle limit.
constexpr int StallLimitMs = posix::IdleLimitMs;

// A write to a FIFO whose reader has gone raises SIGPIPE, whose default ends the process; the
// write's EPIPE says the same. Blocked for the write; one raised meanwhile is taken back.
class NoPipeSignal {
public:
    NoPipeSignal() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    }
    NoPipeSignal(const NoPipeSignal&) = delete;
    NoPipeSignal& operator=(const NoPipeSignal&) = delete;
    ~NoPipeSignal() {
        sigset_t pending;
        if (!pendingBefore_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{};
            while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }

private:
    sigset_t pipe_;
    sigset_t before_;
    bool pendingBefore_ = false;
};

using posix::HeldElsewhere;

class PosixFiles final : public SystemFiles {
public:
    FileRef Create(const String& FileName, int& Error) override {
        const std::string path = ToUtf8(FileName);
        if (std::shared_ptr<posix::Spool> spool = posix::PendingSpool()) {
            bool fits = false;
            const FileRef file = CreateForSpool(path, spool, fits, Error);
            if (fits) {
                return file;
            }
        }
        return CreatePlain(path, true, Error);
    }

    std::int64_t Write(FileRef File, const void* Buffer, std::size_t Count) override {
        const auto found = spooled_.find(static_cast<int>(File));
        if (found == spooled_.end()) {
            return WritePlain(static_cast<int>(File), Buffer, Count);
        }
        SpoolWrite& to = found->second;
        if (to.plain >= 0) {
            return WritePlain(to.plain, Buffer, Count);
        }
        if (to.failed) {
            return -1;
        }
        // The spool's own bytes, in order, from its mapping: they are there already. The one that
        // completes the block puts it in place; where that fails (a full disk met rewriting in
        // place, the folder gone), this write fails, the earlier file whole.
        const auto* from = static_cast<const unsigned char*>(Buffer);
        const unsigned char* data = to.spool->Data();
        const std::uint64_t size = to.spool->Size();
        if (!to.placed && data && from == data + to.written && Count <= size - to.written) {
            to.written += Count;
            if (to.written == size && !Place(to)) {
                return -1;
            }
            return static_cast<std::int64_t>(Count);
        }
        // Anything else: the file today's way, with what the stream wrote before.
        if (!Degrade(to)) {
            return -1;
        }
        return WritePlain(to.plain, Buffer, Count);
    }

    void Close(FileRef File) override {
        if (File == NoFile) {
            return;
        }
        const auto found = spooled_.find(static_cast<int>(File));
        if (found != spooled_.end()) {
            SpoolWrite& to = found->second;
            // An empty block has no write that completes it: it is whole once the stream is.
            if (!to.placed && !to.failed && to.plain < 0 && to.spool->Size() == 0) {
                Place(to);
            }
            for (const int fd : {to.existing, to.plain}) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            spooled_.erase(found);
        }
        ::close(static_cast<int>(File));
    }

    String FullPath(const String& FileName) override {
        if (!FileName.empty() && FileName[0] == u'/') {
            return FileName;
        }
        std::string dir;
        if (!CurrentFolder(dir)) {
            return FileName;
        }
        if (dir.empty() || dir.back() != '/') {
            dir += '/';
        }
        return FromUtf8(dir) + FileName;
    }

private:
    // A file whose content is a spooled block: nothing is written into it, the spool is put in
    // its place once the stream has written the whole block from the spool's mapping.
    struct SpoolWrite {
        std::shared_ptr<posix::Spool> spool;
        std::string path;  // as the stream named it
        std::string name;  // in the spool's folder
        int existing = -1; // the earlier file, opened and locked as today
        int plain = -1;    // the file today's way, once a write did not fit
        std::uint64_t written = 0;
        bool placed = false;
        bool failed = false;
    };

    // Where the pending spool's folder is the file's, the file is checked and locked as today,
    // but neither truncated nor made: Fits then says so. Anything the spool cannot stand for
    // (another folder, a FIFO, a device, a directory, a dangling link, a folder we may not
    // write) is left to today's way, which gives today's errors.
    FileRef CreateForSpool(const std::string& Path, const std::shared_ptr<posix::Spool>& Spool,
                           bool& Fits, int& Error) {
        const std::size_t slash = Path.rfind('/');
        const std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : Path.substr(0, slash));
        const std::string name = slash == std::string::npos ? Path : Path.substr(slash + 1);
        struct stat folderStat {};
        if (name.empty() || ::stat(folder.c_str(), &folderStat) != 0 || !Spool->In(folderStat) ||
            Spool->FolderGone()) {
            return NoFile;
        }
        SpoolWrite to{Spool, Path, name};
        int ref = -1;
        struct stat there {};
        if (::lstat(Path.c_str(), &there) != 0) {
            if (errno != ENOENT ||
                ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
                return NoFile;
            }
            // No file: none is made before the block is whole. The stream's handle stands for
            // the folder.
            ref = ::fcntl(Spool->FolderFd(), F_DUPFD_CLOEXEC, 0);
            if (ref < 0) {
                return NoFile;
            }
        } else {
            if (::stat(Path.c_str(), &there) != 0 || !S_ISREG(there.st_mode)) {
                return NoFile;
            }
            Fits = true;
            ref = static_cast<int>(CreatePlain(Path, false, Error));
            if (ref < 0) {
                return NoFile;
            }
            struct stat opened {};
            if (::fstat(ref, &opened) != 0 || !S_ISREG(opened.st_mode)) {
                return ref; // it became something else meanwhile: written today's way
            }
            to.existing = ::fcntl(ref, F_DUPFD_CLOEXEC, 0);
            if (to.existing < 0) {
                Error = errno;
                ::close(ref);
                return NoFile;
            }
        }
        Fits = true;
        posix::SetPendingSpool(nullptr); // one file per block
        spooled_.emplace(ref, std::move(to));
        return ref;
    }

    static bool Place(SpoolWrite& To) {
        int error = 0;
        if (!To.spool->Place(To.name, To.existing, error)) {
            To.failed = true;
            return false;
        }
        To.placed = true;
        return true;
    }

    // Turns a spooled file into one written today's way: the earlier file truncated (or the
    // file made), the bytes the stream wrote so far written into it.
    static bool Degrade(SpoolWrite& To) {
        if (To.placed) {
            To.plain = ::open(To.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
            return To.plain >= 0;
        }
        if (To.existing >= 0) {
            if (::ftruncate(To.existing, 0) != 0) {
                return false;
            }
            To.plain = To.existing;
            To.existing = -1;
        } else {
            int error = 0;
            const FileRef made = CreatePlain(To.path, true, error);
            if (made == NoFile) {
                return false;
            }
            To.plain = static_cast<int>(made);
        }
        const unsigned char* next = To.spool->Data();
        for (std::uint64_t left = To.written; left > 0;) {
            const std::int64_t n = WritePlain(To.plain, next, static_cast<std::size_t>(left));
            if (n <= 0) {
                return false;
            }
            next += n;
            left -= static_cast<std::uint64_t>(n);
        }
        return true;
    }

    // Today's way: created or truncated (Truncate) in place, checked and locked first.
    static FileRef CreatePlain(const std::string& path, bool Truncate, int& Error) {
        // What is there decides how it is opened, and what was opened must be what was looked
        // at: something put in its place meanwhile is looked at again.
        for (int attempt = 0;; ++attempt) {
            struct stat there {};
            const bool exists = ::stat(path.c_str(), &there) == 0;
            const bool special = exists && !S_ISREG(there.st_mode) && !S_ISDIR(there.st_mode);
            int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY;
            if (special && S_ISFIFO(there.st_mode)) {
                // Opened for reading too, a FIFO would wait for no reader and make us its own:
                // what it holds would vanish at the close, and a block beyond its buffer would
                // block for good. Write only, and without waiting: with no reader it says so.
                flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
            } else if (special) {
                // A device may wait in its open (a line without carrier); its writes wait at
                // most the stall limit.
                flags = O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
            }
            Descriptor fd(::open(path.c_str(), flags, 0666));
            if (fd.Get() < 0) {
                Error = errno;
                return NoFile;
            }
            struct stat opened {};
            if (::fstat(fd.Get(), &opened) != 0) {
                Error = errno;
                return NoFile;
            }
            const bool same = exists ? (opened.st_mode & S_IFMT) == (there.st_mode & S_IFMT)
                                     : S_ISREG(opened.st_mode);
            if (!same) {
                if (attempt < 3) {
                    continue;
                }
                Error = EBUSY; // it keeps changing under us
                return NoFile;
            }
            if (S_ISREG(opened.st_mode)) {
                // Locked before truncating, so a file held by another program keeps its bytes.
                if (HeldElsewhere(fd.Get())) {
                    Error = EBUSY;
                    return NoFile;
                }
                if (Truncate && ::ftruncate(fd.Get(), 0) != 0) {
                    Error = errno;
                    return NoFile;
                }
            }
            return fd.Release();
        }
    }

    static std::int64_t WritePlain(int fd, const void* Buffer, std::size_t Count) {
        // The most one write() is asked for; the stream's loop writes the rest. One write of a
        // large block can take several times as long as the same bytes in pieces on ext4 and
        // xfs (BENCHMARKS.md has the sizes measured).
        constexpr std::size_t Piece = 256 * 1024;
        const std::size_t chunk = Count > Piece ? Piece : Count;
        const NoPipeSignal quiet;
        const std::int64_t deadline = NowMs() + StallLimitMs;
        for (;;) {
            const ssize_t n = ::write(fd, Buffer, chunk);
            if (n >= 0) {
                return n;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return -1;
            }
            // Full (a FIFO's buffer, a device's queue): wait for room, up to the stall limit.
            const std::int64_t left = deadline - NowMs();
            pollfd room{fd, POLLOUT, 0};
            const int ready = left > 0 ? ::poll(&room, 1, static_cast<int>(left)) : 0;
            if (ready == 0 || (ready < 0 && errno != EINTR)) {
                return -1; // stalled past the limit, or the wait failed
            }
            // Room, or an error the next write reports (a reader gone: EPIPE).
        }
    }

    // The absolute current folder. One removed under the running program has no path any more
    // (getcwd fails); the kernel still knows the one it had, which the user will recognise.
    static bool CurrentFolder(std::string& Dir) {
        std::string buffer(256, '\0');
        while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
            if (errno == ENOENT) {
                return RemovedFolder(Dir);
            }
            if (errno != ERANGE) {
                return false;
            }
            buffer.resize(buffer.size() * 2);
        }
        Dir = buffer.c_str();
        return true;
    }

    // The removed folder's path as it was: the procfs link, without the mark it adds. The mark
    // belongs to no path, and the system's "No such file or directory" says the rest.
    static bool RemovedFolder(std::string& Dir) {
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink("/proc/self/cwd", link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size() || link[0] != '/') {
            return false;
        }
        link.resize(static_cast<std::size_t>(n));
        constexpr std::size_t mark = sizeof DeletedMark - 1;
        if (link.size() > mark && link.compare(link.size() - mark, mark, DeletedMark) == 0) {
            link.resize(link.size() - mark);
        }
        Dir = link;
        return true;
    }

    std::map<int, SpoolWrite> spooled_; // by the stream's handle
};

} // namespace

std::unique_ptr<SystemFiles> NewPosixFiles() {
    return std::make_unique<PosixFiles>();
}

} // namespace vcl::platform
