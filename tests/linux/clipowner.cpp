// A CLIPBOARD owner for the tests, with faults on demand. It offers each target's bytes exactly
// as they are in a file, and can refuse a conversion, never answer it, answer it only when told
// (SIGUSR1), or stop or die part way through an incremental (INCR) transfer.
//
//   clipowner [global options] --target NAME (--file PATH | --refuse | --stall) [modifiers] ...
//
// Global options:
//   --incr-above BYTES   use INCR for blocks larger than this (default 1 MiB)
//   --chunk BYTES        size of the INCR chunks (default 256 KiB)
//   --hint BYTES         size announced when an INCR transfer starts (default: the true size)
//   --no-incr            never INCR: big blocks go into one property, appended piece by piece
//   --stall-targets      never answer TARGETS
//   --vanish-after-targets HOW
//                        go as soon as TARGETS are answered, before any request for data:
//                        "destroy" the window that owns the selection (and stay, saying
//                        "vanished", answering nothing more), or "quit" (the server then cleans
//                        up after us while the requestor goes on)
//   --repeat-notify      on a request for data, first notify the requestor once more of its
//                        earlier TARGETS request (in the data request's millisecond), then
//                        answer the data 300 ms later
//   --show               map a small window of its own and take the selection once it has the
//                        input focus, or after 10 s (a compositor may bridge an X11 selection
//                        only while an X11 window is active)
// Modifiers of the target before them:
//   --die-after-chunks N    exit abruptly once N chunks of an INCR transfer are sent (0: on
//                           being asked, before any answer)
//   --stall-after-chunks N  send N chunks of an INCR transfer, then nothing more
//   --answer-on-signal      (with --stall) answer the stalled requests with --file's bytes on
//                           SIGUSR1; prints "answered" once the server has them
//   --trickle               an INCR transfer that goes on and on: one byte every 100 ms, until
//                           SIGUSR1 lets the rest follow at full speed
//   --endless               an INCR transfer that never ends: --file's bytes over and over
//   --rewrite PATH          (one property, no INCR) rewrite the property with PATH's bytes and
//                           --file's by turns, each in one request, until the requestor deletes it
//   --destroy-requestor     destroy the requestor's window instead of answering the first
//                           request; answer the next ones
//   --destroy-after         destroy the requestor's window once it has taken the data
//   --after-end WHAT        once its data has ended (the empty INCR chunk, or the one property
//                           sent): "withdraw" it from TARGETS, "refuse-targets", "stall-targets"
//                           (never answer them), or "hand-over" the selection to a second window
//                           of its own just before the end, which offers it no more either
//
// Prints "ready" once it owns CLIPBOARD, "request NAME" for each conversion asked of it; exits
// when another client takes the selection, or on SIGTERM, saying "sent BYTES" of the INCR chunks
// it sent in all.
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& Why) {
    std::fprintf(stderr, "clipowner: %s\n", Why.c_str());
    std::exit(2);
}

void Say(const std::string& Line) {
    std::printf("%s\n", Line.c_str());
    std::fflush(stdout);
}

// A file's bytes, mapped: big blocks are served without a copy.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(const std::string& Path) {
        const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            Fail("cannot read " + Path + ": " + std::strerror(errno));
        }
        size_ = static_cast<std::size_t>(info.st_size);
        if (size_ > 0) {
            void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                Fail("cannot map " + Path + ": " + std::strerror(errno));
            }
            data_ = static_cast<const unsigned char*>(p);
        }
        ::close(fd);
    }
    const unsigned char* Data() const { return data_; }
    std::size_t Size() const { return size_; }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

enum class Mode { Serve, Refuse, Stall };

enum class AfterEnd { Nothing, Withdraw, RefuseTargets, StallTargets, HandOver };

enum class Vanish { Never, Destroy, Quit };

struct Target {
    std::string name;
    xcb_atom_t atom = XCB_ATOM_NONE;
    Mode mode = Mode::Serve;
    std::shared_ptr<Bytes> bytes;
    long dieAfterChunks = -1;
    long stallAfterChunks = -1;
    bool answerOnSignal = false;
    bool trickle = false;
    bool endless = false;
    std::shared_ptr<Bytes> rewrite;
    bool destroyRequestor = false;
    bool destroyAfter = false;
    AfterEnd afterEnd = AfterEnd::Nothing;
};

struct Options {
    std::size_t incrAbove = 1 << 20;
    std::size_t chunk = 256 << 10;
    long long hint = -1;
    bool noIncr = false;
    bool stallTargets = false;
    Vanish vanish = Vanish::Never;
    bool repeatNotify = false;
    bool show = false;
    std::vector<Target> targets;
};

struct Transfer {
    const Target* target = nullptr;
    std::size_t offset = 0;
    long chunks = 0;
    bool finished = false; // the empty chunk is out
    bool due = false;      // the requestor is ready for a chunk that trickling holds back
};

struct Stalled {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t target;
    xcb_timestamp_t time;
    const Target* what;
};

// A property served in one piece that is watched until the requestor deletes it.
struct Watched {
    const Target* target;
    bool rewritten = false; // by turns: --file's bytes, then --rewrite's
};

class Owner {
public:
    explicit Owner(Options O) : options_(std::move(O)) {}
    ~Owner() {
        if (c_) {
            xcb_disconnect(c_);
        }
    }

    // Until the window manager has given our window the input focus, up to 10 s.
    void AwaitFocus() {
        for (int i = 0; i < 200; ++i) {
            std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
                xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr), &std::free);
            if (focus && focus->focus == window_) {
                return;
            }
            ::usleep(50 * 1000);
        }
    }

    void Run() {
        int screen = 0;
        c_ = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(c_)) {
            Fail("cannot open display");
        }
        xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screen; ++i) {
            xcb_screen_next(&roots);
        }
        root_ = roots.data->root;
        window_ = xcb_generate_id(c_);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        const std::uint16_t side = options_.show ? 64 : 1;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, roots.data->root, 0, 0, side, side, 0,
                          options_.show ? XCB_WINDOW_CLASS_INPUT_OUTPUT
                                        : XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        if (options_.show) {
            const std::string title = "clipowner";
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME,
                                XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(title.size()),
                                title.data());
            xcb_map_window(c_, window_);
            AwaitFocus();
        }
        clipboard_ = Intern("CLIPBOARD");
        targetsAtom_ = Intern("TARGETS");
        incr_ = Intern("INCR");
        for (Target& t : options_.targets) {
            t.atom = Intern(t.name);
        }
        maxRequestBytes_ = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;

        xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
        std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr),
            &std::free);
        if (!owner || owner->owner != window_) {
            Fail("cannot own CLIPBOARD");
        }

        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGUSR1);
        sigaddset(&signals, SIGTERM);
        sigprocmask(SIG_BLOCK, &signals, nullptr);
        const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
        Say("ready");

        while (!lost_) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                Handle(event);
                std::free(event);
            }
            if (lost_) {
                break;
            }
            if (xcb_connection_has_error(c_)) {
                Fail("display connection lost");
            }
            xcb_flush(c_);
            pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {signalFd, POLLIN, 0}};
            const bool trickling = !released_ && AnyDue();
            int timeout = trickling ? 100 : -1;
            if (!delayed_.empty()) {
                timeout = 300;
            }
            if (Rewriting()) {
                timeout = 2;
            }
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) {
                Fail("poll failed");
            }
            if (ready == 0) {
                SendDue();
                AnswerDelayed();
                Rewrite();
            }
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signalFd, &info, sizeof info) == sizeof info) {
                    if (info.ssi_signo == SIGTERM) {
                        Say("sent " + std::to_string(sent_));
                        return;
                    }
                    released_ = true;
                    SendDue();
                    AnswerStalled();
                }
            }
        }
    }

private:
    xcb_atom_t Intern(const std::string& Name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(
                c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(Name.size()), Name.data()),
                nullptr),
            &std::free);
        if (!reply) {
            Fail("cannot intern " + Name);
        }
        return reply->atom;
    }

    void Handle(xcb_generic_event_t* Event) {
        switch (Event->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
            Request(*reinterpret_cast<xcb_selection_request_event_t*>(Event));
            break;
        case XCB_SELECTION_CLEAR:
            // Another client took the clipboard (not our heir from our first window): done.
            if (heir_ == 0 ||
                reinterpret_cast<xcb_selection_clear_event_t*>(Event)->owner != window_) {
                lost_ = true;
            }
            break;
        case XCB_PROPERTY_NOTIFY:
            PropertyChanged(*reinterpret_cast<xcb_property_notify_event_t*>(Event));
            break;
        case 0: {
            // A requestor's window gone: nothing more to write into it.
            const auto* error = reinterpret_cast<xcb_generic_error_t*>(Event);
            if (error->error_code == XCB_WINDOW) {
                for (auto w = watched_.begin(); w != watched_.end();) {
                    w = w->first.first == error->resource_id ? watched_.erase(w) : std::next(w);
                }
            }
            break;
        }
        default:
            break; // the rest
        }
    }

    void Notify(xcb_window_t Requestor, xcb_atom_t Target, xcb_atom_t Property,
                xcb_timestamp_t Time) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = Time;
        notify.requestor = Requestor;
        notify.selection = clipboard_;
        notify.target = Target;
        notify.property = Property;
        xcb_send_event(c_, 0, Requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
    }

    void Request(const xcb_selection_request_event_t& R) {
        if (vanished_) {
            return; // a request that came to the window before it went
        }
        const xcb_atom_t property = R.property == XCB_ATOM_NONE ? R.target : R.property;
        if (R.target == targetsAtom_) {
            Say("request TARGETS");
            if (options_.stallTargets || Ended(AfterEnd::StallTargets)) {
                return;
            }
            if (Ended(AfterEnd::RefuseTargets)) {
                Notify(R.requestor, R.target, XCB_ATOM_NONE, R.time);
                return;
            }
            std::vector<xcb_atom_t> list = {targetsAtom_};
            for (const Target& t : options_.targets) {
                if (!ended_.count(&t) ||
                    (t.afterEnd != AfterEnd::Withdraw && t.afterEnd != AfterEnd::HandOver)) {
                    list.push_back(t.atom);
                }
            }
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, R.requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
            Notify(R.requestor, R.target, property, R.time);
            if (options_.vanish == Vanish::Destroy) {
                // The selection goes with the window.
                xcb_destroy_window(c_, window_);
                xcb_flush(c_);
                vanished_ = true;
                Say("vanished");
            } else if (options_.vanish == Vanish::Quit) {
                xcb_flush(c_);
                Say("quitting");
                ::_exit(3);
            }
            return;
        }
        const Target* target = nullptr;
        for (const Target& t : options_.targets) {
            if (t.atom == R.target) {
                target = &t;
            }
        }
        if (!target) {
            Notify(R.requestor, R.target, XCB_ATOM_NONE, R.time);
            return;
        }
        Say("request " + target->name);
        if (target->destroyRequestor && !destroyed_.count(target)) {
            destroyed_.insert(target);
            xcb_destroy_window(c_, R.requestor);
            Say("destroyed");
            return;
        }
        if (options_.repeatNotify && target->mode == Mode::Serve) {
            // The earlier TARGETS request answered again, as if late, in this request's time.
            Notify(R.requestor, targetsAtom_, property, R.time);
            delayed_.push_back({R.requestor, property, R.target, R.time, target});
            return;
        }
        switch (target->mode) {
        case Mode::Refuse:
            Notify(R.requestor, R.target, XCB_ATOM_NONE, R.time);
            return;
        case Mode::Stall:
            stalled_.push_back({R.requestor, property, R.target, R.time, target});
            return;
        case Mode::Serve:
            if (target->dieAfterChunks == 0) {
                Say("dying");
                ::_exit(3);
            }
            Serve(R.requestor, property, R.target, R.time, *target);
            return;
        }
    }

    void Serve(xcb_window_t Requestor, xcb_atom_t Property, xcb_atom_t Type, xcb_timestamp_t Time,
               const Target& What) {
        const Bytes& bytes = *What.bytes;
        if (bytes.Size() > options_.incrAbove && !options_.noIncr) {
            // INCR: announce, then one chunk per deletion of the property by the requestor.
            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(c_, Requestor, XCB_CW_EVENT_MASK, &events);
            const std::uint32_t hint = static_cast<std::uint32_t>(
                options_.hint >= 0 ? options_.hint : static_cast<long long>(bytes.Size()));
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, Requestor, Property, incr_, 32, 1,
                                &hint);
            transfers_[{Requestor, Property}] = Transfer{&What, 0, 0, false};
            Notify(Requestor, Type, Property, Time);
            return;
        }
        if (What.rewrite || What.destroyAfter) {
            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(c_, Requestor, XCB_CW_EVENT_MASK, &events);
            watched_[{Requestor, Property}] = Watched{&What};
        }
        if (What.afterEnd == AfterEnd::HandOver) {
            HandOver();
        }
        // One property, appended in pieces the server accepts.
        const std::size_t piece = std::max<std::size_t>(maxRequestBytes_ - 1024, 4096);
        std::size_t offset = 0;
        std::uint8_t mode = XCB_PROP_MODE_REPLACE;
        do {
            const std::size_t n = std::min(piece, bytes.Size() - offset);
            xcb_change_property(c_, mode, Requestor, Property, Type, 8,
                                static_cast<std::uint32_t>(n), n ? bytes.Data() + offset : nullptr);
            offset += n;
            mode = XCB_PROP_MODE_APPEND;
        } while (offset < bytes.Size());
        Notify(Requestor, Type, Property, Time);
        End(What);
    }

    // Whether a target whose data has ended asks for What.
    bool Ended(AfterEnd What) const {
        for (const Target* t : ended_) {
            if (t->afterEnd == What) {
                return true;
            }
        }
        return false;
    }

    void End(const Target& What) {
        if (What.afterEnd != AfterEnd::Nothing) {
            ended_.insert(&What);
            Say("ended " + What.name);
        }
    }

    // A second window of ours takes the selection: the first no longer owns it.
    void HandOver() {
        if (heir_ != 0) {
            return;
        }
        heir_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, heir_, root_, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(c_, heir_, clipboard_, XCB_CURRENT_TIME);
        Say("handed over");
    }

    void PropertyChanged(const xcb_property_notify_event_t& P) {
        if (P.state != XCB_PROPERTY_DELETE) {
            return;
        }
        const auto watched = watched_.find({P.window, P.atom});
        if (watched != watched_.end()) {
            const Target& what = *watched->second.target;
            watched_.erase(watched);
            if (what.destroyAfter) {
                xcb_destroy_window(c_, P.window);
                Say("destroyed");
            }
            return;
        }
        const auto found = transfers_.find({P.window, P.atom});
        if (found == transfers_.end()) {
            return;
        }
        if (found->second.finished && found->second.target->destroyAfter) {
            transfers_.erase(found);
            xcb_destroy_window(c_, P.window);
            Say("destroyed");
            return;
        }
        Transfer& t = found->second;
        if (t.finished) {
            transfers_.erase(found);
            return;
        }
        if (t.target->trickle && !released_) {
            t.due = true; // sent by SendDue, a little later
            return;
        }
        SendChunk(P.window, P.atom, t);
    }

    bool AnyDue() const {
        for (const auto& [key, t] : transfers_) {
            if (t.due) {
                return true;
            }
        }
        return false;
    }

    void SendDue() {
        for (auto& [key, t] : transfers_) {
            if (t.due) {
                t.due = false;
                SendChunk(key.first, key.second, t);
            }
        }
    }

    void SendChunk(xcb_window_t Requestor, xcb_atom_t Property, Transfer& t) {
        const Target& what = *t.target;
        if (what.stallAfterChunks >= 0 && t.chunks >= what.stallAfterChunks) {
            return;
        }
        const Bytes& bytes = *what.bytes;
        if (what.endless && t.offset == bytes.Size()) {
            t.offset = 0; // and round again
        }
        const std::size_t chunk = what.trickle && !released_ ? 1 : options_.chunk;
        const std::size_t n = std::min(chunk, bytes.Size() - t.offset);
        if (n == 0 && what.afterEnd == AfterEnd::HandOver) {
            HandOver();
        }
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, Requestor, Property, what.atom, 8,
                            static_cast<std::uint32_t>(n), n ? bytes.Data() + t.offset : nullptr);
        t.offset += n;
        sent_ += n;
        if (n == 0) {
            t.finished = true;
            End(what);
            return;
        }
        ++t.chunks;
        if (what.dieAfterChunks >= 0 && t.chunks >= what.dieAfterChunks) {
            xcb_flush(c_);
            // Make sure the chunk is out before going, as a crash after a write would.
            std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
            Say("dying");
            ::_exit(3);
        }
    }

    void AnswerDelayed() {
        for (const Stalled& s : delayed_) {
            Serve(s.requestor, s.property, s.target, s.time, *s.what);
        }
        delayed_.clear();
    }

    bool Rewriting() const {
        for (const auto& [key, w] : watched_) {
            if (w.target->rewrite) {
                return true;
            }
        }
        return false;
    }

    // Each rewrite is one request: any read of the whole sees one of the two blocks.
    void Rewrite() {
        for (auto& [key, w] : watched_) {
            if (!w.target->rewrite) {
                continue;
            }
            w.rewritten = !w.rewritten;
            const Bytes& bytes = w.rewritten ? *w.target->rewrite : *w.target->bytes;
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, key.first, key.second, w.target->atom, 8,
                                static_cast<std::uint32_t>(bytes.Size()), bytes.Data());
        }
    }

    void AnswerStalled() {
        for (const Stalled& s : stalled_) {
            if (s.what->answerOnSignal && s.what->bytes) {
                Serve(s.requestor, s.property, s.target, s.time, *s.what);
            }
        }
        stalled_.clear();
        // A round trip: the server has handled all of it (a requestor gone meanwhile means an
        // error, which is fine).
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        Say("answered");
    }

    Options options_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_window_t root_ = 0;
    xcb_window_t heir_ = 0;         // the second window, once it took the selection
    std::set<const Target*> ended_; // whose data has ended, with something to do after
    xcb_atom_t clipboard_ = 0;
    xcb_atom_t targetsAtom_ = 0;
    xcb_atom_t incr_ = 0;
    std::size_t maxRequestBytes_ = 0;
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
    std::vector<Stalled> stalled_;
    std::vector<Stalled> delayed_; // answered 300 ms after they came
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Watched> watched_;
    std::set<const Target*> destroyed_; // whose first requestor's window went
    unsigned long long sent_ = 0;       // bytes of INCR chunks
    bool released_ = false;             // SIGUSR1 came: no more trickling
    bool vanished_ = false;             // its window destroyed after TARGETS
    bool lost_ = false;
};

long long Number(const char* Text) {
    char* end = nullptr;
    const long long n = std::strtoll(Text, &end, 10);
    if (!end || *end || n < 0) {
        Fail(std::string("not a number: ") + Text);
    }
    return n;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                Fail(arg + " needs a value");
            }
            return argv[++i];
        };
        auto last = [&]() -> Target& {
            if (o.targets.empty()) {
                Fail(arg + " must follow --target");
            }
            return o.targets.back();
        };
        if (arg == "--incr-above") {
            o.incrAbove = static_cast<std::size_t>(Number(value()));
        } else if (arg == "--chunk") {
            o.chunk = std::max<std::size_t>(1, static_cast<std::size_t>(Number(value())));
        } else if (arg == "--hint") {
            o.hint = Number(value());
        } else if (arg == "--no-incr") {
            o.noIncr = true;
        } else if (arg == "--stall-targets") {
            o.stallTargets = true;
        } else if (arg == "--vanish-after-targets") {
            const std::string how = value();
            if (how != "destroy" && how != "quit") {
                Fail("unknown --vanish-after-targets " + how);
            }
            o.vanish = how == "destroy" ? Vanish::Destroy : Vanish::Quit;
        } else if (arg == "--target") {
            o.targets.push_back(Target{});
            o.targets.back().name = value();
        } else if (arg == "--file") {
            last().bytes = std::make_shared<Bytes>(value());
        } else if (arg == "--refuse") {
            last().mode = Mode::Refuse;
        } else if (arg == "--stall") {
            last().mode = Mode::Stall;
        } else if (arg == "--die-after-chunks") {
            last().dieAfterChunks = static_cast<long>(Number(value()));
        } else if (arg == "--stall-after-chunks") {
            last().stallAfterChunks = static_cast<long>(Number(value()));
        } else if (arg == "--answer-on-signal") {
            last().answerOnSignal = true;
        } else if (arg == "--trickle") {
            last().trickle = true;
        } else if (arg == "--endless") {
            last().endless = true;
        } else if (arg == "--rewrite") {
            last().rewrite = std::make_shared<Bytes>(value());
        } else if (arg == "--destroy-requestor") {
            last().destroyRequestor = true;
        } else if (arg == "--destroy-after") {
            last().destroyAfter = true;
        } else if (arg == "--after-end") {
            const std::string what = value();
            const std::map<std::string, AfterEnd> whats = {
                {"withdraw", AfterEnd::Withdraw},
                {"refuse-targets", AfterEnd::RefuseTargets},
                {"stall-targets", AfterEnd::StallTargets},
                {"hand-over", AfterEnd::HandOver}};
            const auto found = whats.find(what);
            if (found == whats.end()) {
                Fail("unknown --after-end " + what);
            }
            last().afterEnd = found->second;
        } else if (arg == "--repeat-notify") {
            o.repeatNotify = true;
        } else if (arg == "--show") {
            o.show = true;
        } else {
            Fail("unknown option " + arg);
        }
    }
    for (const Target& t : o.targets) {
        if (t.mode == Mode::Serve && !t.bytes) {
            Fail("target " + t.name + " has no --file");
        }
    }
    return o;
}

} // namespace

int main(int argc, char** argv) {
    Owner(Parse(argc, argv)).Run();
    return 0;
}
