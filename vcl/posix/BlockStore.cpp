#include "BlockStore.h"

namespace vcl::platform::posix {

THandle BlockStore::Keep(std::unique_ptr<StoredBlock> Block) {
    auto entry = std::make_unique<Entry>();
    entry->block = std::move(Block);
    entries_.push_back(std::move(entry));
    return entries_.back().get();
}

BlockStore::Entry* BlockStore::Find(THandle Handle) const {
    for (const auto& entry : entries_) {
        if (entry.get() == Handle) {
            return entry.get();
        }
    }
    return nullptr;
}

std::size_t BlockStore::Size(THandle Handle) const {
    const Entry* entry = Find(Handle);
    return entry ? entry->block->Size() : 0;
}

void* BlockStore::Lock(THandle Handle) {
    Entry* entry = Find(Handle);
    if (!entry) {
        return nullptr;
    }
    if (entry->locks == 0) {
        entry->address = entry->block->Lock();
        if (!entry->address) {
            return nullptr;
        }
    }
    ++entry->locks;
    return entry->address;
}

bool BlockStore::Unlock(THandle Handle) {
    Entry* entry = Find(Handle);
    if (!entry || entry->locks == 0) {
        return false;
    }
    if (--entry->locks == 0) {
        entry->address = nullptr;
        entry->block->Unlock();
    }
    return entry->locks > 0;
}

void BlockStore::Clear() {
    entries_.clear();
}

} // namespace vcl::platform::posix
