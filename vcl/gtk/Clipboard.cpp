// The system clipboard on Linux: the X11 CLIPBOARD selection, read by our own ICCCM requestor, or
// the Wayland selection, read by our own data device requestor, whichever GDK runs on.
// Registered formats are names; a data block is fetched when asked whether its format is there,
// and held by the backend until the clipboard closes.
#include "../Platform.h"

#include "../wayland/DataDeviceRequestor.h"
#include "../x11/SelectionRequestor.h"
#include "Targets.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace vcl::platform {
namespace {

// Identifiers of registered names start here, as on Windows; they must fit a Word.
constexpr unsigned FirstFormat = 0xC000;
constexpr unsigned LastFormat = 0xFFFF;

// Whether GDK runs on Wayland, where the Wayland requestor does the transfers.
bool GdkOnWayland() {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
    return false;
#endif
}

// While a transfer waits, the program's windows keep drawing but take no input: the GUI's own
// sources are run along with the wait, and a grab on a widget that never shows swallows clicks
// and keys.
class GuiDuringWait {
public:
    void Begin() {
        if (!gdk_display_get_default()) {
            return;
        }
        if (!sink_) {
            sink_ = gtk_invisible_new();
        }
        gtk_grab_add(sink_);
        grabbed_ = true;
    }

    void End() {
        if (grabbed_) {
            gtk_grab_remove(sink_);
            grabbed_ = false;
        }
    }

    // Waits for Fd to become readable, at most TimeoutMs, running one round of the GUI's loop.
    void Wait(int Fd, int TimeoutMs) {
        GMainContext* context = g_main_context_default();
        if (!grabbed_ || !g_main_context_acquire(context)) {
            pollfd one = {Fd, POLLIN, 0};
            ::poll(&one, 1, TimeoutMs);
            return;
        }
        gint priority = 0;
        g_main_context_prepare(context, &priority);
        gint guiTimeout = -1;
        gint count = 0;
        while ((count = g_main_context_query(context, priority, &guiTimeout, fds_.data(),
                                             static_cast<gint>(fds_.size()))) >
               static_cast<gint>(fds_.size())) {
            fds_.resize(static_cast<std::size_t>(count));
        }
        // The GUI's descriptors, then ours.
        fds_.resize(static_cast<std::size_t>(count) + 1);
        fds_[static_cast<std::size_t>(count)] = {Fd, G_IO_IN, 0};
        const int timeout = guiTimeout >= 0 && guiTimeout < TimeoutMs ? guiTimeout : TimeoutMs;
        g_poll(fds_.data(), static_cast<guint>(count) + 1, timeout);
        if (g_main_context_check(context, priority, fds_.data(), count)) {
            g_main_context_dispatch(context);
        }
        g_main_context_release(context);
    }

private:
    GtkWidget* sink_ = nullptr;
    bool grabbed_ = false;
    std::vector<GPollFD> fds_ = std::vector<GPollFD>(8);
};

// Where neither requestor of ours can work (a compositor without a data device and no X server,
// another GDK backend): GTK's clipboard does the transfer. It holds the block twice on the way,
// gives up only after its own 30 s, and tells a refusal from a broken transfer no better than a
// null; on X11 and Wayland, where those matter, the requestors of our own do the work.
namespace gtkclipboard {

GdkAtom Choose(const String& Name) {
    GdkAtom* offered = nullptr;
    gint count = 0;
    if (!gtk_clipboard_wait_for_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &offered,
                                        &count)) {
        return GDK_NONE;
    }
    const std::vector<GdkAtom> targets(offered, offered + count);
    g_free(offered);
    return ChooseTarget(
        Name, targets,
        [](const std::string& Candidate) { return gdk_atom_intern(Candidate.c_str(), FALSE); },
        GdkAtom(GDK_NONE));
}

bool Fetch(GdkAtom Target, posix::MappedBlock& Block) {
    GtkSelectionData* data =
        gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), Target);
    if (!data) {
        return false;
    }
    const gint length = gtk_selection_data_get_length(data);
    if (length > 0) {
        std::memcpy(Block.Append(static_cast<std::size_t>(length)),
                    gtk_selection_data_get_data(data), static_cast<std::size_t>(length));
    }
    gtk_selection_data_free(data);
    return length >= 0;
}

} // namespace gtkclipboard

// The transport follows GDK. On Wayland, even where Xwayland is there too, the Wayland
// requestor: through Xwayland the compositor's bridge stands between the owner and us and serves
// X11 from the owner's pipe, so what the bridge makes of the pipe's end is all the X11 side
// learns. Seen on sway 1.7: a 64 MiB block reached X11 clients as its first 64 KiB with an
// ordinary end, as if whole, and so did the part of an owner killed mid-transfer; over Wayland
// the block came whole, or the death was told.
class SelectionClipboard final : public SystemClipboard {
public:
    SelectionClipboard()
        : x11_([this](int Fd, int TimeoutMs) { gui_.Wait(Fd, TimeoutMs); }),
          wayland_([this](int Fd, int TimeoutMs) { gui_.Wait(Fd, TimeoutMs); }) {
        // The compositor offers the selection when the program gains the focus: the device
        // must be there by then.
        if (GdkOnWayland()) {
            try {
                AttachWayland();
            } catch (const TransferBroken&) {
                // Told again at the first transfer.
            }
        }
    }

    unsigned RegisterFormat(const String& Name) override {
        if (Name.empty()) {
            return 0;
        }
        const auto known = ids_.find(Name);
        if (known != ids_.end()) {
            return known->second;
        }
        if (FirstFormat + names_.size() > LastFormat) {
            return 0;
        }
        const unsigned id = FirstFormat + static_cast<unsigned>(names_.size());
        names_.push_back(Name);
        ids_.emplace(Name, id);
        return id;
    }

    // Where the block is a transfer from another program, it is fetched here, before the caller
    // creates its file: a transfer that breaks off then costs no file. GetData hands it out.
    bool IsFormatAvailable(unsigned Format) override {
        prefetched_.reset(); // an earlier answer no one asked for goes before a new one comes
        const String* name = NameOf(Format);
        if (!name) {
            return false;
        }
        auto block = std::make_unique<Block>();
        const Got got = Fetch(*name, block->bytes);
        if (got == Got::Absent) {
            return false;
        }
        if (got == Got::Refused) {
            block.reset(); // offered, but refused: the handle will be null
        } else {
            block->bytes.Fit();
        }
        prefetched_ = Prefetched{Format, std::move(block)};
        return true;
    }

    bool Open(THandle, int& Error) override {
        // Neither X11 nor Wayland has a clipboard lock: open means a display to talk to.
        if (GdkOnWayland()) {
            return true;
        }
        return x11_.Connect(Error) || gdk_display_get_default();
    }

    void Close() override {
        blocks_.clear();
        prefetched_.reset();
    }

    THandle GetData(unsigned Format) override {
        if (prefetched_ && prefetched_->format == Format) {
            std::unique_ptr<Block> block = std::move(prefetched_->block);
            prefetched_.reset();
            return block ? Keep(std::move(block)) : nullptr;
        }
        const String* name = NameOf(Format);
        if (!name) {
            return nullptr;
        }
        auto block = std::make_unique<Block>();
        if (Fetch(*name, block->bytes) != Got::Data) {
            return nullptr;
        }
        return Keep(std::move(block));
    }

    std::size_t BlockSize(THandle Handle) override {
        Block* block = Find(Handle);
        return block ? block->bytes.Size() : 0;
    }

    void* Lock(THandle Handle) override {
        Block* block = Find(Handle);
        if (!block) {
            return nullptr;
        }
        ++block->locks;
        return block->bytes.Data();
    }

    bool Unlock(THandle Handle) override {
        Block* block = Find(Handle);
        if (!block || block->locks == 0) {
            return false;
        }
        // As GlobalUnlock: true while the block is still locked.
        return --block->locks > 0;
    }

private:
    struct Block {
        posix::MappedBlock bytes;
        int locks = 0;
    };
    enum class Got { Absent, Refused, Data };
    // What IsFormatAvailable fetched, for the GetData that follows; a null block for a refusal.
    struct Prefetched {
        unsigned format;
        std::unique_ptr<Block> block;
    };

    // The whole of Name's block from the clipboard's owner into Bytes, over our own Wayland
    // requestor where GDK runs on Wayland, else our own X11 requestor, or GTK's clipboard where
    // neither can be had. A transfer that breaks off raises TransferBroken (what arrived is a
    // part only: it goes with Bytes), memory that runs out std::bad_alloc.
    Got Fetch(const String& Name, posix::MappedBlock& Bytes) {
        Transfer transfer(*this);
        if (GdkOnWayland() && AttachWayland()) {
            const std::string target = ChooseTarget(Name, wayland_.Targets());
            if (target.empty()) {
                return Got::Absent;
            }
            return wayland_.Fetch(target, Bytes) ? Got::Data : Got::Refused;
        }
        int error = 0;
        if (!x11_.Connect(error)) {
            const GdkAtom target =
                gdk_display_get_default() ? gtkclipboard::Choose(Name) : GDK_NONE;
            if (target == GDK_NONE) {
                return Got::Absent;
            }
            return gtkclipboard::Fetch(target, Bytes) ? Got::Data : Got::Refused;
        }
        const xcb_atom_t target = Choose(Name, x11_.Targets());
        if (target == XCB_ATOM_NONE) {
            return Got::Absent;
        }
        return x11_.Fetch(target, Bytes) ? Got::Data : Got::Refused;
    }

    // One conversation with the clipboard's owner. The GUI runs during its waits, and a click
    // that still reached a handler must not start a second one inside it.
    class Transfer {
    public:
        explicit Transfer(SelectionClipboard& Owner) : owner_(Owner) {
            if (owner_.busy_) {
                throw ClipboardRefused(EBUSY);
            }
            owner_.busy_ = true;
            owner_.gui_.Begin();
        }
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;
        ~Transfer() {
            owner_.gui_.End();
            owner_.busy_ = false;
        }

    private:
        SelectionClipboard& owner_;
    };

    const String* NameOf(unsigned Format) const {
        if (Format < FirstFormat || Format - FirstFormat >= names_.size()) {
            return nullptr;
        }
        return &names_[Format - FirstFormat];
    }

    THandle Keep(std::unique_ptr<Block> New) {
        New->bytes.Fit();
        blocks_.push_back(std::move(New));
        return blocks_.back().get();
    }

    Block* Find(THandle Handle) {
        for (const auto& block : blocks_) {
            if (block.get() == Handle) {
                return block.get();
            }
        }
        return nullptr;
    }

    // The target that stands for Name among Offered. A target some client offers has been
    // interned by it.
    xcb_atom_t Choose(const String& Name, const std::vector<xcb_atom_t>& Offered) {
        return ChooseTarget(
            Name, Offered,
            [this](const std::string& Candidate) { return x11_.Atom(Candidate, true); },
            xcb_atom_t{XCB_ATOM_NONE});
    }

    // Our data device on GDK's own connection and seat. False where the compositor has no data
    // device: GTK's clipboard stands in then. Throws TransferBroken.
    bool AttachWayland() {
#ifdef GDK_WINDOWING_WAYLAND
        if (wayland_.Attached()) {
            return true;
        }
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        int error = 0;
        return seat &&
               wayland_.Attach(
                   gdk_wayland_display_get_wl_display(display), gdk_wayland_seat_get_wl_seat(seat),
                   (gdk_seat_get_capabilities(seat) & GDK_SEAT_CAPABILITY_KEYBOARD) != 0, error);
#else
        return false;
#endif
    }

    GuiDuringWait gui_;
    x11::SelectionRequestor x11_;
    wayland::DataDeviceRequestor wayland_;
    std::vector<String> names_; // identifier = FirstFormat + index
    std::map<String, unsigned> ids_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::optional<Prefetched> prefetched_;
    bool busy_ = false;
};

} // namespace

SystemClipboard& DefaultClipboard() {
    static auto* clipboard = new SelectionClipboard();
    return *clipboard;
}

} // namespace vcl::platform
