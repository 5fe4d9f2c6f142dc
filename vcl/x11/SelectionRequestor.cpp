#include "SelectionRequestor.h"

#include "../posix/MemorySink.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

namespace vcl::platform::x11 {
namespace {

using posix::IdleLimitMs;
using posix::NowMs;

// A property is read in replies of up to this many 32-bit units (1 MiB): an INCR chunk of the
// usual size takes one request, which deletes it too. A longer property goes in pieces of this
// size, a few requests in flight. Each reply is copied straight into the block, so a block is
// never held twice.
constexpr std::uint32_t PieceWords = 256 * 1024;
constexpr std::size_t PieceBytes = std::size_t{PieceWords} * 4;
constexpr std::size_t PiecesInFlight = 4;

struct FreeReply {
    void operator()(void* Reply) const { std::free(Reply); }
};
template <class T> using Reply = std::unique_ptr<T, FreeReply>;

struct FreeEvent {
    void operator()(xcb_generic_event_t* Event) const { std::free(Event); }
};
using Event = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

std::uint8_t EventType(const xcb_generic_event_t& E) {
    return E.response_type & 0x7f;
}

// Our window was destroyed by another client.
struct WindowGone {};

// The reply to a request for a property of Window, ours. An error: our window destroyed under us
// (Window is forgotten, and WindowGone raised), the display gone, or else a property the owner
// changed.
Reply<xcb_get_property_reply_t> PropertyReply(xcb_connection_t* Connection,
                                              xcb_get_property_cookie_t Cookie,
                                              xcb_window_t& Window) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> got(xcb_get_property_reply(Connection, Cookie, &error));
    const Reply<xcb_generic_error_t> failure(error);
    if (got) {
        return got;
    }
    if (failure && failure->error_code == XCB_WINDOW) {
        Window = XCB_WINDOW_NONE;
        throw WindowGone{};
    }
    throw TransferBroken(xcb_connection_has_error(Connection) ? Breakdown::DisplayLost
                                                              : Breakdown::DataInconsistent);
}
// How often a conversion starts again in a new window before the display counts as lost.
constexpr int WindowAttempts = 3;

// Whether sequence number A comes at or after B (they wrap).
bool AtOrAfter(unsigned A, unsigned B) {
    return static_cast<int>(A - B) >= 0;
}

} // namespace

// --- SelectionRequestor --------------------------------------------------------------------

SelectionRequestor::SelectionRequestor(posix::Waiter Wait) : wait_(std::move(Wait)) {}

SelectionRequestor::~SelectionRequestor() {
    Disconnect();
}

void SelectionRequestor::Disconnect() {
    for (xcb_generic_event_t* event : held_) {
        std::free(event);
    }
    held_.clear();
    if (connection_) {
        xcb_disconnect(connection_);
    }
    connection_ = nullptr;
    window_ = XCB_WINDOW_NONE;
    owner_ = XCB_WINDOW_NONE;
}

bool SelectionRequestor::Connect(int& Error) {
    if (connection_ && !xcb_connection_has_error(connection_)) {
        return true;
    }
    Disconnect();

    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (const int failure = xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        switch (failure) {
        case XCB_CONN_CLOSED_PARSE_ERR:
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            Error = ENXIO; // no such display
            break;
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            Error = ENOMEM;
            break;
        default:
            Error = ECONNREFUSED;
            break;
        }
        return false;
    }
    xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && roots.rem > 0; ++i) {
        xcb_screen_next(&roots);
    }
    if (roots.rem <= 0) {
        xcb_disconnect(c);
        Error = ENXIO;
        return false;
    }
    connection_ = c;
    root_ = roots.data->root;

    static const char* const names[] = {"CLIPBOARD", "TARGETS", "INCR", "CLIPEXPORT_SELECTION",
                                        "CLIPEXPORT_TIME"};
    xcb_atom_t* const slots[] = {&clipboard_, &targets_, &incr_, &property_, &stampProperty_};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
        cookies[i] =
            xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    bool interned = true;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
        interned = interned && reply;
        *slots[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    if (!interned) {
        Disconnect();
        Error = ECONNREFUSED;
        return false;
    }
    return true;
}

xcb_atom_t SelectionRequestor::Atom(const std::string& Name, bool OnlyIfExists) {
    if (!connection_ || Name.size() > UINT16_MAX) {
        return XCB_ATOM_NONE;
    }
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection_,
                              xcb_intern_atom(connection_, OnlyIfExists ? 1 : 0,
                                              static_cast<std::uint16_t>(Name.size()), Name.data()),
                              nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<std::string> SelectionRequestor::Targets() {
    posix::MemorySink list;
    std::uint8_t format = 0;
    std::vector<std::string> names;
    if (Convert(targets_, list, &format) != Fetched::Data || format != 32) {
        return names;
    }
    std::vector<xcb_atom_t> atoms(list.Size() / sizeof(std::uint32_t));
    if (!atoms.empty()) {
        std::memcpy(atoms.data(), list.Data(), atoms.size() * sizeof(std::uint32_t));
    }
    // Each atom named once (an owner may repeat them), every name asked before the first answer
    // is read: one round trip for all.
    std::sort(atoms.begin(), atoms.end());
    atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    cookies.reserve(atoms.size());
    for (const xcb_atom_t atom : atoms) {
        cookies.push_back(xcb_get_atom_name(connection_, atom));
    }
    for (const xcb_get_atom_name_cookie_t cookie : cookies) {
        // An atom no client ever interned names no target.
        xcb_generic_error_t* error = nullptr;
        const Reply<xcb_get_atom_name_reply_t> name(
            xcb_get_atom_name_reply(connection_, cookie, &error));
        std::free(error);
        if (name) {
            names.emplace_back(xcb_get_atom_name_name(name.get()),
                               static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
        }
    }
    if (xcb_connection_has_error(connection_)) {
        throw TransferBroken(Breakdown::DisplayLost);
    }
    return names;
}

Fetched SelectionRequestor::Fetch(const std::string& Target, Sink& Into) {
    // A target some client offers has been interned by it.
    const xcb_atom_t target = Atom(Target, true);
    if (target == XCB_ATOM_NONE) {
        return Fetched::Absent;
    }
    const Fetched got = Convert(target, Into, nullptr);
    // A compositor's bridge ends the data of a Wayland owner that died as if it were whole (mutter
    // 43: an empty property; KWin 5.27: the end of INCR), its own window keeping the selection:
    // only the owner's TARGETS asked afterwards tell the two apart.
    if (got == Fetched::Data && Withdrawn(target, talkedTo_)) {
        throw TransferBroken(Breakdown::OwnerQuit);
    }
    return got;
}

bool SelectionRequestor::Withdrawn(xcb_atom_t Target, xcb_window_t Owner) {
    // The block came whole by the protocol's word: only the owner's own word takes it back. A
    // list without the target says so, and so does a refusal (mutter's bridge refuses TARGETS
    // once its owner is gone): the same window named the target a moment ago, so it offers
    // nothing now. No answer within the idle limit, or a garbled one, says nothing: the data
    // is kept.
    posix::MemorySink list;
    std::uint8_t format = 0;
    Fetched answer = Fetched::Absent;
    try {
        // Asked of the same window only: an owner that gave up the selection after the end
        // (another program took it, or it quit) finished its transfer first, whatever the new
        // owner offers.
        answer = Convert(targets_, list, &format, Owner);
    } catch (const TransferBroken&) {
        return false; // silent, or gone, after the end
    }
    if (answer != Fetched::Data) {
        return answer == Fetched::Refused;
    }
    if (format != 32) {
        return false;
    }
    const std::size_t count = list.Size() / sizeof(std::uint32_t);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t atom = 0;
        std::memcpy(&atom, list.Data() + i * sizeof atom, sizeof atom);
        if (atom == Target) {
            return false;
        }
    }
    return true;
}

bool SelectionRequestor::EnsureWindow() {
    if (window_ != XCB_WINDOW_NONE) {
        return true;
    }
    const xcb_window_t window = xcb_generate_id(connection_);
    if (window == static_cast<xcb_window_t>(-1)) {
        return false;
    }
    // Its destruction is reported too: any client may destroy any window.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    window_ = window;
    return true;
}

void SelectionRequestor::DropWindow() {
    if (connection_ && window_ != XCB_WINDOW_NONE) {
        xcb_destroy_window(connection_, window_);
        xcb_flush(connection_);
    }
    window_ = XCB_WINDOW_NONE;
}

xcb_generic_event_t* SelectionRequestor::NextEvent(std::int64_t DeadlineMs) {
    for (;;) {
        xcb_generic_event_t* event = nullptr;
        if (!held_.empty()) {
            event = held_.front();
            held_.pop_front();
        } else {
            event = xcb_poll_for_event(connection_);
        }
        if (event) {
            if (EventType(*event) == XCB_DESTROY_NOTIFY && window_ != XCB_WINDOW_NONE &&
                reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == window_) {
                std::free(event);
                window_ = XCB_WINDOW_NONE; // gone already: nothing of ours to destroy
                throw WindowGone{};
            }
            return event;
        }
        if (xcb_connection_has_error(connection_)) {
            throw TransferBroken(Breakdown::DisplayLost);
        }
        const std::int64_t left = DeadlineMs - NowMs();
        if (left <= 0) {
            return nullptr;
        }
        wait_(xcb_get_file_descriptor(connection_),
              static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    }
}

bool SelectionRequestor::ChangedBetween(xcb_atom_t Where, unsigned Since, unsigned Until) {
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
        held_.push_back(event);
    }
    for (const xcb_generic_event_t* event : held_) {
        if (EventType(*event) != XCB_PROPERTY_NOTIFY) {
            continue;
        }
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        // An event carries the number of the last request handled before it happened.
        if (change->window == window_ && change->atom == Where &&
            change->state == XCB_PROPERTY_NEW_VALUE && AtOrAfter(event->full_sequence, Since) &&
            !AtOrAfter(event->full_sequence, Until)) {
            return true;
        }
    }
    return false;
}

xcb_generic_event_t* SelectionRequestor::OwnerEvent(std::int64_t DeadlineMs) {
    Event event(NextEvent(DeadlineMs));
    if (!event) {
        throw TransferBroken(Breakdown::OwnerSilent);
    }
    if (EventType(*event) == XCB_DESTROY_NOTIFY &&
        reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get())->window == owner_) {
        throw TransferBroken(Breakdown::OwnerQuit);
    }
    return event.release();
}

xcb_timestamp_t SelectionRequestor::ServerTime() {
    // Appending nothing to a property still reports its change, with the server's time.
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, stampProperty_, XCB_ATOM_STRING,
                        8, 0, nullptr);
    xcb_flush(connection_);
    const std::int64_t deadline = NowMs() + IdleLimitMs;
    for (;;) {
        const Event event(NextEvent(deadline));
        if (!event) {
            throw TransferBroken(Breakdown::DisplayLost);
        }
        if (EventType(*event) == XCB_PROPERTY_NOTIFY) {
            const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            // Only our append: a window's destruction deletes its properties, with its own time.
            if (change->window == window_ && change->atom == stampProperty_ &&
                change->state == XCB_PROPERTY_NEW_VALUE) {
                return change->time;
            }
        }
    }
}

Fetched SelectionRequestor::Convert(xcb_atom_t Target, Sink& Into, std::uint8_t* Format,
                                    xcb_window_t OnlyFrom) {
    const std::size_t start = Into.Size();
    for (int attempt = 1;; ++attempt) {
        try {
            return ConvertInWindow(Target, Into, Format, OnlyFrom);
        } catch (const WindowGone&) {
            // What arrived into the destroyed window goes; the owner is asked again.
            Into.Truncate(start);
            if (attempt == WindowAttempts) {
                throw TransferBroken(Breakdown::DisplayLost);
            }
        }
    }
}

// One conversion's hold on the server: the owner's window watched for its end while the
// conversion lasts, and our window left behind unless the conversion ended by the protocol's
// rules. A late answer or chunk for a transfer that broke off then can never be taken for part
// of the next transfer.
class SelectionRequestor::Conversion {
public:
    explicit Conversion(SelectionRequestor& Self) : self_(Self) {}
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;
    ~Conversion() {
        self_.UnwatchOwner();
        if (!ended_) {
            self_.DropWindow();
        }
    }
    // How the conversion ended, by the rules.
    Fetched Ended(Fetched How) {
        ended_ = true;
        return How;
    }

private:
    SelectionRequestor& self_;
    bool ended_ = false;
};

Fetched SelectionRequestor::ConvertInWindow(xcb_atom_t Target, Sink& Into, std::uint8_t* Format,
                                            xcb_window_t OnlyFrom) {
    if (!connection_ || !EnsureWindow()) {
        throw TransferBroken(Breakdown::DisplayLost);
    }
    Conversion conversion(*this);
    const xcb_timestamp_t time = ServerTime();
    if (!WatchOwner(OnlyFrom)) {
        return conversion.Ended(Fetched::Absent);
    }
    xcb_delete_property(connection_, window_, property_);
    xcb_convert_selection(connection_, window_, clipboard_, Target, property_, time);
    xcb_flush(connection_);
    const xcb_atom_t where = AwaitAnswer(Target, time);
    if (where == XCB_ATOM_NONE) {
        return conversion.Ended(Fetched::Refused);
    }
    const Property first = ReadProperty(where, Into);
    if (first.type == XCB_ATOM_NONE) {
        // Named a property it never set: as good as a refusal.
        return conversion.Ended(Fetched::Refused);
    }
    if (Format) {
        *Format = first.format;
    }
    if (first.type == incr_) {
        ReadIncremental(where, first.incrHint, Into);
    }
    return conversion.Ended(Fetched::Data);
}

bool SelectionRequestor::WatchOwner(xcb_window_t OnlyFrom) {
    const Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr));
    if (!owner) {
        throw TransferBroken(Breakdown::DisplayLost);
    }
    talkedTo_ = owner->owner;
    if (owner->owner == XCB_WINDOW_NONE ||
        (OnlyFrom != XCB_WINDOW_NONE && owner->owner != OnlyFrom)) {
        return false;
    }
    // Watched, so that an owner that dies ends the wait at once.
    const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (const Reply<xcb_generic_error_t> gone(xcb_request_check(
            connection_, xcb_change_window_attributes_checked(connection_, owner->owner,
                                                              XCB_CW_EVENT_MASK, &structure)));
        gone) {
        return false; // it went away between the two requests: the clipboard is empty now
    }
    owner_ = owner->owner;
    return true;
}

void SelectionRequestor::UnwatchOwner() {
    if (owner_ != XCB_WINDOW_NONE && connection_) {
        const std::uint32_t none = 0;
        xcb_change_window_attributes(connection_, owner_, XCB_CW_EVENT_MASK, &none);
        xcb_flush(connection_);
    }
    owner_ = XCB_WINDOW_NONE;
}

xcb_atom_t SelectionRequestor::AwaitAnswer(xcb_atom_t Target, xcb_timestamp_t Time) {
    const std::int64_t deadline = NowMs() + IdleLimitMs;
    for (;;) {
        const Event event(OwnerEvent(deadline));
        if (EventType(*event) != XCB_SELECTION_NOTIFY) {
            continue;
        }
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        // Only the answer to this request: a repeated or late one for an earlier request (the
        // TARGETS just before, in the same millisecond) is no answer to this one.
        if (notify->requestor == window_ && notify->selection == clipboard_ &&
            notify->target == Target &&
            (notify->property == property_ || notify->property == XCB_ATOM_NONE) &&
            (notify->time == Time || notify->time == XCB_CURRENT_TIME)) {
            return notify->property;
        }
    }
}

void SelectionRequestor::ReadIncremental(xcb_atom_t Where, std::uint32_t Hint, Sink& Into) {
    // The hint is a lower bound: room for it once, more if the owner sends more.
    Into.Expect(Hint);
    std::int64_t deadline = NowMs() + IdleLimitMs;
    for (;;) {
        const Event event(OwnerEvent(deadline));
        const std::uint8_t type = EventType(*event);
        if (type != XCB_PROPERTY_NOTIFY) {
            continue;
        }
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (change->window != window_ || change->atom != Where ||
            change->state != XCB_PROPERTY_NEW_VALUE) {
            continue;
        }
        const Property chunk = ReadProperty(Where, Into);
        if (chunk.type == XCB_ATOM_NONE) {
            continue;
        }
        if (chunk.bytes == 0) {
            return; // the empty chunk ends the transfer
        }
        deadline = NowMs() + IdleLimitMs;
    }
}

SelectionRequestor::Property SelectionRequestor::ReadProperty(xcb_atom_t Where, Sink& Into) {
    // Asked with delete: the server deletes the property as it answers, if nothing is left after
    // this reply, and the owner can prepare its next chunk while this one is copied.
    const xcb_get_property_cookie_t headCookie =
        xcb_get_property(connection_, 1, window_, Where, XCB_GET_PROPERTY_TYPE_ANY, 0, PieceWords);
    Reply<xcb_get_property_reply_t> head = PropertyReply(connection_, headCookie, window_);
    Property property;
    property.type = head->type;
    property.format = head->format;
    if (property.type == XCB_ATOM_NONE) {
        return property;
    }
    const std::size_t headBytes =
        static_cast<std::size_t>(xcb_get_property_value_length(head.get()));
    // Once the server has deleted it, a delete of our own could remove the owner's next chunk.
    const bool deleted = head->bytes_after == 0;
    if (property.type == incr_) {
        if (property.format == 32 && headBytes >= sizeof property.incrHint) {
            std::memcpy(&property.incrHint, xcb_get_property_value(head.get()),
                        sizeof property.incrHint);
        }
    } else {
        property.bytes = headBytes + head->bytes_after;
        // A property in pieces is known whole: room for all of it at once.
        if (property.bytes > headBytes) {
            Into.Expect(property.bytes);
        }
        Into.Append(xcb_get_property_value(head.get()), headBytes);
        head.reset();
        if (property.bytes > headBytes) {
            ReadPieces(Where, property, headBytes, headCookie.sequence, Into);
        }
    }
    // Deleting tells the owner the data arrived: the INCR property's deletion asks for the first
    // chunk, a chunk's for the next.
    if (!deleted) {
        xcb_delete_property(connection_, window_, Where);
        xcb_flush(connection_);
    }
    return property;
}

void SelectionRequestor::ReadPieces(xcb_atom_t Where, const Property& Whole, std::size_t From,
                                    unsigned HeadSequence, Sink& Into) {
    struct Pending {
        xcb_get_property_cookie_t cookie;
        std::size_t bytes;
    };
    struct Discard {
        xcb_connection_t* connection;
        std::deque<Pending> pending;
        ~Discard() {
            for (const Pending& p : pending) {
                xcb_discard_reply(connection, p.cookie.sequence);
            }
        }
    } inFlight{connection_, {}};

    std::size_t got = From;
    std::size_t asked = From; // a whole number of pieces whenever more follows
    unsigned lastPiece = HeadSequence;
    while (got < Whole.bytes) {
        while (inFlight.pending.size() < PiecesInFlight && asked < Whole.bytes) {
            const std::size_t bytes = std::min(PieceBytes, Whole.bytes - asked);
            inFlight.pending.push_back(
                {xcb_get_property(connection_, 0, window_, Where, XCB_GET_PROPERTY_TYPE_ANY,
                                  static_cast<std::uint32_t>(asked / 4), PieceWords),
                 bytes});
            asked += bytes;
        }
        const Pending next = inFlight.pending.front();
        inFlight.pending.pop_front();
        lastPiece = next.cookie.sequence;
        const Reply<xcb_get_property_reply_t> piece =
            PropertyReply(connection_, next.cookie, window_);
        const std::size_t bytes =
            static_cast<std::size_t>(xcb_get_property_value_length(piece.get()));
        if (piece->type != Whole.type || piece->format != Whole.format || bytes != next.bytes) {
            throw TransferBroken(Breakdown::DataInconsistent);
        }
        Into.Append(xcb_get_property_value(piece.get()), bytes);
        got += bytes;
    }
    // Pieces read while the owner rewrote the property (same type, format and length) would
    // make a mix of two blocks. Every change before the last piece was read has come in by now.
    if (ChangedBetween(Where, HeadSequence, lastPiece)) {
        throw TransferBroken(Breakdown::DataInconsistent);
    }
}

} // namespace vcl::platform::x11
