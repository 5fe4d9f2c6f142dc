// The write loop of the peers that write a block of their own: all of it into a file, in pieces
// of at most PIECE bytes (0: all that is left each time), again where a signal broke in.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace peers {

inline bool WriteAll(int Fd, const void* Data, std::size_t Size, std::size_t Piece) {
    const auto* p = static_cast<const char*>(Data);
    while (Size > 0) {
        const ssize_t n = ::write(Fd, p, Piece != 0 && Size > Piece ? Piece : Size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        Size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace peers
