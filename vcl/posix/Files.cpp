// Files over POSIX.
#include "../Platform.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace vcl::platform {
namespace {

class PosixFiles final : public SystemFiles {
public:
    FileRef Create(const String& FileName, int& Error) override {
        const std::string path = ToUtf8(FileName);
        // Take the lock before truncating, so a file held by another instance keeps its bytes.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            Error = errno;
            return NoFile;
        }
        // No sharing: another holder of the lock keeps the file. Where the file system has no
        // locks, the advisory lock is simply not there.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            Error = EBUSY;
            ::close(fd);
            return NoFile;
        }
        if (::ftruncate(fd, 0) != 0 && errno != EINVAL) {
            // Character devices and FIFOs cannot be truncated; everything else must be.
            Error = errno;
            ::close(fd);
            return NoFile;
        }
        return fd;
    }

    std::int64_t Write(FileRef File, const void* Buffer, std::size_t Count, int& Error) override {
        // The most one write() is asked for; the stream's loop writes the rest. One write of a
        // large block can take several times as long as the same bytes in pieces on ext4 and
        // xfs (BENCHMARKS.md has the sizes measured).
        constexpr std::size_t Piece = 256 * 1024;
        const std::size_t chunk = Count > Piece ? Piece : Count;
        for (;;) {
            const ssize_t n = ::write(static_cast<int>(File), Buffer, chunk);
            if (n >= 0) {
                return n;
            }
            if (errno != EINTR) {
                Error = errno;
                return -1;
            }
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
        std::string buffer(256, '\0');
        while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
            if (errno != ERANGE) {
                return FileName;
            }
            buffer.resize(buffer.size() * 2);
        }
        dir = buffer.c_str();
        if (dir.empty() || dir.back() != '/') {
            dir += '/';
        }
        return FromUtf8(dir) + FileName;
    }
};

} // namespace

SystemFiles& DefaultFiles() {
    static auto* files = new PosixFiles();
    return *files;
}

String SystemErrorText(int ErrorCode) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = ::strerror_r(ErrorCode, buffer, sizeof buffer);
    return FromUtf8(text);
}

} // namespace vcl::platform
