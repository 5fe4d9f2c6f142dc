// A growable block of anonymous memory, for a clipboard block of any size held exactly once.
#pragma once

#include <cstddef>

namespace vcl::platform::posix {

// A growable block of anonymous memory: reserved once, grown geometrically by mremap (which moves
// page tables, not bytes), so a block of any size is held exactly once. It grows only as far as
// the system will give memory (see MemoryBound.h): the process is not to be ended for it.
class MappedBlock {
public:
    MappedBlock() = default;
    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;
    ~MappedBlock();

    // Makes room for Bytes in all, if that much address space is to be had; a hint, no promise.
    void TryReserve(std::size_t Bytes);
    // Lengthens the block by Bytes and returns where they go. Throws std::bad_alloc, also when
    // the memory or address space left to the process would fall below what it still needs.
    unsigned char* Append(std::size_t Bytes);
    // Shortens the content to Size bytes, if it is longer; what was reserved stays.
    void Truncate(std::size_t Size);
    // Gives back the reservation beyond the content, keeping at least one page mapped so that
    // even an empty block has an address.
    void Fit();
    // Faults in the reserved pages of the next Bytes past the content, so that copying into them
    // later takes no page faults; a hint, silently nothing where the kernel cannot.
    void Prefault(std::size_t Bytes);

    unsigned char* Data() { return data_; }
    std::size_t Size() const { return size_; }

private:
    // Maps or remaps the block to Capacity; false when the system or the address-space bound
    // says no.
    bool Resize(std::size_t Capacity);
    // Throws std::bad_alloc unless the system can give the memory for a content of Bytes.
    void Admit(std::size_t Bytes);

    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t faulted_ = 0; // bytes from the start known to be faulted in
    // The content may grow to this before the system is asked again; a small block never asks.
    std::size_t admitted_ = std::size_t{1} << 20;
};

} // namespace vcl::platform::posix
