// The requestor side of the Wayland clipboard through the core data device (wl_data_device), the
// one every compositor offers: the selection's offer, its MIME types, and the transfer through a
// pipe. A wait for the owner (the next bytes in the pipe) or for the compositor (a roundtrip)
// ends after the idle limit without them; a transfer that keeps moving lasts as long as it moves.
#pragma once

#include "../Platform.h"
#include "../posix/Descriptor.h"
#include "../posix/Transport.h"
#include "../posix/Waits.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct wl_data_device;
struct wl_data_device_manager;
struct wl_data_offer;
struct wl_display;
struct wl_event_queue;
struct wl_keyboard;
struct wl_registry;
struct wl_seat;

namespace vcl::platform::wayland {

using posix::Fetched;
using posix::Sink;

// The connection and seat the toolkit works on, which the data device joins.
struct Seat {
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    bool hasKeyboard = false;
};
// Fills in the toolkit's seat; false where the toolkit does not run on Wayland.
using FindSeat = std::function<bool(Seat&)>;

class DataDeviceRequestor final : public posix::Transport {
public:
    DataDeviceRequestor(posix::Waiter Wait, FindSeat Find);
    DataDeviceRequestor(const DataDeviceRequestor&) = delete;
    DataDeviceRequestor& operator=(const DataDeviceRequestor&) = delete;
    ~DataDeviceRequestor() override;

    // Attaches at once: the compositor offers the selection when the program gains the focus.
    void Start() override;
    // Attaches unless attached already. False where the toolkit runs on no Wayland seat or the
    // compositor offers no data device.
    bool Connect(int& Error) override;

    // The MIME types of the selection the compositor last offered us; empty when the clipboard
    // is empty. The compositor offers the selection only to the client with the keyboard focus.
    // Throws TransferBroken (CompositorLost).
    std::vector<std::string> Targets() override;

    // Receives the selection as Target and appends the whole of the data to Into: Absent when
    // the clipboard is empty or no longer offers Target. Throws TransferBroken (Into then holds
    // a part only), ClipboardRefused where no pipe is to be had, and what Into throws.
    Fetched Fetch(const std::string& Target, Sink& Into) override;

    // Joins Display, a connection another part of the program owns and dispatches, as a data
    // device of Seat; its events go to a queue of our own, so neither side takes the other's.
    // Where Seat has a keyboard, ours too, to tell the offer that comes with the focus.
    // Once attached, later calls do nothing. False with Error set to an errno value when the
    // compositor offers no data device. Throws TransferBroken (CompositorLost).
    bool Attach(wl_display* Display, wl_seat* Seat, bool SeatHasKeyboard, int& Error);
    bool Attached() const { return device_ != nullptr; }

private:
    struct Offer;
    struct Listeners; // the protocol's C callbacks, which call the members below
    friend struct Listeners;

    void OfferIntroduced(wl_data_offer* Proxy);
    void OfferType(wl_data_offer* Proxy, const char* Type);
    void SelectionChanged(wl_data_offer* Proxy);
    void OfferDropped(wl_data_offer* Proxy);
    void FocusEntered() { focusEntered_ = true; }

    // Dispatches what is queued for us and reads what the display has, without waiting.
    void Pump();
    // Waits for Fd (the display's when negative) at most TimeoutMs, then pumps.
    void WaitFor(int Fd, int TimeoutMs);
    // Waits until the compositor has answered everything sent so far.
    void Roundtrip();
    // Asks the selection's owner for Target; the read end of the pipe it writes into.
    posix::Descriptor Receive(const std::string& Target);
    // What comes through Reader, onto Into's end, until EOF. Raises where the owner stays silent
    // past the idle limit, or the selection changes from the one numbered Transfer.
    void ReadToEnd(int Reader, std::uint64_t Transfer, Sink& Into);
    // Raises where the selection changes from the one numbered Transfer right after the end of
    // data, as it does when its owner quit.
    void ConfirmEnd(std::uint64_t Transfer);
    void CheckDisplay();
    Offer* Find(wl_data_offer* Proxy);
    // Forgets Offer and destroys it.
    void Drop(Offer* Gone);
    void Detach();
    void WatchKeyboard();
    void ReleaseKeyboard();

    posix::Waiter wait_;
    FindSeat findSeat_;
    wl_display* display_ = nullptr;
    wl_event_queue* queue_ = nullptr;
    wl_display* wrapper_ = nullptr; // the display, its new objects on our queue
    wl_registry* registry_ = nullptr;
    wl_data_device_manager* manager_ = nullptr;
    wl_data_device* device_ = nullptr;
    wl_seat* seat_ = nullptr;                    // the seat, its new objects on our queue
    wl_keyboard* keyboard_ = nullptr;            // ours, for its enter events alone
    bool focusEntered_ = false;                  // a keyboard enter in the events being dispatched
    std::vector<std::unique_ptr<Offer>> offers_; // introduced and not yet destroyed
    Offer* selection_ = nullptr;                 // the clipboard's offer now; null when empty
    std::uint64_t selectionCount_ = 0;           // how many times the selection changed
};

} // namespace vcl::platform::wayland
