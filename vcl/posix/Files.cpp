// Files over POSIX.
#include "Parts.h"

#include "Descriptor.h"
#include "Waits.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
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

// No sharing: another holder of a lock of any kind keeps the file. Linux keeps flock apart
// from the record locks (POSIX and open-file-description ones), so both are asked, and both are
// taken for the stream's life. Where the file system has no locks, they are simply not there.
bool HeldElsewhere(int Fd) {
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return true;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET; // from the start to the end, whatever its length
    return ::fcntl(Fd, F_OFD_SETLK, &whole) != 0 && (errno == EAGAIN || errno == EACCES);
}

class PosixFiles final : public SystemFiles {
public:
    FileRef Create(const String& FileName, int& Error) override {
        const std::string path = ToUtf8(FileName);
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
                if (::ftruncate(fd.Get(), 0) != 0) {
                    Error = errno;
                    return NoFile;
                }
            }
            return fd.Release();
        }
    }

    std::int64_t Write(FileRef File, const void* Buffer, std::size_t Count) override {
        // The most one write() is asked for; the stream's loop writes the rest. One write of a
        // large block can take several times as long as the same bytes in pieces on ext4 and
        // xfs (BENCHMARKS.md has the sizes measured).
        constexpr std::size_t Piece = 256 * 1024;
        const int fd = static_cast<int>(File);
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

    void Close(FileRef File) override {
        if (File != NoFile) {
            ::close(static_cast<int>(File));
        }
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
};

} // namespace

std::unique_ptr<SystemFiles> NewPosixFiles() {
    return std::make_unique<PosixFiles>();
}

} // namespace vcl::platform
