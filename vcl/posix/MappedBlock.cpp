#include "MappedBlock.h"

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

} // namespace

MappedBlock::~MappedBlock() {
    if (data_) {
        ::munmap(data_, capacity_);
    }
}

void MappedBlock::Resize(std::size_t Capacity) {
    void* p = data_ ? ::mremap(data_, capacity_, Capacity, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, Capacity, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    if (!data_) {
        faulted_ = 0;
    }
    data_ = static_cast<unsigned char*>(p);
    capacity_ = Capacity;
}

void MappedBlock::TryReserve(std::size_t Bytes) {
    if (Bytes <= capacity_) {
        return;
    }
    try {
        Resize(RoundToPages(Bytes));
    } catch (const std::bad_alloc&) {
        // A hint larger than the address space is no reason to fail; growth takes over.
    }
}

unsigned char* MappedBlock::Append(std::size_t Bytes) {
    if (Bytes > capacity_ - size_) {
        if (Bytes > SIZE_MAX - size_) {
            throw std::bad_alloc();
        }
        const std::size_t needed = size_ + Bytes;
        const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
        Resize(RoundToPages(std::max(needed, doubled)));
    }
    unsigned char* at = data_ + size_;
    size_ += Bytes;
    return at;
}

void MappedBlock::Fit() {
    const std::size_t wanted = RoundToPages(std::max<std::size_t>(size_, 1));
    if (!data_) {
        Resize(wanted);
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
    const std::size_t to = Bytes >= capacity_ - size_ ? capacity_ : RoundToPages(size_ + Bytes);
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
