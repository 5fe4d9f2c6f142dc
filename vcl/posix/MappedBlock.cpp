#include "MappedBlock.h"
#include "MemoryBound.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace vcl::platform::posix {
namespace {

std::size_t PageSize() {
    static const std::size_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
    }();
    return size;
}

std::size_t RoundToPages(std::size_t Bytes) {
    const std::size_t page = PageSize();
    if (Bytes > SIZE_MAX - (page - 1)) {
        throw std::bad_alloc();
    }
    return (Bytes + page - 1) / page * page;
}

// The system is asked again once the content has grown by half of what it said was left, or by
// this much, whichever is less.
constexpr std::size_t AdmitStep = std::size_t{64} << 20;

} // namespace

MappedBlock::~MappedBlock() {
    if (data_) {
        ::munmap(data_, capacity_);
    }
}

bool MappedBlock::Resize(std::size_t Capacity) {
    // Address space is kept back too: the toolkit aborts the process when it cannot map.
    if (Capacity > capacity_ && Capacity - capacity_ > AddressSpaceLeft()) {
        return false;
    }
    void* p = data_ ? ::mremap(data_, capacity_, Capacity, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, Capacity, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        return false;
    }
    if (!data_) {
        faulted_ = 0;
    }
    data_ = static_cast<unsigned char*>(p);
    capacity_ = Capacity;
    return true;
}

void MappedBlock::Admit(std::size_t Bytes) {
    // Pages already faulted in are counted by the system already.
    const std::size_t touched = std::max(size_, faulted_);
    const std::uint64_t more = Bytes > touched ? Bytes - touched : 0;
    const std::uint64_t left = MemoryLeft(ReadMemoryReport());
    if (more > left) {
        throw std::bad_alloc();
    }
    const std::uint64_t next = std::min<std::uint64_t>((left - more) / 2, AdmitStep);
    admitted_ = Bytes + static_cast<std::size_t>(std::min<std::uint64_t>(next, SIZE_MAX - Bytes));
}

void MappedBlock::TryReserve(std::size_t Bytes) {
    if (Bytes <= capacity_) {
        return;
    }
    if (Bytes > SIZE_MAX - PageSize()) {
        return;
    }
    // A hint larger than the address space is no reason to fail; growth takes over.
    Resize(RoundToPages(Bytes));
}

unsigned char* MappedBlock::Append(std::size_t Bytes) {
    if (Bytes > capacity_ - size_) {
        if (Bytes > SIZE_MAX - size_) {
            throw std::bad_alloc();
        }
        const std::size_t needed = size_ + Bytes;
        if (needed > admitted_) {
            Admit(needed);
        }
        const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
        // Where twice the space is not to be had, what is needed may be.
        if (!(doubled > needed && doubled <= SIZE_MAX - PageSize() &&
              Resize(RoundToPages(doubled))) &&
            !Resize(RoundToPages(needed))) {
            throw std::bad_alloc();
        }
    } else if (size_ + Bytes > admitted_) {
        Admit(size_ + Bytes);
    }
    unsigned char* at = data_ + size_;
    size_ += Bytes;
    return at;
}

void MappedBlock::Truncate(std::size_t Size) {
    size_ = std::min(size_, Size);
}

void MappedBlock::Fit() {
    const std::size_t wanted = RoundToPages(std::max<std::size_t>(size_, 1));
    if (!data_) {
        if (!Resize(wanted)) {
            throw std::bad_alloc();
        }
    } else if (wanted < capacity_) {
        // Shrinking in place; should it fail, the larger mapping simply stays.
        void* p = ::mremap(data_, capacity_, wanted, 0);
        if (p != MAP_FAILED) {
            capacity_ = wanted;
            faulted_ = std::min(faulted_, capacity_);
        }
    }
}

void MappedBlock::Prefault(std::size_t Bytes) {
#if defined(MADV_POPULATE_WRITE)
    static bool unsupported = false; // kernels before 5.14
    if (unsupported || !data_) {
        return;
    }
    // The capacity is whole pages, and the page the content ends in is faulted in already.
    const std::size_t from = std::max(faulted_, RoundToPages(size_));
    // Not past what the system admitted: faulted in, the pages count as taken.
    const std::size_t bound = std::min(capacity_, admitted_ / PageSize() * PageSize());
    const std::size_t to =
        Bytes >= bound - std::min(bound, size_) ? bound : RoundToPages(size_ + Bytes);
    if (from >= to) {
        return;
    }
    if (::madvise(data_ + from, to - from, MADV_POPULATE_WRITE) == 0) {
        faulted_ = to;
    } else if (errno == EINVAL) {
        unsupported = true;
    }
    // Short of memory or interrupted: the pages are faulted in by the copy, as without this.
#else
    (void)Bytes;
#endif
}

} // namespace vcl::platform::posix
