#include "MemorySink.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vcl::platform::posix {
namespace {

// What is faulted in past the content when a transfer announces its size (two INCR chunks of
// the largest kind one request reads), and after each read from a pipe (what one read can take).
constexpr std::size_t HintAhead = std::size_t{2} << 20;
constexpr std::size_t PipeAhead = std::size_t{1} << 20;
// Faulted in past each appended piece, in pieces of its size.
constexpr std::size_t PiecesAhead = 2;

// The bytes themselves, shared by the block the clipboard keeps and the files that write it.
class MemoryHeld final : public HeldBlock {
public:
    explicit MemoryHeld(std::unique_ptr<MappedBlock> Bytes) : bytes_(std::move(Bytes)) {}
    std::uint64_t Size() const override { return bytes_->Size(); }
    const void* Bytes() const override { return bytes_->Data(); }
    unsigned char* Data() { return bytes_->Data(); }

private:
    std::unique_ptr<MappedBlock> bytes_;
};

class MemoryBlock final : public StoredBlock {
public:
    explicit MemoryBlock(std::unique_ptr<MappedBlock> Bytes)
        : held_(std::make_shared<MemoryHeld>(std::move(Bytes))) {}
    std::size_t Size() const override { return static_cast<std::size_t>(held_->Size()); }
    void* Lock() override { return held_->Data(); }
    void Unlock() override {}
    std::shared_ptr<HeldBlock> Held() override { return held_; }

private:
    std::shared_ptr<MemoryHeld> held_;
};

} // namespace

MemorySink::MemorySink() : block_(std::make_unique<MappedBlock>()) {}

void MemorySink::Expect(std::size_t Bytes) {
    block_->TryReserve(Bytes > SIZE_MAX - block_->Size() ? SIZE_MAX : block_->Size() + Bytes);
    block_->Prefault(HintAhead);
}

void MemorySink::Append(const void* Bytes, std::size_t Count) {
    if (Count == 0) {
        return;
    }
    std::memcpy(block_->Append(Count), Bytes, Count);
    block_->Prefault(Count > SIZE_MAX / PiecesAhead ? SIZE_MAX : PiecesAhead * Count);
}

std::size_t MemorySink::TakeFrom(int PipeFd) {
    int available = 0;
    if (::ioctl(PipeFd, FIONREAD, &available) != 0 || available <= 0) {
        return 0;
    }
    const std::size_t start = block_->Size();
    const auto count = static_cast<std::size_t>(available);
    unsigned char* at = block_->Append(count);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(PipeFd, at + got, count - got);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            const int error = n < 0 ? errno : 0;
            block_->Truncate(start + got);
            throw PipeFailed(error);
        }
        got += static_cast<std::size_t>(n);
    }
    block_->Prefault(PipeAhead);
    return count;
}

void MemorySink::Truncate(std::size_t Size) {
    block_->Truncate(Size);
}

std::size_t MemorySink::Size() const {
    return block_->Size();
}

std::unique_ptr<StoredBlock> MemorySink::Finish() {
    block_->Fit(); // even an empty block gets an address
    auto whole = std::make_unique<MemoryBlock>(std::move(block_));
    block_ = std::make_unique<MappedBlock>();
    return whole;
}

const unsigned char* MemorySink::Data() const {
    return block_->Data();
}

} // namespace vcl::platform::posix
