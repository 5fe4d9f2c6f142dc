// The system clipboard on Linux: the choice of transport and target for each transfer. Registered
// formats are names (posix/FormatRegister.h); a data block is fetched when asked whether its
// format is there, and held by the block store (posix/BlockStore.h) until the clipboard closes.
//
// The transports are tried in the order the backend lists them (vcl/linux/Backend.cpp): our own
// Wayland requestor where GDK runs on Wayland, even where Xwayland is there too; our own X11
// requestor where there is an X display to connect to (through Xwayland's bridge where GDK is on
// a compositor without a data device); GTK's own clipboard last. Through Xwayland the
// compositor's bridge stands between the owner and us and serves X11 from the owner's pipe, so
// what the bridge makes of the pipe's end is all the X11 side learns. Seen on sway 1.7: a 64 MiB
// block reached X11 clients as its first 64 KiB with an ordinary end, as if whole, and so did the
// part of an owner killed mid-transfer; over Wayland the block came whole, or the death was told.
#include "Parts.h"
#include "Targets.h"

#include "../posix/BlockStore.h"
#include "../posix/FormatRegister.h"
#include "../posix/MemorySink.h"
#include "../posix/SpoolSink.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vcl::platform {
namespace {

using posix::Fetched;

class SelectionClipboard final : public SystemClipboard {
public:
    SelectionClipboard(GuiWait& Gui, Transports List, BlockMeeting& Files,
                       std::function<void()> TransferEnded)
        : gui_(Gui), transports_(std::move(List)), files_(Files), folder_(ToUtf8(Files.Folder())),
          transferEnded_(std::move(TransferEnded)) {
        for (const auto& transport : transports_) {
            transport->Start();
        }
    }

    unsigned RegisterFormat(const String& Name) override { return names_.Register(Name); }

    // Where the block is a transfer from another program, it is fetched here, before the caller
    // creates its file: a transfer that breaks off then costs no file. GetData hands it out, and
    // the files find it at the meeting when the file is created.
    bool IsFormatAvailable(unsigned Format) override {
        Forget(); // an earlier answer no one asked for goes before a new one comes
        const String* name = names_.NameOf(Format);
        if (!name) {
            return false;
        }
        std::unique_ptr<posix::StoredBlock> block;
        if (Fetch(*name, block) == Fetched::Absent) {
            return false;
        }
        if (block) {
            left_ = block->Held();
            files_.Leave(left_);
        }
        prefetched_ = Prefetched{Format, std::move(block)}; // null for a refusal
        return true;
    }

    // Neither X11 nor Wayland has a clipboard lock: open means a transport to talk through.
    bool Open(THandle, int& Error) override {
        int first = 0;
        for (const auto& transport : transports_) {
            int error = 0;
            try {
                if (transport->Connect(error)) {
                    return true;
                }
            } catch (const TransferBroken&) {
                return true; // there, but broken: the transfer tells why
            }
            first = first != 0 ? first : error;
        }
        Error = first != 0 ? first : ENXIO;
        return false;
    }

    void Close() override {
        store_.Clear();
        Forget();
    }

    THandle GetData(unsigned Format) override {
        if (prefetched_ && prefetched_->format == Format) {
            std::unique_ptr<posix::StoredBlock> block = std::move(prefetched_->block);
            prefetched_.reset();
            return block ? store_.Keep(std::move(block)) : nullptr;
        }
        const String* name = names_.NameOf(Format);
        if (!name) {
            return nullptr;
        }
        std::unique_ptr<posix::StoredBlock> block;
        if (Fetch(*name, block) != Fetched::Data) {
            return nullptr;
        }
        return store_.Keep(std::move(block));
    }

    std::size_t BlockSize(THandle Handle) override { return store_.Size(Handle); }
    void* Lock(THandle Handle) override { return store_.Lock(Handle); }
    bool Unlock(THandle Handle) override { return store_.Unlock(Handle); }

private:
    // What IsFormatAvailable fetched, for the GetData that follows; a null block for a refusal.
    struct Prefetched {
        unsigned format;
        std::unique_ptr<posix::StoredBlock> block;
    };

    // The whole of Name's block from the clipboard's owner into Block, through the first
    // transport that connects, as the first of Name's targets that the owner offers. Absent
    // when none is offered, Refused (Block null) when the owner refuses it. A transfer that
    // breaks off raises TransferBroken (what arrived is a part only: it goes with the sink), and
    // so does an owner gone between its offer and the request; memory that runs out raises
    // std::bad_alloc.
    Fetched Fetch(const String& Name, std::unique_ptr<posix::StoredBlock>& Block) {
        Transfer transfer(*this);
        posix::Transport* transport = Connected();
        if (!transport) {
            return Fetched::Absent;
        }
        const std::string target = ChooseTarget(Name, transport->Targets());
        if (target.empty()) {
            return Fetched::Absent;
        }
        const std::unique_ptr<posix::Sink> sink = NewSink();
        switch (transport->Fetch(target, *sink)) {
        case Fetched::Absent:
            // Offered a moment ago, gone when asked: its owner quit (or gave the clipboard to
            // another) and took the data with it. That is no refusal: an empty file over the
            // earlier one would be a lie.
            throw TransferBroken(Breakdown::OwnerQuit);
        case Fetched::Refused:
            return Fetched::Refused;
        case Fetched::Data:
            break;
        }
        Block = sink->Finish();
        return Fetched::Data;
    }

    // The first transport that connects; null where none does.
    posix::Transport* Connected() {
        for (const auto& transport : transports_) {
            int error = 0;
            if (transport->Connect(error)) {
                return transport.get();
            }
        }
        return nullptr;
    }

    // The block fetched last, and what the files were told of it, go.
    void Forget() {
        prefetched_.reset();
        files_.Withdraw(left_.get());
        left_.reset();
    }

    // Where a block goes while it comes: to disk, into the folder the files go to (the
    // meeting's), so that it costs no memory and takes the file's place when whole
    // (posix/Spool.h); in memory where no unnamed file can be made there.
    std::unique_ptr<posix::Sink> NewSink() const {
        if (std::unique_ptr<posix::Sink> spool = posix::SpoolSink::In(folder_)) {
            return spool;
        }
        return std::make_unique<posix::MemorySink>();
    }

    // One conversation with the clipboard's owner. The GUI runs during its waits, but no user
    // can start a second one inside it: the wait's grab refuses clicks and keys, and the
    // framework drops any click while another one's work runs (TForm::ButtonClicked). One
    // started all the same is the program's fault.
    class Transfer {
    public:
        explicit Transfer(SelectionClipboard& Owner) : owner_(Owner) {
            if (owner_.busy_) {
                throw std::logic_error("a clipboard transfer started inside another");
            }
            owner_.busy_ = true;
            owner_.gui_.Begin();
        }
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;
        ~Transfer() {
            owner_.gui_.End();
            owner_.busy_ = false;
            if (owner_.transferEnded_) {
                owner_.transferEnded_();
            }
        }

    private:
        SelectionClipboard& owner_;
    };

    GuiWait& gui_;
    Transports transports_;
    BlockMeeting& files_;
    std::string folder_;
    std::shared_ptr<HeldBlock> left_; // at the meeting
    std::function<void()> transferEnded_;
    posix::FormatRegister names_;
    posix::BlockStore store_;
    std::optional<Prefetched> prefetched_;
    bool busy_ = false;
};

} // namespace

std::unique_ptr<SystemClipboard> NewSelectionClipboard(GuiWait& Gui, Transports List,
                                                       BlockMeeting& Files,
                                                       std::function<void()> TransferEnded) {
    return std::make_unique<SelectionClipboard>(Gui, std::move(List), Files,
                                                std::move(TransferEnded));
}

} // namespace vcl::platform
