#include "MemoryBound.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <vector>

namespace vcl::platform::posix {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// What is kept back of a limit: an eighth of it, within bounds.
std::uint64_t Reserve(std::uint64_t Limit, std::uint64_t Least, std::uint64_t Most) {
    return std::clamp<std::uint64_t>(Limit / 8, Least, Most);
}

bool ReadText(const std::string& Path, std::string& Text) {
    std::ifstream in(Path);
    if (!in) {
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    Text = all.str();
    return true;
}

// A file holding one number ("max" in cgroup v2 for none).
bool ReadNumber(const std::string& Path, std::uint64_t& Value) {
    std::string text;
    if (!ReadText(Path, text)) {
        return false;
    }
    if (text.compare(0, 3, "max") == 0) {
        Value = NoLimit;
        return true;
    }
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        return false;
    }
    Value = n;
    return true;
}

// The value of Key in a file of "key value" lines (memory.stat), or 0.
std::uint64_t StatValue(const std::string& Path, const std::string& Key) {
    std::ifstream in(Path);
    std::string key;
    unsigned long long value = 0;
    while (in >> key >> value) {
        if (key == Key) {
            return value;
        }
    }
    return 0;
}

// The cgroup path of the process: the v2 one ("0::/path"), or that of v1's memory controller.
bool OwnCgroup(const std::string& Root, bool& V2, std::string& Path) {
    std::ifstream in(Root + "/proc/self/cgroup");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty() && line.compare(0, first, "0") == 0) {
            if (!found) { // v1's memory line wins where both are there (hybrid)
                V2 = true;
                Path = path;
                found = true;
            }
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ',')) {
            if (name == "memory") {
                V2 = false;
                Path = path;
                return true;
            }
        }
    }
    return found;
}

void ReadCgroup(const std::string& Root, MemoryReport& Report) {
    bool v2 = false;
    std::string path;
    if (!OwnCgroup(Root, v2, path)) {
        return;
    }
    // v1's memory controller has a hierarchy of its own; v2's is the unified one, mounted on
    // /sys/fs/cgroup, or beside v1 on /sys/fs/cgroup/unified.
    std::vector<std::string> mounts;
    if (v2) {
        mounts = {Root + "/sys/fs/cgroup", Root + "/sys/fs/cgroup/unified"};
    } else {
        mounts = {Root + "/sys/fs/cgroup/memory"};
    }
    const char* const limitName = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* const usageName = v2 ? "/memory.current" : "/memory.usage_in_bytes";
    const char* const cacheName = v2 ? "inactive_file" : "total_inactive_file";
    std::uint64_t bestLeft = NoLimit;
    for (const std::string& mount : mounts) {
        // The process's own cgroup and each above it, up to the mount's root.
        std::string at = path;
        for (;;) {
            while (at.size() > 1 && at.back() == '/') {
                at.pop_back();
            }
            const std::string dir = mount + (at == "/" ? "" : at);
            std::uint64_t limit = NoLimit, usage = 0;
            if (ReadNumber(dir + limitName, limit) && ReadNumber(dir + usageName, usage) &&
                limit < (NoLimit >> 2)) { // v1 says "no limit" with a number near 2^63
                const std::uint64_t cache = StatValue(dir + "/memory.stat", cacheName);
                usage -= std::min(usage, cache);
                const std::uint64_t left = limit - std::min(limit, usage);
                if (left < bestLeft) {
                    bestLeft = left;
                    Report.cgroupLimit = limit;
                    Report.cgroupUsage = usage;
                }
            }
            if (at.empty() || at == "/") {
                break;
            }
            const auto slash = at.rfind('/');
            at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
        }
        if (bestLeft != NoLimit) {
            return;
        }
    }
}

void ReadMeminfo(const std::string& Root, MemoryReport& Report) {
    std::ifstream in(Root + "/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kib) == 1) {
            Report.memTotal = kib * 1024;
        } else if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) {
            Report.memAvailable = kib * 1024;
        }
    }
}

} // namespace

MemoryReport ReadMemoryReport(const std::string& Root) {
    MemoryReport report;
    ReadCgroup(Root, report);
    ReadMeminfo(Root, report);
    return report;
}

std::uint64_t MemoryLeft(const MemoryReport& Report) {
    std::uint64_t left = NoLimit;
    if (Report.cgroupLimit != NoLimit) {
        const std::uint64_t keep = Reserve(Report.cgroupLimit, 16 * MiB, 256 * MiB);
        const std::uint64_t used = Report.cgroupUsage + keep;
        left = used < Report.cgroupLimit ? Report.cgroupLimit - used : 0;
    }
    if (Report.memAvailable != NoLimit) {
        // The rest of the machine keeps an eighth of its memory.
        const std::uint64_t keep =
            Reserve(Report.memTotal != NoLimit ? Report.memTotal : Report.memAvailable, 64 * MiB,
                    4096 * MiB);
        left = std::min(left, Report.memAvailable > keep ? Report.memAvailable - keep : 0);
    }
    return left;
}

std::uint64_t AddressSpaceLeft() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return NoLimit;
    }
    std::uint64_t mapped = 0;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "VmSize: %llu kB", &kib) == 1) {
            mapped = kib * 1024;
        }
    }
    const std::uint64_t keep = Reserve(limit.rlim_cur, 16 * MiB, 256 * MiB);
    const std::uint64_t used = mapped + keep;
    return used < limit.rlim_cur ? limit.rlim_cur - used : 0;
}

} // namespace vcl::platform::posix
