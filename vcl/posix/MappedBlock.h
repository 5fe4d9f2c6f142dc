// A growable block of anonymous memory, for a clipboard block of any size held exactly once.
#pragma once

#include <cstddef>

namespace vcl::platform::posix {

// A growable block of anonymous memory: reserved once, grown geometrically by mremap (which moves
// page tables, not bytes), so a block of any size is held exactly once.
class MappedBlock {
public:
    MappedBlock() = default;
    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;
    ~MappedBlock();

    // Makes room for Bytes in all, if that much address space is to be had; a hint, no promise.
    void TryReserve(std::size_t Bytes);
    // Lengthens the block by Bytes and returns where they go. Throws std::bad_alloc.
    unsigned char* Append(std::size_t Bytes);
    // Gives back the reservation beyond the content, keeping at least one page mapped so that
    // even an empty block has an address.
    void Fit();
    // Faults in the reserved pages of the next Bytes past the content, so that copying into them
    // later takes no page faults; a hint, silently nothing where the kernel cannot.
    void Prefault(std::size_t Bytes);

    unsigned char* Data() { return data_; }
    std::size_t Size() const { return size_; }

private:
    void Resize(std::size_t Capacity);

    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t faulted_ = 0; // bytes from the start known to be faulted in
};

} // namespace vcl::platform::posix
