// The write half of an export alone: reads SOURCE into memory (not timed), then writes it to
// FILE with one call, as an export writes its block, and prints the seconds the write and the
// close took.
//
//   writeonce SOURCE FILE
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

double Now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

bool WriteAll(int Fd, const char* Data, std::size_t Size) {
    while (Size > 0) {
        const ssize_t n = ::write(Fd, Data, Size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        Data += n;
        Size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE FILE\n", argv[0]);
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
    if (out < 0 || !WriteAll(out, block, size) || ::close(out) != 0) {
        std::perror(argv[2]);
        return 2;
    }
    std::printf("%.6f\n", Now() - start);
    return 0;
}
