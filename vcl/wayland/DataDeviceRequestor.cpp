#include "DataDeviceRequestor.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vcl::platform::wayland {

struct DataDeviceRequestor::Offer {
    explicit Offer(wl_data_offer* Proxy) : proxy(Proxy) {}
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    ~Offer() { wl_data_offer_destroy(proxy); }

    wl_data_offer* proxy;
    std::vector<std::string> types;
};

// The protocol's callbacks: every one of them receives the requestor as its data.
struct DataDeviceRequestor::Listeners {
    static DataDeviceRequestor* Self(void* Data) { return static_cast<DataDeviceRequestor*>(Data); }

    static void OnOffer(void* Data, wl_data_offer* Proxy, const char* Type) {
        Self(Data)->OfferType(Proxy, Type);
    }
    static void OnSourceActions(void*, wl_data_offer*, std::uint32_t) {}
    static void OnAction(void*, wl_data_offer*, std::uint32_t) {}

    static void OnDataOffer(void* Data, wl_data_device*, wl_data_offer* Proxy) {
        Self(Data)->OfferIntroduced(Proxy);
    }
    // Drag and drop is not ours: its offers go as soon as the drag leaves or drops.
    static void OnEnter(void* Data, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t,
                        wl_fixed_t, wl_data_offer* Proxy) {
        Self(Data)->OfferDropped(Proxy);
    }
    static void OnLeave(void*, wl_data_device*) {}
    static void OnMotion(void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
    static void OnDrop(void*, wl_data_device*) {}
    static void OnSelection(void* Data, wl_data_device*, wl_data_offer* Proxy) {
        Self(Data)->SelectionChanged(Proxy);
    }

    // Our keyboard tells only when the focus comes to us; the keys are the toolkit's.
    static void OnKeymap(void*, wl_keyboard*, std::uint32_t, std::int32_t Fd, std::uint32_t) {
        ::close(Fd);
    }
    static void OnKeyboardEnter(void* Data, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {
        Self(Data)->FocusEntered();
    }
    static void OnKeyboardLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void OnKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t) {}
    static void OnModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t, std::uint32_t) {}
    static void OnRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    static const wl_data_offer_listener Offer;
    static const wl_data_device_listener Device;
    static const wl_keyboard_listener Keyboard;
};

const wl_data_offer_listener DataDeviceRequestor::Listeners::Offer = {OnOffer, OnSourceActions,
                                                                      OnAction};
const wl_data_device_listener DataDeviceRequestor::Listeners::Device = {
    OnDataOffer, OnEnter, OnLeave, OnMotion, OnDrop, OnSelection};
const wl_keyboard_listener DataDeviceRequestor::Listeners::Keyboard = {
    OnKeymap, OnKeyboardEnter, OnKeyboardLeave, OnKey, OnModifiers, OnRepeatInfo};

namespace {

using posix::IdleLimitMs;
using posix::MsUntil;
using posix::NowMs;

// How long after the end of data a withdrawal of the offer still makes the block a part. Seen
// with bench/deaths.py: a writer and its client killed together, with a roundtrip alone 16 of 250
// parts passed as whole on sway 1.7 and 3 of 300 on KWin 5.27, none with this grace; the client
// gone up to 10 ms after the pipe's end, 58-90 % on sway, KWin and mutter 43, none with it.
constexpr int EndGraceMs = 50;

// Pipes this large move a big block in fewer rounds; the kernel may give less.
constexpr int PipeBytes = 1 << 20;
constexpr std::uint32_t ManagerVersion = 3;

struct Global {
    std::uint32_t name = 0;
    std::uint32_t version = 0;
};
void OnGlobal(void* Data, wl_registry*, std::uint32_t Name, const char* Interface,
              std::uint32_t Version) {
    if (std::strcmp(Interface, wl_data_device_manager_interface.name) == 0) {
        *static_cast<Global*>(Data) = {Name, Version};
    }
}
void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener RegistryListener = {OnGlobal, OnGlobalRemove};

void OnDone(void* Data, wl_callback*, std::uint32_t) {
    *static_cast<bool*>(Data) = true;
}
const wl_callback_listener DoneListener = {OnDone};

} // namespace

DataDeviceRequestor::DataDeviceRequestor(posix::Waiter Wait, FindSeat Find)
    : wait_(std::move(Wait)), findSeat_(std::move(Find)) {}

DataDeviceRequestor::~DataDeviceRequestor() {
    Detach();
}

void DataDeviceRequestor::Start() {
    int error = 0;
    try {
        Connect(error);
    } catch (const TransferBroken&) {
        // Told again at the first transfer.
    }
}

bool DataDeviceRequestor::Connect(int& Error) {
    if (device_) {
        return true;
    }
    Seat seat;
    if (!findSeat_ || !findSeat_(seat)) {
        Error = ENXIO;
        return false;
    }
    return Attach(seat.display, seat.seat, seat.hasKeyboard, Error);
}

void DataDeviceRequestor::Detach() {
    offers_.clear();
    selection_ = nullptr;
    ReleaseKeyboard();
    if (seat_) {
        wl_proxy_wrapper_destroy(seat_);
    }
    if (device_) {
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(device_)) >=
            WL_DATA_DEVICE_RELEASE_SINCE_VERSION) {
            wl_data_device_release(device_);
        } else {
            wl_data_device_destroy(device_);
        }
    }
    if (manager_) {
        wl_data_device_manager_destroy(manager_);
    }
    if (registry_) {
        wl_registry_destroy(registry_);
    }
    if (wrapper_) {
        wl_proxy_wrapper_destroy(wrapper_);
    }
    if (queue_) {
        wl_event_queue_destroy(queue_);
    }
    seat_ = nullptr;
    device_ = nullptr;
    manager_ = nullptr;
    registry_ = nullptr;
    wrapper_ = nullptr;
    queue_ = nullptr;
    display_ = nullptr;
}

bool DataDeviceRequestor::Attach(wl_display* Display, wl_seat* Seat, bool SeatHasKeyboard,
                                 int& Error) {
    if (device_) {
        return true;
    }
    if (!Display || !Seat) {
        Error = ENXIO;
        return false;
    }
    Detach();
    display_ = Display;
    queue_ = wl_display_create_queue(Display);
    wrapper_ = static_cast<wl_display*>(wl_proxy_create_wrapper(Display));
    if (!queue_ || !wrapper_) {
        Detach();
        Error = ENOMEM;
        return false;
    }
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper_), queue_);
    Global global;
    registry_ = wl_display_get_registry(wrapper_);
    wl_registry_add_listener(registry_, &RegistryListener, &global);
    try {
        Roundtrip();
    } catch (...) {
        Detach();
        throw;
    }
    if (global.name == 0) {
        Detach();
        Error = ENOTSUP;
        return false;
    }
    manager_ = static_cast<wl_data_device_manager*>(
        wl_registry_bind(registry_, global.name, &wl_data_device_manager_interface,
                         std::min(global.version, ManagerVersion)));
    // Made from our manager, the device and its offers report to our queue.
    device_ = wl_data_device_manager_get_data_device(manager_, Seat);
    wl_data_device_add_listener(device_, &Listeners::Device, this);
    // Asking a seat that never had a keyboard for one is a protocol error.
    if (SeatHasKeyboard) {
        seat_ = static_cast<wl_seat*>(wl_proxy_create_wrapper(Seat));
        if (seat_) {
            wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(seat_), queue_);
        }
    }
    try {
        Roundtrip();
    } catch (...) {
        Detach();
        throw;
    }
    return true;
}

// Our keyboard lives through a transfer only: its events name the toolkit's surfaces, and one
// queued for us when the toolkit destroys a surface would keep that surface's memory.
void DataDeviceRequestor::WatchKeyboard() {
    if (seat_ && !keyboard_) {
        keyboard_ = wl_seat_get_keyboard(seat_);
        wl_keyboard_add_listener(keyboard_, &Listeners::Keyboard, this);
    }
}

void DataDeviceRequestor::ReleaseKeyboard() {
    if (!keyboard_) {
        return;
    }
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(keyboard_)) >=
        WL_KEYBOARD_RELEASE_SINCE_VERSION) {
        wl_keyboard_release(keyboard_);
    } else {
        wl_keyboard_destroy(keyboard_);
    }
    keyboard_ = nullptr;
    focusEntered_ = false;
    if (display_) {
        wl_display_flush(display_);
    }
}

DataDeviceRequestor::Offer* DataDeviceRequestor::Find(wl_data_offer* Proxy) {
    for (const auto& offer : offers_) {
        if (offer->proxy == Proxy) {
            return offer.get();
        }
    }
    return nullptr;
}

void DataDeviceRequestor::Drop(Offer* Gone) {
    offers_.erase(std::find_if(offers_.begin(), offers_.end(),
                               [Gone](const auto& Offer) { return Offer.get() == Gone; }));
}

void DataDeviceRequestor::OfferIntroduced(wl_data_offer* Proxy) {
    offers_.push_back(std::make_unique<Offer>(Proxy));
    wl_data_offer_add_listener(Proxy, &Listeners::Offer, this);
}

void DataDeviceRequestor::OfferType(wl_data_offer* Proxy, const char* Type) {
    if (Offer* offer = Find(Proxy); offer && Type) {
        offer->types.emplace_back(Type);
    }
}

void DataDeviceRequestor::OfferDropped(wl_data_offer* Proxy) {
    Offer* offer = Find(Proxy);
    if (!offer || offer == selection_) {
        return;
    }
    Drop(offer);
}

void DataDeviceRequestor::SelectionChanged(wl_data_offer* Proxy) {
    Offer* previous = selection_;
    selection_ = Proxy ? Find(Proxy) : nullptr;
    // Compositors offer the selection anew, in a new offer, whenever the keyboard focus comes to
    // one of our surfaces (wlroots right after the enter, in the same batch of events). Such an
    // offer of the same types is taken for the one we had: a transfer from it goes on. The
    // protocol gives no way to tell it from another owner's offer of exactly the same types made
    // at that moment; anything else is a change.
    const bool sameAgain = focusEntered_ && previous && selection_ && previous != selection_ &&
                           previous->types == selection_->types;
    focusEntered_ = false;
    if (!sameAgain) {
        ++selectionCount_;
    }
    if (previous && previous != selection_) {
        Drop(previous);
    }
}

void DataDeviceRequestor::CheckDisplay() {
    if (!display_ || wl_display_get_error(display_) != 0) {
        throw TransferBroken(Breakdown::CompositorLost);
    }
}

void DataDeviceRequestor::Pump() {
    CheckDisplay();
    // Only a read begun and ended here, with no loop run in between: another reader of the same
    // connection in this thread (the toolkit's, from the wait) would otherwise wait on us.
    while (wl_display_prepare_read_queue(display_, queue_) != 0) {
        if (wl_display_dispatch_queue_pending(display_, queue_) < 0) {
            throw TransferBroken(Breakdown::CompositorLost);
        }
    }
    pollfd display = {wl_display_get_fd(display_), POLLIN, 0};
    if (::poll(&display, 1, 0) > 0 && (display.revents & (POLLIN | POLLHUP | POLLERR))) {
        if (wl_display_read_events(display_) < 0) {
            throw TransferBroken(Breakdown::CompositorLost);
        }
    } else {
        wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_queue_pending(display_, queue_) < 0) {
        throw TransferBroken(Breakdown::CompositorLost);
    }
    // An enter whose offer did not come in the same events is of no offer's concern.
    focusEntered_ = false;
    CheckDisplay();
}

void DataDeviceRequestor::WaitFor(int WaitFd, int TimeoutMs) {
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        throw TransferBroken(Breakdown::CompositorLost);
    }
    wait_(WaitFd >= 0 ? WaitFd : wl_display_get_fd(display_), TimeoutMs);
    Pump();
}

void DataDeviceRequestor::Roundtrip() {
    bool done = false;
    wl_callback* callback = wl_display_sync(wrapper_);
    wl_callback_add_listener(callback, &DoneListener, &done);
    struct Destroy {
        wl_callback* callback;
        ~Destroy() { wl_callback_destroy(callback); }
    } destroy{callback};
    // A compositor that answers nothing for this long has stopped.
    const std::int64_t deadline = NowMs() + IdleLimitMs;
    Pump();
    while (!done) {
        if (NowMs() >= deadline) {
            throw TransferBroken(Breakdown::CompositorLost);
        }
        WaitFor(-1, MsUntil(deadline));
    }
}

std::vector<std::string> DataDeviceRequestor::Targets() {
    if (!device_) {
        throw TransferBroken(Breakdown::CompositorLost);
    }
    Roundtrip();
    return selection_ ? selection_->types : std::vector<std::string>{};
}

Fetched DataDeviceRequestor::Fetch(const std::string& Target, Sink& Into) {
    if (!device_) {
        throw TransferBroken(Breakdown::CompositorLost);
    }
    struct Watch {
        DataDeviceRequestor& self;
        ~Watch() { self.ReleaseKeyboard(); }
    } watch{*this};
    // Its first enter, should we have the focus, comes before the roundtrip's end.
    WatchKeyboard();
    Roundtrip();
    if (!selection_ || std::find(selection_->types.begin(), selection_->types.end(), Target) ==
                           selection_->types.end()) {
        return Fetched::Absent;
    }
    const posix::Descriptor reader = Receive(Target);
    const std::uint64_t transfer = selectionCount_;
    // A pipe tells the end of data by EOF alone, which comes alike when the owner closed its end
    // after the last byte and when its process died (the kernel closes its descriptors): the
    // two cannot be told apart by the pipe. What can be told is the compositor's word: an owner
    // that quit or gave the clipboard to another withdraws its offer, and a withdrawal we learn
    // of before the end of data, or in the grace after it, makes the block a part.
    // An owner that closes early on purpose, or refuses by closing at once, ends a whole block
    // of what it chose to send (an empty one for a refusal); so does, as far as the protocol
    // shows, an owner whose writer alone died while its client lives on.
    ReadToEnd(reader.Get(), transfer, Into);
    ConfirmEnd(transfer);
    return Fetched::Data;
}

posix::Descriptor DataDeviceRequestor::Receive(const std::string& Target) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw ClipboardRefused(errno); // too many open files, say: the system's own words
    }
    posix::Descriptor reader(ends[0]);
    posix::Descriptor writer(ends[1]);
    // The read end alone: the status flags go with the descriptor to the owner, whose writes
    // must be free to block.
    ::fcntl(reader.Get(), F_SETFL, O_NONBLOCK);
    ::fcntl(reader.Get(), F_SETPIPE_SZ, PipeBytes);
    wl_data_offer_receive(selection_->proxy, Target.c_str(), writer.Get());
    // The compositor has its own copy of the write end: with ours closed, the end of data is
    // the owner's closing of its copy.
    writer.Close();
    return posix::Descriptor(reader.Release());
}

void DataDeviceRequestor::ReadToEnd(int Reader, std::uint64_t Transfer, Sink& Into) {
    // What the pipe holds now, onto Into's end; a pipe that cannot be read is an owner gone.
    const auto take = [&Into, Reader] {
        try {
            return Into.TakeFrom(Reader);
        } catch (const posix::PipeFailed&) {
            throw TransferBroken(Breakdown::OwnerQuit);
        }
    };
    std::int64_t deadline = NowMs() + IdleLimitMs;
    for (;;) {
        if (selectionCount_ != Transfer) {
            throw TransferBroken(Breakdown::OwnerQuit);
        }
        std::size_t got = take();
        if (got == 0) {
            pollfd ready = {Reader, POLLIN, 0};
            if (::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLHUP | POLLERR))) {
                // Every write end is closed: what the pipe holds now is the rest, which may have
                // come since it was last looked at.
                got = take();
                if (got == 0) {
                    return; // EOF
                }
            }
        }
        if (got > 0) {
            deadline = NowMs() + IdleLimitMs;
            Pump();
            continue;
        }
        if (NowMs() >= deadline) {
            throw TransferBroken(Breakdown::OwnerSilent);
        }
        WaitFor(Reader, MsUntil(deadline));
    }
}

void DataDeviceRequestor::ConfirmEnd(std::uint64_t Transfer) {
    // The compositor withdraws the offer once it has seen the owner's client go, which may come
    // after the pipe's end: a writer that dies with its client (a process group killed together)
    // closes the pipe first, and the client goes when it is next scheduled. A roundtrip covers
    // the compositor's order of events; the grace covers the dying client's scheduling. An owner
    // that gives up its offer as it serves its last byte (wl-copy --paste-once) is told as one
    // that quit during the transfer: the protocol shows the two alike, and a part saved as the
    // whole would be worse than a transfer told broken.
    Roundtrip();
    const std::int64_t graceEnd = NowMs() + EndGraceMs;
    while (selectionCount_ == Transfer && NowMs() < graceEnd) {
        WaitFor(-1, MsUntil(graceEnd));
    }
    if (selectionCount_ == Transfer) {
        Roundtrip();
    }
    if (selectionCount_ != Transfer) {
        throw TransferBroken(Breakdown::OwnerQuit);
    }
}

} // namespace vcl::platform::wayland
