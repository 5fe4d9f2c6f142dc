#include "fakes.h"

#include "Unit1.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fake {

void Clipboard::Offer(const String& Name, std::string Bytes) {
    offered_[Name] = Offered{std::move(Bytes), true};
}

void Clipboard::OfferWithoutData(const String& Name) {
    offered_[Name] = Offered{{}, false};
}

// A name gets its identifier on first sight and keeps it: the first is 0xC000, the second 0xC001.
// Names are only ever appended, since removing one would shift the identifiers after it.
unsigned Clipboard::IdOf(const String& Name) {
    auto it = std::find(names_.begin(), names_.end(), Name);
    if (it == names_.end()) {
        it = names_.insert(names_.end(), Name);
    }
    return 0xC000 + static_cast<unsigned>(it - names_.begin());
}

unsigned Clipboard::RegisterFormat(const String& Name) {
    log_.push_back("register");
    if (std::find(refusedNames_.begin(), refusedNames_.end(), Name) != refusedNames_.end()) {
        return 0;
    }
    return IdOf(Name);
}

bool Clipboard::IsFormatAvailable(unsigned Format) {
    log_.push_back("available");
    // With two names known, 0xC001 is accepted and 0xC002 is not. The 0 of a refused registration
    // is turned away as well.
    if (Format < 0xC000 || Format - 0xC000 >= names_.size()) {
        return false;
    }
    return offered_.count(names_[Format - 0xC000]) != 0;
}

bool Clipboard::Open(vcl::THandle, int& Error) {
    log_.push_back("open");
    if (open_) {
        // The system has no nesting: a second open from the same owner would succeed on
        // Windows, but here it means the counting let one through.
        ADD_FAILURE() << "system clipboard opened while already open";
    }
    // A refusal leaves the state and opens_ alone, so SystemOpens counts successful opens while
    // the log counts attempts.
    if (openError_ != 0) {
        Error = openError_;
        return false;
    }
    open_ = true;
    ++opens_;
    return true;
}

void Clipboard::Close() {
    log_.push_back("close");
    if (!open_) {
        ADD_FAILURE() << "system clipboard closed while not open";
    }
    open_ = false;
    ++closes_;
    // Blocks are marked, not freed. A handle used too late is thus still found and logged as
    // "stale", and its address can't turn up again as that of a newer block.
    for (auto& block : blocks_) {
        block->valid = false;
    }
}

vcl::THandle Clipboard::GetData(unsigned Format) {
    log_.push_back("getdata");
    if (!open_ || Format < 0xC000 || Format - 0xC000 >= names_.size()) {
        return nullptr;
    }
    const auto it = offered_.find(names_[Format - 0xC000]);
    if (it == offered_.end() || !it->second.hasData) {
        return nullptr;
    }
    // Every call makes a new block with its own copy of the bytes. The handle is the block's
    // address, which stays put when the vector grows because the vector holds only pointers.
    blocks_.push_back(std::make_unique<Block>());
    blocks_.back()->bytes = it->second.bytes;
    return blocks_.back().get();
}

Clipboard::Block* Clipboard::Find(vcl::THandle Handle) {
    for (auto& block : blocks_) {
        if (block.get() == Handle) {
            return block.get();
        }
    }
    return nullptr;
}

const Clipboard::Block* Clipboard::Find(vcl::THandle Handle) const {
    return const_cast<Clipboard*>(this)->Find(Handle);
}

bool Clipboard::IsValid(vcl::THandle Handle) const {
    const Block* block = Find(Handle);
    return block && block->valid;
}

// Blocks that are no longer valid count too, so a lock still held at the close remains visible.
int Clipboard::OutstandingLocks() const {
    int locks = 0;
    for (const auto& block : blocks_) {
        locks += block->locks;
    }
    return locks;
}

std::size_t Clipboard::BlockSize(vcl::THandle Handle) {
    log_.push_back("size");
    if (!Handle) {
        return 0;
    }
    Block* block = Find(Handle);
    if (!block || !block->valid) {
        log_.push_back("stale");
        return 0;
    }
    return block->bytes.size();
}

void* Clipboard::Lock(vcl::THandle Handle) {
    log_.push_back("lock");
    if (!Handle) {
        return nullptr;
    }
    Block* block = Find(Handle);
    if (!block || !block->valid) {
        log_.push_back("stale");
        return nullptr;
    }
    // Tested after validity, so a stale handle is logged even while locks fail. A failed lock
    // isn't counted and needs no unlock.
    if (failLocks_) {
        return nullptr;
    }
    ++block->locks;
    return block->bytes.data();
}

bool Clipboard::Unlock(vcl::THandle Handle) {
    log_.push_back("unlock");
    if (!Handle) {
        return false;
    }
    Block* block = Find(Handle);
    if (!block || !block->valid) {
        log_.push_back("stale");
        return false;
    }
    if (block->locks > 0) {
        --block->locks;
    }
    // True while locks remain: after two locks the first unlock gives true and the second false.
    return block->locks > 0;
}

std::string Files::Content(const String& Name) const {
    const auto it = content_.find(Name);
    return it == content_.end() ? std::string() : it->second;
}

vcl::platform::FileRef Files::Create(const String& FileName, int& Error) {
    log_.push_back("create");
    if (createError_ != 0) {
        Error = createError_;
        return vcl::platform::NoFile;
    }
    // Creates the entry or empties an existing one. A failed create returns earlier and leaves the
    // old content.
    content_[FileName].clear();
    open_[next_] = FileName;
    return next_++;
}

bool Files::Reserve(vcl::platform::FileRef File, std::uint64_t Count) {
    if (open_.find(File) == open_.end()) {
        ADD_FAILURE() << "announcement to a file that is not open";
        return false;
    }
    announced_.push_back({Count, writes_});
    return !refuseReserve_;
}

std::int64_t Files::Write(vcl::platform::FileRef File, const void* Buffer, std::size_t Count) {
    log_.push_back("write");
    // Counted before the checks, so a failing write has its number too: with FailWrite(3), two
    // writes succeed and the third fails.
    ++writes_;
    const auto it = open_.find(File);
    if (it == open_.end()) {
        ADD_FAILURE() << "write to a file that is not open";
        return -1;
    }
    if (failingWrite_ != 0 && writes_ >= failingWrite_) {
        return -1;
    }
    if (stall_) {
        // Enough to tell a loop that gives up from one that spins forever.
        if (writes_ > 1000) {
            ADD_FAILURE() << "writing goes on after writes made no progress";
            return -1;
        }
        return 0;
    }
    const std::size_t n = maxWrite_ != 0 && Count > maxWrite_ ? maxWrite_ : Count;
    content_[it->second].append(static_cast<const char*>(Buffer), n);
    return static_cast<std::int64_t>(n);
}

void Files::Close(vcl::platform::FileRef File) {
    log_.push_back("closefile");
    if (open_.erase(File) == 0) {
        ADD_FAILURE() << "closing a file that is not open: " << File;
    }
}

int Ui::MessageBox(vcl::THandle, const String& Text, const vcl::Char* Caption, int Flags) {
    log_.push_back("box");
    boxes_.push_back(Box{Text, Caption != nullptr, Caption ? String(Caption) : String(), Flags});
    if (meanwhile_) {
        // Taken out and cleared before it runs, so a box shown from inside it doesn't start it
        // again.
        const std::function<void()> meanwhile = std::move(meanwhile_);
        meanwhile_ = nullptr;
        meanwhile();
    }
    if (throwOnBox_) {
        throw std::runtime_error("no window system");
    }
    return 1; // IDOK
}

FakeSystem::FakeSystem()
    : clipboardBefore_(vcl::platform::InstallClipboard(&clipboard)),
      filesBefore_(vcl::platform::InstallFiles(&files)), uiBefore_(vcl::platform::InstallUi(&ui)) {}

// The fakes are members and still alive here, so none is destroyed while it is installed.
FakeSystem::~FakeSystem() {
    vcl::platform::InstallUi(uiBefore_);
    vcl::platform::InstallFiles(filesBefore_);
    vcl::platform::InstallClipboard(clipboardBefore_);
}

} // namespace fake

void Export(const vcl::String& ClipboardFormat, const vcl::String& FileName) {
    TForm1 form(nullptr);
    form.SaveFile(ClipboardFormat, FileName);
}
