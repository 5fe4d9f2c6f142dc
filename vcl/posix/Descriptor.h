// A file descriptor owned by one scope, and the one loop that writes to one.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace vcl::platform::posix {

// Closes its descriptor when it goes, unless it was handed on. Every descriptor the backend
// opens is held by one from the call that opens it, so none leaks when what follows throws.
class Descriptor {
public:
    explicit Descriptor(int Fd = -1) : fd_(Fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& Other) noexcept : fd_(Other.Release()) {}
    Descriptor& operator=(Descriptor&& Other) noexcept {
        if (this != &Other) {
            Close();
            fd_ = Other.Release();
        }
        return *this;
    }
    ~Descriptor() { Close(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }
    // Closes it and says what the close said: false with Error set where the file system
    // reported a write it could not make only now (NFS, a quota, FUSE).
    bool CloseChecked(int& Error);

private:
    int fd_;
};

// What a close of the file would report, asked without closing it: a copy of the descriptor is
// closed, which makes the file system flush what the file's writes left pending (NFS, FUSE) and
// report its failure. False with Error set. Costs no sync where the file system keeps nothing
// back (local ones).
bool Flushed(int Fd, int& Error);

// Writes all Count bytes from Bytes at At (-1: at the file's offset), repeating partial writes
// and retrying EINTR. Where the file is full for now (EAGAIN: a FIFO's buffer, a device's
// queue) it waits for room, at most StallMs since the last progress. False with Error set when
// a write fails, makes no progress (ENOSPC) or stalls past the bound (ETIMEDOUT). Written
// counts what was written, failed or not.
bool WriteAll(int Fd, const void* Bytes, std::size_t Count, off_t At, int& Error,
              std::size_t* Written = nullptr, int StallMs = 0);

} // namespace vcl::platform::posix
