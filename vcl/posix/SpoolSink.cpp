#include "SpoolSink.h"

#include "../Platform.h"

#include <cerrno>
#include <cstdint>

namespace vcl::platform::posix {
namespace {

// The block as the clipboard keeps it until it closes: mapped at its first lock.
class SpooledBlock final : public StoredBlock {
public:
    explicit SpooledBlock(std::shared_ptr<Spool> Spooled)
        : held_(std::make_shared<SpoolHeld>(std::move(Spooled))) {}
    std::size_t Size() const override { return static_cast<std::size_t>(held_->Size()); }
    void* Lock() override {
        int error = 0;
        return const_cast<unsigned char*>(held_->Spooled().Map(error));
    }
    // The mapping stays: the files know the block's bytes by their address in it.
    void Unlock() override {}
    std::shared_ptr<HeldBlock> Held() override { return held_; }

private:
    std::shared_ptr<SpoolHeld> held_;
};

// Whether a failed move from a pipe failed on the file's side (the disk), not the pipe's.
bool StoreError(int Error) {
    return Error == ENOSPC || Error == EDQUOT || Error == EFBIG || Error == EIO || Error == EROFS ||
           Error == ENOMEM;
}

} // namespace

std::unique_ptr<SpoolSink> SpoolSink::In(const std::string& Folder) {
    int error = 0;
    std::unique_ptr<Spool> spool = Spool::Create(Folder, error);
    if (!spool) {
        return nullptr;
    }
    return std::unique_ptr<SpoolSink>(new SpoolSink(std::move(spool)));
}

void SpoolSink::Append(const void* Bytes, std::size_t Count) {
    int error = 0;
    if (!spool_->Append(Bytes, Count, error)) {
        throw StoreFailed(error);
    }
}

std::size_t SpoolSink::TakeFrom(int PipeFd) {
    int error = 0;
    const std::int64_t moved = spool_->TakeFrom(PipeFd, error);
    if (moved >= 0) {
        return static_cast<std::size_t>(moved); // 0 at the pipe's end, told by the transport
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return 0;
    }
    if (StoreError(error)) {
        throw StoreFailed(error);
    }
    throw PipeFailed(error);
}

void SpoolSink::Truncate(std::size_t Size) {
    int error = 0;
    if (!spool_->Truncate(Size, error)) {
        throw StoreFailed(error);
    }
}

std::size_t SpoolSink::Size() const {
    return static_cast<std::size_t>(spool_->Size());
}

std::unique_ptr<StoredBlock> SpoolSink::Finish() {
    return std::make_unique<SpooledBlock>(std::move(spool_));
}

} // namespace vcl::platform::posix
