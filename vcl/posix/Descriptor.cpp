#include "Descriptor.h"

#include "Waits.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>

namespace vcl::platform::posix {

bool Descriptor::CloseChecked(int& Error) {
    const int fd = Release();
    // Linux frees the descriptor even when close fails: it is never closed twice.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        Error = errno;
        return false;
    }
    return true;
}

bool Flushed(int Fd, int& Error) {
    Descriptor copy(::fcntl(Fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.Valid()) {
        Error = errno;
        return false;
    }
    return copy.CloseChecked(Error);
}

bool WriteAll(int Fd, const void* Bytes, std::size_t Count, off_t At, int& Error,
              std::size_t* Written, int StallMs) {
    const auto* next = static_cast<const unsigned char*>(Bytes);
    std::size_t done = 0;
    std::int64_t deadline = NowMs() + StallMs;
    bool ok = true;
    while (done < Count) {
        const ssize_t n =
            At < 0 ? ::write(Fd, next + done, Count - done)
                   : ::pwrite(Fd, next + done, Count - done, At + static_cast<off_t>(done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            deadline = NowMs() + StallMs;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{Fd, POLLOUT, 0};
            const int left = MsUntil(deadline);
            const int ready = left > 0 ? ::poll(&room, 1, left) : 0;
            if (ready > 0 || (ready < 0 && errno == EINTR)) {
                continue; // room, or an error the next write reports (a reader gone: EPIPE)
            }
            Error = ready == 0 ? ETIMEDOUT : errno;
            ok = false;
            break;
        }
        Error = n < 0 ? errno : ENOSPC;
        ok = false;
        break;
    }
    if (Written) {
        *Written = done;
    }
    return ok;
}

} // namespace vcl::platform::posix
