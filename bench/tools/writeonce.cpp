// The write half of an export alone: reads SOURCE into memory (not timed), then writes it to
// FILE, with one call or in pieces of PIECE bytes, and prints the seconds the writes and the
// close took.
//
//   writeonce [--piece PIECE] SOURCE FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "write-all.h"

namespace {

double Now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t piece = 0;
    if (argc == 5 && std::strcmp(argv[1], "--piece") == 0) {
        piece = std::strtoull(argv[2], nullptr, 10);
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [--piece PIECE] SOURCE FILE\n", argv[0]);
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat facts {};
    if (in < 0 || ::fstat(in, &facts) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    const auto size = static_cast<std::size_t>(facts.st_size);
    // Anonymous memory, like a clipboard block, filled before the clock starts.
    auto* block = static_cast<char*>(::mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (block == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::read(in, block + got, size - got);
        if (n <= 0) {
            std::perror(argv[1]);
            return 2;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(in);
    const double start = Now();
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0 || !peers::WriteAll(out, block, size, piece) || ::close(out) != 0) {
        std::perror(argv[2]);
        return 2;
    }
    std::printf("%.6f\n", Now() - start);
    return 0;
}
