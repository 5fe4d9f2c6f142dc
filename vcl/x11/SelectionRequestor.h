// The requestor side of the X11 CLIPBOARD selection (ICCCM), over a private XCB connection of its
// own: TARGETS, the conversion and the incremental (INCR) transfer, with every wait bounded.
#pragma once

#include "../Platform.h"
#include "../posix/MappedBlock.h"

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace vcl::platform::x11 {

using posix::MappedBlock;

// Waits until Fd is readable or TimeoutMs has passed, whichever comes first; may return earlier
// (it may run the program's own event loop meanwhile).
using Waiter = std::function<void(int Fd, int TimeoutMs)>;

class SelectionRequestor {
public:
    // How long an owner may stay silent before the transfer is given up: Xt's selection
    // time-out, long enough for an owner that renders its data on request.
    static constexpr int IdleLimitMs = 5000;

    explicit SelectionRequestor(Waiter Wait);
    SelectionRequestor(const SelectionRequestor&) = delete;
    SelectionRequestor& operator=(const SelectionRequestor&) = delete;
    ~SelectionRequestor();

    // Connects to the display named by $DISPLAY unless already connected. On failure returns
    // false with Error set to an errno value that says why.
    bool Connect(int& Error);

    // The atom for Name; none when OnlyIfExists and no client has interned it.
    xcb_atom_t Atom(const std::string& Name, bool OnlyIfExists);

    // The targets the CLIPBOARD owner offers now: empty when there is no owner or it refuses
    // TARGETS. Throws TransferBroken.
    std::vector<xcb_atom_t> Targets();

    // Converts CLIPBOARD to Target and appends the whole of the data to Block. False when there
    // is no owner or the owner refuses the conversion. Throws TransferBroken (Block then holds
    // a part only) and std::bad_alloc.
    bool Fetch(xcb_atom_t Target, MappedBlock& Block);

private:
    enum class Answer { NoOwner, Refused, Data };
    struct Property {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::uint8_t format = 0;
        std::size_t bytes = 0;
        std::uint32_t incrHint = 0;
    };

    // One conversion of CLIPBOARD to Target, its data appended to Block; Format, when given,
    // receives the data's format (8, 16 or 32). Started again in a new window when another
    // client destroys ours.
    Answer Convert(xcb_atom_t Target, MappedBlock& Block, std::uint8_t* Format);
    Answer ConvertInWindow(xcb_atom_t Target, MappedBlock& Block, std::uint8_t* Format);
    bool EnsureWindow();
    void DropWindow();
    xcb_timestamp_t ServerTime();
    // Reads the property Where of the window into Block's end and deletes it: a property that
    // fits one reply is deleted by the very request that reads it.
    Property ReadProperty(xcb_atom_t Where, MappedBlock& Block);
    // The chunks of an INCR transfer into Where, until the empty one.
    void ReadIncremental(xcb_atom_t Where, std::uint32_t Hint, MappedBlock& Block);
    // The next event, or null once DeadlineMs (steady clock) has passed. Raises WindowGone
    // when our window was destroyed.
    xcb_generic_event_t* NextEvent(std::int64_t DeadlineMs);
    // Takes the events xcb has read already into held_; true when one of them says Where on
    // our window got a new value after the request numbered Since was handled, and before the
    // one numbered Until was.
    bool ChangedBetween(xcb_atom_t Where, unsigned Since, unsigned Until);
    // The next event while the owner is being asked; raises when the owner stays silent past
    // DeadlineMs or quits.
    xcb_generic_event_t* OwnerEvent(std::int64_t DeadlineMs);
    void Disconnect();

    Waiter wait_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_window_t owner_ = XCB_WINDOW_NONE; // the owner being watched for its end
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;      // where owners put the data
    xcb_atom_t stampProperty_ = XCB_ATOM_NONE; // touched to learn the server's time
    bool heapGrown_ = false; // large replies went through the heap since it was last trimmed
    std::deque<xcb_generic_event_t*> held_; // read while looking for a change, not yet handled
};

} // namespace vcl::platform::x11
