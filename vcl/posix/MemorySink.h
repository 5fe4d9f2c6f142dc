// The sink that holds the block in memory, in one growable mapping, held exactly once.
#pragma once

#include "BlockStore.h"
#include "MappedBlock.h"
#include "Sink.h"

#include <memory>

namespace vcl::platform::posix {

// Each byte is copied once, from the reply or the pipe straight into the block's end. While the
// owner prepares what comes next, the block's next pages are faulted in, rather than one by one
// while the next bytes are copied (BENCHMARKS.md measured it).
class MemorySink final : public Sink {
public:
    MemorySink();

    // Reserves Bytes more and faults the first of the reservation in.
    void Expect(std::size_t Bytes) override;
    // Copies the bytes in, then faults in twice as many ahead: the owner is at the next piece of
    // about that size already.
    void Append(const void* Bytes, std::size_t Count) override;
    // Exactly what the pipe holds (FIONREAD), read straight into the block's end.
    std::size_t TakeFrom(int PipeFd) override;
    void Truncate(std::size_t Size) override;
    std::size_t Size() const override;
    // The block fitted to its content, kept in memory.
    std::unique_ptr<StoredBlock> Finish() override;

    // The content so far (null while empty).
    const unsigned char* Data() const;

private:
    std::unique_ptr<MappedBlock> block_;
};

} // namespace vcl::platform::posix
