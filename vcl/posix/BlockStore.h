// The blocks the Linux clipboard has handed out, each behind a handle, until the clipboard closes;
// locked and unlocked as Windows' global memory is.
#pragma once

#include "../Platform.h"
#include "../System.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace vcl::platform::posix {

// One whole block, as a sink finished it (in memory, or spooled to a file).
class StoredBlock {
public:
    virtual ~StoredBlock() = default;
    virtual std::size_t Size() const = 0;
    // For the block's first lock: the address of its bytes, valid until Unlock; null when they
    // cannot be had.
    virtual void* Lock() = 0;
    // The block's last lock was undone.
    virtual void Unlock() = 0;
    // The block as the files see it, for the clipboard's BlockMeeting; null where they are
    // told nothing of it.
    virtual std::shared_ptr<HeldBlock> Held() { return nullptr; }
};

class BlockStore {
public:
    // Keeps Block (not null) until Clear; the handle for it.
    THandle Keep(std::unique_ptr<StoredBlock> Block);
    // GlobalSize, GlobalLock, GlobalUnlock: 0, null and false for a handle not kept here.
    std::size_t Size(THandle Handle) const;
    void* Lock(THandle Handle);
    // True while the block is still locked, as GlobalUnlock.
    bool Unlock(THandle Handle);
    // Every block goes; their handles are no longer known.
    void Clear();

private:
    struct Entry {
        std::unique_ptr<StoredBlock> block;
        int locks = 0;
        void* address = nullptr;
    };
    Entry* Find(THandle Handle) const;

    std::vector<std::unique_ptr<Entry>> entries_;
};

} // namespace vcl::platform::posix
