// Stand-ins for the system backends, for logic that real parts can't drive deterministically
// (counting of opens, the order of calls, faults on demand). All fakes of one test write their
// calls into one shared log, so a test can check the order across clipboard, files and boxes.
#pragma once

#include "Clipbrd.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fake {

using vcl::String;
using Log = std::vector<std::string>;

// Log entries: "register", "available", "open", "close", "getdata", "size", "lock", "unlock",
// and "stale" for any use of a handle after the system close that ended its validity.
class Clipboard final : public vcl::platform::SystemClipboard {
public:
    explicit Clipboard(Log& Calls) : log_(Calls) {}

    // Puts Bytes on the clipboard under Name; the block's size is that of Bytes.
    void Offer(const String& Name, std::string Bytes);
    // Offers Name, but hands out no block for it (an owner that refuses the transfer).
    void OfferWithoutData(const String& Name);
    // The system refuses to register Name.
    void RefuseToRegister(const String& Name) { refusedNames_.push_back(Name); }
    // The next system opens fail with this error code (0: they succeed again).
    void RefuseOpen(int Error) { openError_ = Error; }
    // Blocks are handed out, but locking them fails.
    void FailLocks() { failLocks_ = true; }

    bool IsOpen() const { return open_; }
    int SystemOpens() const { return opens_; }
    int SystemCloses() const { return closes_; }

    // Whether a handle from GetData may still be used.
    bool IsValid(vcl::THandle Block) const;
    // Locks not yet undone, over all blocks handed out.
    int OutstandingLocks() const;

    unsigned RegisterFormat(const String& Name) override;
    bool IsFormatAvailable(unsigned Format) override;
    bool Open(vcl::THandle Owner, int& Error) override;
    void Close() override;
    vcl::THandle GetData(unsigned Format) override;
    std::size_t BlockSize(vcl::THandle Block) override;
    void* Lock(vcl::THandle Block) override;
    bool Unlock(vcl::THandle Block) override;

private:
    struct Block {
        std::string bytes;
        bool valid = true;
        int locks = 0;
    };
    struct Offered {
        std::string bytes;
        bool hasData = true;
    };

    Block* Find(vcl::THandle Handle);
    const Block* Find(vcl::THandle Handle) const;
    unsigned IdOf(const String& Name);

    Log& log_;
    std::vector<String> names_; // identifier = index + 0xC000, as Windows numbers them
    std::vector<String> refusedNames_;
    std::map<String, Offered> offered_;
    std::vector<std::unique_ptr<Block>> blocks_;
    int openError_ = 0;
    bool failLocks_ = false;
    bool open_ = false;
    int opens_ = 0;
    int closes_ = 0;
};

// Log entries: "create", "write", "closefile".
class Files final : public vcl::platform::SystemFiles {
public:
    explicit Files(Log& Calls) : log_(Calls) {}

    // Creates fail with this error code (0: they succeed).
    void FailCreate(int Error) { createError_ = Error; }
    // Each write takes at most this many bytes (0: all it is given).
    void LimitWrites(std::size_t MaxBytes) { maxWrite_ = MaxBytes; }
    // The write with this 1-based number fails; later ones too.
    void FailWrite(int Number) { failingWrite_ = Number; }
    // Writes return 0: no progress, no error.
    void StallWrites() { stall_ = true; }
    // Announcements (Reserve) are refused.
    void RefuseReserve() { refuseReserve_ = true; }
    // Each announced count, with the number of writes made before it; not in the log.
    struct Announced {
        std::uint64_t count;
        int writesBefore;
    };
    const std::vector<Announced>& Announcements() const { return announced_; }

    // The bytes a file holds, and whether it was created at all.
    bool Exists(const String& Name) const { return content_.count(Name) != 0; }
    std::string Content(const String& Name) const;
    // Files created but not yet closed.
    int OpenFiles() const { return static_cast<int>(open_.size()); }
    int Writes() const { return writes_; }

    vcl::platform::FileRef Create(const String& FileName, int& Error) override;
    bool Reserve(vcl::platform::FileRef File, std::uint64_t Count) override;
    std::int64_t Write(vcl::platform::FileRef File, const void* Buffer, std::size_t Count) override;
    void Close(vcl::platform::FileRef File) override;
    String FullPath(const String& FileName) override { return u"/home/user/" + FileName; }

private:
    Log& log_;
    std::map<String, std::string> content_;
    std::map<vcl::platform::FileRef, String> open_;
    vcl::platform::FileRef next_ = 3;
    int createError_ = 0;
    std::size_t maxWrite_ = 0;
    int failingWrite_ = 0;
    bool stall_ = false;
    bool refuseReserve_ = false;
    int writes_ = 0;
    std::vector<Announced> announced_;
};

// Log entry: "box". Keeps every box shown, its caption copied while the call lasts.
class Ui final : public vcl::platform::SystemUi {
public:
    struct Box {
        String text;
        bool hasCaption;
        String caption;
        int flags;
    };

    explicit Ui(Log& Calls) : log_(Calls) {}

    // The box itself fails (a broken window system) by throwing.
    void ThrowOnBox() { throwOnBox_ = true; }
    // What happens while the next box shows (input that reaches the program meanwhile).
    void WhileNextBoxShows(std::function<void()> Meanwhile) { meanwhile_ = std::move(Meanwhile); }
    const std::vector<Box>& Boxes() const { return boxes_; }

    bool Initialize(String&) override { return true; }
    int MessageBox(vcl::THandle Owner, const String& Text, const vcl::Char* Caption,
                   int Flags) override;
    String ExecutableName() override { return u"/usr/bin/clipexport"; }

private:
    Log& log_;
    std::vector<Box> boxes_;
    bool throwOnBox_ = false;
    std::function<void()> meanwhile_;
};

// Puts the three fakes in place of the backends (the process-wide clipboard object follows the
// fake clipboard, its count at 0); the test's end puts back what was there.
class FakeSystem : public ::testing::Test {
protected:
    FakeSystem();
    ~FakeSystem() override;

    Log calls;
    Clipboard clipboard{calls};
    Files files{calls};
    Ui ui{calls};

private:
    vcl::platform::SystemClipboard* clipboardBefore_;
    vcl::platform::SystemFiles* filesBefore_;
    vcl::platform::SystemUi* uiBefore_;
};

} // namespace fake

// One export, on a bare dialog object (SaveFile uses none of its members).
void Export(const vcl::String& ClipboardFormat, const vcl::String& FileName);
