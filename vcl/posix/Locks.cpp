#include "Locks.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace vcl::platform::posix {

bool HeldElsewhere(int Fd) {
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return true;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET; // from the start to the end, whatever its length
    return ::fcntl(Fd, F_OFD_SETLK, &whole) != 0 && (errno == EAGAIN || errno == EACCES);
}

} // namespace vcl::platform::posix
