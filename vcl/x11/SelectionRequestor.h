// The requestor side of the X11 CLIPBOARD selection (ICCCM), over a private XCB connection of its
// own: TARGETS, the conversion and the incremental (INCR) transfer. A wait for the owner (its
// answer, its next chunk) or for an event of the server ends after the idle limit without one; a
// transfer that keeps moving lasts as long as it moves. A reply to a request is waited for as
// xcb waits: until the server sends it or the connection breaks.
#pragma once

#include "../Platform.h"
#include "../posix/Transport.h"
#include "../posix/Waits.h"

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vcl::platform::x11 {

using posix::Fetched;
using posix::Sink;

class SelectionRequestor final : public posix::Transport {
public:
    explicit SelectionRequestor(posix::Waiter Wait);
    SelectionRequestor(const SelectionRequestor&) = delete;
    SelectionRequestor& operator=(const SelectionRequestor&) = delete;
    ~SelectionRequestor() override;

    // Connects to the display named by $DISPLAY unless already connected. On failure returns
    // false with Error set to an errno value that says why.
    bool Connect(int& Error) override;

    // The names of the targets the CLIPBOARD owner offers now, each once: empty when there is no
    // owner or it refuses TARGETS. Throws TransferBroken.
    std::vector<std::string> Targets() override;

    // Converts CLIPBOARD to Target and appends the whole of the data to Into: Absent when there
    // is no owner, it went away as it was asked (or no client ever named Target), Refused when
    // the owner refuses the conversion. Throws TransferBroken (Into then holds a part only), also
    // where the owner withdrew Target as its data ended, and what Into throws.
    Fetched Fetch(const std::string& Target, Sink& Into) override;

private:
    struct Property {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::uint8_t format = 0;
        std::size_t bytes = 0;
        std::uint32_t incrHint = 0;
    };

    // The atom for Name; none when OnlyIfExists and no client has interned it.
    xcb_atom_t Atom(const std::string& Name, bool OnlyIfExists);
    // One conversion of CLIPBOARD to Target, its data appended to Into; Format, when given,
    // receives the data's format (8, 16 or 32). Absent where OnlyFrom is a window and the
    // owner is another one. Started again in a new window when another client destroys ours.
    // talkedTo_ is the owner asked.
    Fetched Convert(xcb_atom_t Target, Sink& Into, std::uint8_t* Format,
                    xcb_window_t OnlyFrom = XCB_WINDOW_NONE);
    Fetched ConvertInWindow(xcb_atom_t Target, Sink& Into, std::uint8_t* Format,
                            xcb_window_t OnlyFrom);
    class Conversion;
    // Takes the selection's owner for the one to watch (owner_) and to have talked to
    // (talkedTo_): false where there is none, it is not OnlyFrom (a window), or it went away as
    // it was asked.
    bool WatchOwner(xcb_window_t OnlyFrom);
    void UnwatchOwner();
    // The property the owner's answer to our conversion of Target at Time names; none for a
    // refusal. Raises where the owner stays silent or quits.
    xcb_atom_t AwaitAnswer(xcb_atom_t Target, xcb_timestamp_t Time);
    // Whether Owner, still the owner, answers TARGETS without Target, or refuses them: it
    // withdrew its offer.
    bool Withdrawn(xcb_atom_t Target, xcb_window_t Owner);
    bool EnsureWindow();
    void DropWindow();
    xcb_timestamp_t ServerTime();
    // Reads the property Where of the window onto Into's end and deletes it: a property that
    // fits one reply is deleted by the very request that reads it.
    Property ReadProperty(xcb_atom_t Where, Sink& Into);
    // The rest of Whole (of Whole.bytes, one property) from byte From on, a few pieces asked
    // ahead; raises where the owner changed it meanwhile. HeadSequence is the request that read
    // its head.
    void ReadPieces(xcb_atom_t Where, const Property& Whole, std::size_t From,
                    unsigned HeadSequence, Sink& Into);
    // The chunks of an INCR transfer into Where, until the empty one.
    void ReadIncremental(xcb_atom_t Where, std::uint32_t Hint, Sink& Into);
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

    posix::Waiter wait_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_window_t owner_ = XCB_WINDOW_NONE;    // the owner being watched for its end
    xcb_window_t talkedTo_ = XCB_WINDOW_NONE; // the owner the last conversion asked
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;      // where owners put the data
    xcb_atom_t stampProperty_ = XCB_ATOM_NONE; // touched to learn the server's time
    std::deque<xcb_generic_event_t*> held_;    // read while looking for a change, not yet handled
};

} // namespace vcl::platform::x11
