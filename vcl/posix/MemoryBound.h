// How far a block may still grow before the system refuses memory or ends the process for it.
#pragma once

#include <cstdint>
#include <string>

namespace vcl::platform::posix {

constexpr std::uint64_t NoLimit = UINT64_MAX;

// What the system reports about the memory the process may use, in bytes; NoLimit where it sets
// none.
struct MemoryReport {
    // The memory cgroup of the process or an ancestor, whichever has least left: its limit, and
    // its usage less the page cache it can reclaim.
    std::uint64_t cgroupLimit = NoLimit;
    std::uint64_t cgroupUsage = 0;
    std::uint64_t memTotal = NoLimit;     // the machine's memory
    std::uint64_t memAvailable = NoLimit; // what it can still give without swapping
};

// The report, read from the files under Root ("" for the real ones): /proc/self/cgroup, the
// cgroup files (v2, or v1's memory controller) under sys/fs/cgroup, /proc/meminfo.
MemoryReport ReadMemoryReport(const std::string& Root = "");

// The bytes the process may still take, keeping back room for the rest of the process (the box
// that reports the failure) and, without a limit of its own, for the rest of the machine.
std::uint64_t MemoryLeft(const MemoryReport& Report);

// The address space the process may still map under RLIMIT_AS, keeping back room for the
// rest of the process; NoLimit when unlimited.
std::uint64_t AddressSpaceLeft();

} // namespace vcl::platform::posix
