// A file descriptor owned by one scope.
#pragma once

#include <unistd.h>

namespace vcl::platform::posix {

// Closes its descriptor when it goes, unless it was handed on.
class Descriptor {
public:
    explicit Descriptor(int Fd = -1) : fd_(Fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Close(); }

    int Get() const { return fd_; }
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

private:
    int fd_;
};

} // namespace vcl::platform::posix
