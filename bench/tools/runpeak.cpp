// Runs a peer to its end from a parent too small to matter, and reports what it cost:
//
//   runpeak [-o FILE] PROGRAM [ARG...]
//
// prints "SECONDS PEAK_KB CPU_SECONDS MINOR_FAULTS EXIT" on standard error, where PEAK_KB is
// the peak resident set. Linux carries the parent's resident set at the exec into the child's
// peak, so a large parent (a script interpreter) would inflate every figure; this one is tiny.
// With -o the program's standard output goes to FILE.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int first = 1;
    const char* output = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
        output = argv[2];
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [-o FILE] PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    int fd = -1;
    if (output) {
        fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::perror(output);
            return 2;
        }
    }
    timespec start{};
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        if (fd >= 0) {
            ::dup2(fd, 1);
        }
        ::execvp(argv[first], argv + first);
        std::perror(argv[first]);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds =
        static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(stderr, "%.6f %ld %.6f %ld %d\n", seconds, usage.ru_maxrss, cpu, usage.ru_minflt,
                 code);
    return code;
}
