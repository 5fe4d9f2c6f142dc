// Files over POSIX. A file of a block the clipboard left at the meeting (Platform.h) is put in
// place at the block's last write, by the placement rule (Placement.h, Place.h); any other file
// is written as it comes.
#include "Parts.h"

#include "Descriptor.h"
#include "Locks.h"
#include "Place.h"
#include "Spool.h"
#include "SpoolSink.h"
#include "Waits.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vcl::platform {
namespace {

// What the procfs link of a removed folder ends in.
constexpr char DeletedMark[] = " (deleted)";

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

using posix::Descriptor;
using posix::HeldElsewhere;

// A path split into its folder and the name in it.
struct Parts {
    std::string folder;
    std::string name;
};

Parts Split(const std::string& Path) {
    const std::size_t slash = Path.rfind('/');
    if (slash == std::string::npos) {
        return {".", Path};
    }
    return {slash == 0 ? "/" : Path.substr(0, slash), Path.substr(slash + 1)};
}

class PosixFiles final : public SystemFiles {
public:
    explicit PosixFiles(BlockMeeting& Blocks) : blocks_(Blocks) {}

    FileRef Create(const String& FileName, int& Error) override {
        const std::string path = ToUtf8(FileName);
        if (std::shared_ptr<HeldBlock> held = blocks_.Take()) {
            bool taken = false;
            const FileRef file = CreateForBlock(path, held, taken, Error);
            if (taken) {
                return file;
            }
            return Keep(CreatePlain(path, true, Error), std::move(held));
        }
        return Keep(CreatePlain(path, true, Error), nullptr);
    }

    std::int64_t Write(FileRef File, const void* Buffer, std::size_t Count) override {
        const auto found = open_.find(File);
        if (found == open_.end()) {
            return -1;
        }
        OpenFile& to = found->second;
        if (to.plain.Valid()) {
            return WritePlain(to, Buffer, Count);
        }
        if (to.failed) {
            return -1;
        }
        // The block's bytes, in order: they go into the file beside, or are there already (the
        // spool's mapping, the block in memory). The write that completes the block puts it in
        // place; where that fails (a full disk, the folder gone), this write fails, the earlier
        // file whole.
        const std::uint64_t size = to.held->Size();
        const bool fits = !to.placed && Count <= size - to.written;
        const auto* from = static_cast<const unsigned char*>(Buffer);
        const auto* bytes = static_cast<const unsigned char*>(to.held->Bytes());
        if (fits && to.own) {
            int error = 0;
            if (!to.own->Append(Buffer, Count, error)) {
                to.failed = true;
                to.own.reset(); // a named one goes with it
                return -1;
            }
        } else if (!fits || !bytes || from != bytes + to.written) {
            // Anything else: the file as it is written, with what the stream wrote before.
            if (!Degrade(to)) {
                return -1;
            }
            return WritePlain(to, Buffer, Count);
        }
        to.written += Count;
        int error = 0; // every failed write says the same
        if (to.written == size && !Place(to, error)) {
            return -1;
        }
        return static_cast<std::int64_t>(Count);
    }

    void Close(FileRef File) override { open_.erase(File); }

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
    // A file the stream writes. For a block from the meeting: nothing is written into the file
    // itself, the block takes its place once the stream has written it whole. Otherwise the file
    // as it is written (plain).
    struct OpenFile {
        std::shared_ptr<HeldBlock> held;   // the block known to come; null: nothing is known
        std::string path;                  // as the stream named it
        std::string name;                  // in its folder
        Descriptor folder;                 // the file's folder (O_PATH), the stream's handle
        Descriptor existing;               // the earlier file, opened and locked as a plain one is
        Descriptor plain;                  // the file as it is written, once a write did not fit
        posix::Spool* beside = nullptr;    // the file beside that takes its place, if any
        std::unique_ptr<posix::Spool> own; // beside, where the block was not spooled there
        int besideError = 0;               // why there is none
        std::uint64_t written = 0;
        bool placed = false;
        bool failed = false;
    };

    FileRef Keep(Descriptor Plain, std::shared_ptr<HeldBlock> Held) {
        if (!Plain.Valid()) {
            return NoFile;
        }
        const FileRef ref = Plain.Get();
        OpenFile file;
        file.held = std::move(Held);
        file.plain = std::move(Plain);
        open_.emplace(ref, std::move(file));
        return ref;
    }

    // A file of Held's block: the earlier file is checked and locked as a plain one, but neither
    // truncated nor made. Taken says whether the block is dealt with here (the file made, or the
    // error set); what it cannot stand for (a FIFO, a device, a directory, a dangling link) is
    // left to the plain way, which gives the plain way's errors.
    FileRef CreateForBlock(const std::string& Path, const std::shared_ptr<HeldBlock>& Held,
                           bool& Taken, int& Error) {
        OpenFile to;
        to.held = Held;
        to.path = Path;
        Parts parts = Split(Path);
        to.name = std::move(parts.name);
        struct stat there {};
        const bool exists = ::lstat(Path.c_str(), &there) == 0;
        if (to.name.empty() ||
            (exists && (::stat(Path.c_str(), &there) != 0 || !S_ISREG(there.st_mode)))) {
            return NoFile;
        }
        Taken = true;
        to.folder = Descriptor(::open(parts.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat folder {};
        if (!to.folder.Valid() || ::fstat(to.folder.Get(), &folder) != 0) {
            Error = errno;
            return NoFile;
        }
        if (folder.st_nlink == 0) {
            Error = ENOENT; // removed: nothing can be made in it
            return NoFile;
        }
        if (exists) {
            to.existing = CreatePlain(Path, false, Error);
            if (!to.existing.Valid()) {
                return NoFile;
            }
        }
        const auto* spooled = dynamic_cast<const posix::SpoolHeld*>(Held.get());
        if (spooled && spooled->Spooled().In(folder)) {
            to.beside = &spooled->Spooled();
        } else {
            to.own = posix::Spool::Beside(parts.folder, to.name, to.besideError);
            to.beside = to.own.get();
        }
        if (!to.beside && !to.existing.Valid()) {
            Error = to.besideError; // a folder we may not write
            return NoFile;
        }
        // An empty block has no write that completes it: it is whole now, and a failure to put
        // it in place is still the create's.
        if (Held->Size() == 0 && !Place(to, Error)) {
            return NoFile;
        }
        const FileRef ref = to.folder.Get();
        open_.emplace(ref, std::move(to));
        return ref;
    }

    static bool Place(OpenFile& To, int& Error) {
        posix::WholeBlock block;
        block.beside = To.beside;
        block.bytes = static_cast<const unsigned char*>(To.held->Bytes());
        block.size = To.held->Size();
        block.besideError = To.besideError;
        const bool placed =
            posix::PlaceBlock(To.folder.Get(), To.name, To.existing.Get(), block, Error);
        To.own.reset(); // placed, it has its name; else a named one goes
        To.beside = nullptr;
        To.placed = placed;
        To.failed = !placed;
        return placed;
    }

    // Turns a file of a block into one written as it comes: the earlier file truncated (or the
    // file made), the bytes the stream wrote so far written into it.
    static bool Degrade(OpenFile& To) {
        int error = 0;
        const unsigned char* before = static_cast<const unsigned char*>(To.held->Bytes());
        if (To.own) {
            before = To.own->Map(error);
        }
        if (To.placed) {
            To.plain =
                Descriptor(::open(To.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
            return To.plain.Valid();
        }
        if (To.written > 0 && !before) {
            return false;
        }
        if (To.existing.Valid()) {
            if (::ftruncate(To.existing.Get(), 0) != 0) {
                return false;
            }
            To.plain = std::move(To.existing);
        } else {
            To.plain = CreatePlain(To.path, true, error);
            if (!To.plain.Valid()) {
                return false;
            }
        }
        const bool copied = posix::WriteAll(To.plain.Get(), before,
                                            static_cast<std::size_t>(To.written), -1, error);
        To.own.reset();
        To.beside = nullptr;
        return copied;
    }

    // The plain way: created or truncated (Truncate) in place, checked and locked first.
    static Descriptor CreatePlain(const std::string& path, bool Truncate, int& Error) {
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
            if (!fd.Valid()) {
                Error = errno;
                return fd;
            }
            struct stat opened {};
            if (::fstat(fd.Get(), &opened) != 0) {
                Error = errno;
                return Descriptor();
            }
            const bool same = exists ? (opened.st_mode & S_IFMT) == (there.st_mode & S_IFMT)
                                     : S_ISREG(opened.st_mode);
            if (!same) {
                if (attempt < 3) {
                    continue;
                }
                Error = EBUSY; // it keeps changing under us
                return Descriptor();
            }
            if (S_ISREG(opened.st_mode)) {
                // Locked before truncating, so a file held by another program keeps its bytes.
                if (HeldElsewhere(fd.Get())) {
                    Error = EBUSY;
                    return Descriptor();
                }
                if (Truncate && ::ftruncate(fd.Get(), 0) != 0) {
                    Error = errno;
                    return Descriptor();
                }
            }
            return fd;
        }
    }

    // One piece of the stream's bytes into a file as it is written. Where the block's size is
    // known, its last piece also asks what a close would report.
    static std::int64_t WritePlain(OpenFile& To, const void* Buffer, std::size_t Count) {
        // The most one write() is asked for; the stream's loop writes the rest. One write of a
        // large block can take several times as long as the same bytes in pieces on ext4 and
        // xfs (BENCHMARKS.md has the sizes measured).
        constexpr std::size_t Piece = 256 * 1024;
        const std::size_t chunk = Count > Piece ? Piece : Count;
        const NoPipeSignal quiet;
        int error = 0;
        std::size_t written = 0;
        // Full (a FIFO's buffer, a device's queue): it waits for room, up to the stall limit.
        if (!posix::WriteAll(To.plain.Get(), Buffer, chunk, -1, error, &written, StallLimitMs) &&
            written == 0) {
            return -1;
        }
        To.written += written;
        if (To.held && To.written == To.held->Size() && !posix::Flushed(To.plain.Get(), error)) {
            return -1;
        }
        return static_cast<std::int64_t>(written);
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

    BlockMeeting& blocks_;
    std::map<FileRef, OpenFile> open_; // by the stream's handle
};

} // namespace

std::unique_ptr<SystemFiles> NewPosixFiles(BlockMeeting& Blocks) {
    return std::make_unique<PosixFiles>(Blocks);
}

} // namespace vcl::platform
