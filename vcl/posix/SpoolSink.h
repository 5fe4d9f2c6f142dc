// The sink that spools the block to disk as it comes, into an unnamed file in the folder its file
// goes to (Spool.h): the block costs disk, not memory, and the file side puts it in place.
#pragma once

#include "BlockStore.h"
#include "Sink.h"
#include "Spool.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vcl::platform::posix {

// A block spooled to a file, as the files see it: the spool can take the file's place.
class SpoolHeld final : public HeldBlock {
public:
    explicit SpoolHeld(std::shared_ptr<Spool> Spooled) : spool_(std::move(Spooled)) {}
    std::uint64_t Size() const override { return spool_->Size(); }
    const void* Bytes() const override { return spool_->Data(); }
    Spool& Spooled() const { return *spool_; }

private:
    std::shared_ptr<Spool> spool_;
};

class SpoolSink final : public Sink {
public:
    // A sink spooling into Folder; null where no unnamed file can be made there (a folder we may
    // not write, a removed one, a file system without unnamed files): memory is the way then.
    static std::unique_ptr<SpoolSink> In(const std::string& Folder);

    // A hint only: the spool takes its room as the bytes come, so a short or false hint costs
    // nothing and a long one reserves no disk.
    void Expect(std::size_t) override {}
    void Append(const void* Bytes, std::size_t Count) override;
    // Spliced from the pipe, no copy through the program.
    std::size_t TakeFrom(int PipeFd) override;
    void Truncate(std::size_t Size) override;
    std::size_t Size() const override;
    // The spool as the clipboard keeps it (locked, it is mapped read-only).
    std::unique_ptr<StoredBlock> Finish() override;

private:
    explicit SpoolSink(std::shared_ptr<Spool> Into) : spool_(std::move(Into)) {}
    std::shared_ptr<Spool> spool_;
};

} // namespace vcl::platform::posix
