// A Wayland clipboard owner for the tests, with faults on demand, through wlr-data-control (so
// it needs no focus). It offers each MIME type's bytes exactly as they are in a file, and can
// refuse, stall, trickle, die or withdraw part way through a transfer.
//
//   wlowner [--connection-last] --type MIME (--file PATH | --refuse) [modifiers] ...
//
// --connection-last gives the connection to the compositor a descriptor above the pipes': the
// kernel closes a dying process's descriptors in the order of their numbers, so then the pipe's
// end goes first, as in an owner that received the pipe into a lower free number.
//
// Modifiers of the type before them:
//   --stall-after BYTES     send BYTES, then nothing more, the pipe kept open
//   --die-after BYTES       send BYTES, then exit abruptly (the kernel closes the pipe and the
//                           connection together)
//   --end-first MS          (with --die-after) close the pipe's end MS ms before exiting
//   --withdraw-after BYTES  send BYTES, then leave the compositor (which withdraws the offer)
//                           while a child keeps the pipe open for 3 s before it closes it
//   --writer-dies-after BYTES  a child of its own writes, sends BYTES, then exits abruptly; the
//                           owner itself stays, its offer with it
//   --both-die-after BYTES  as --writer-dies-after, but the writer kills the owner (SIGKILL) as it
//                           exits: the two go at once, as a process group killed together
//   --trickle MS            send in pieces of --piece bytes (default 4 KiB), one every MS ms
//   --piece BYTES
//
// Prints "ready" once it owns the clipboard, "request MIME" for each transfer asked of it and
// "sent MIME" once one is over; exits when another client takes the clipboard, or on SIGTERM.
#include "wl-selection.h" // bench/tools: the seat and data control, as its readers find them
#include "write-all.h"    // bench/tools: the peers' write loop

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& Why) {
    std::fprintf(stderr, "wlowner: %s\n", Why.c_str());
    std::exit(2);
}

void Say(const std::string& Line) {
    std::printf("%s\n", Line.c_str());
    std::fflush(stdout);
}

struct Type {
    std::string mime;
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    bool refuse = false;
    long stallAfter = -1;
    long dieAfter = -1;
    int endFirstMs = -1;
    long withdrawAfter = -1;
    long writerDiesAfter = -1;
    bool ownerDiesToo = false;
    int trickleMs = 0;
    std::size_t piece = 4096;
};

struct State {
    std::vector<Type> types;
    wl_display* display = nullptr;
    bool cancelled = false;
};

const unsigned char* MapFile(const std::string& Path, std::size_t& Size) {
    const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        Fail("cannot read " + Path);
    }
    Size = static_cast<std::size_t>(info.st_size);
    static const unsigned char empty = 0;
    const void* p = Size ? mmap(nullptr, Size, PROT_READ, MAP_PRIVATE, fd, 0) : &empty;
    if (p == MAP_FAILED) {
        Fail("cannot map " + Path);
    }
    close(fd);
    return static_cast<const unsigned char*>(p);
}

// Writes Count bytes from Data to Fd (blocking); false when the reader has gone.
bool WriteAll(int Fd, const unsigned char* Data, std::size_t Count) {
    return peers::WriteAll(Fd, Data, Count, 0);
}

void Serve(State& S, const Type& T, int Fd) {
    Say("request " + T.mime);
    if (T.refuse) {
        close(Fd);
        return;
    }
    const auto upTo = [&](long Limit) {
        return Limit < 0 ? T.size : std::min(T.size, static_cast<std::size_t>(Limit));
    };
    if (T.trickleMs > 0) {
        for (std::size_t at = 0; at < T.size; at += T.piece) {
            if (!WriteAll(Fd, T.bytes + at, std::min(T.piece, T.size - at))) {
                break;
            }
            usleep(static_cast<useconds_t>(T.trickleMs) * 1000);
        }
    } else if (T.stallAfter >= 0) {
        WriteAll(Fd, T.bytes, upTo(T.stallAfter));
        Say("stalled");
        for (;;) {
            pause();
        }
    } else if (T.dieAfter >= 0) {
        WriteAll(Fd, T.bytes, upTo(T.dieAfter));
        if (T.endFirstMs >= 0) {
            close(Fd);
            usleep(static_cast<useconds_t>(T.endFirstMs) * 1000);
        }
        Say("dying");
        std::_Exit(3);
    } else if (T.writerDiesAfter >= 0) {
        const pid_t child = fork();
        if (child == 0) {
            close(wl_display_get_fd(S.display));
            WriteAll(Fd, T.bytes, upTo(T.writerDiesAfter));
            Say("dying");
            if (T.ownerDiesToo) {
                kill(getppid(), SIGKILL);
            }
            std::_Exit(3);
        }
        // The pipe is the writer's alone: its death is the end of the data.
        close(Fd);
        return;
    } else if (T.withdrawAfter >= 0) {
        WriteAll(Fd, T.bytes, upTo(T.withdrawAfter));
        const pid_t child = fork();
        if (child == 0) {
            // The connection goes with the parent; the pipe stays open a while in the child.
            // Our stdout goes too, so that the end of what the owner said is the parent's.
            close(wl_display_get_fd(S.display));
            close(STDOUT_FILENO);
            sleep(3);
            std::_Exit(0);
        }
        Say("withdrawing");
        std::_Exit(3);
    } else {
        WriteAll(Fd, T.bytes, T.size);
    }
    close(Fd);
    Say("sent " + T.mime);
}

void OnSend(void* Data, zwlr_data_control_source_v1*, const char* Mime, std::int32_t Fd) {
    auto* s = static_cast<State*>(Data);
    for (const Type& t : s->types) {
        if (t.mime == Mime) {
            Serve(*s, t, Fd);
            return;
        }
    }
    close(Fd);
}
void OnCancelled(void* Data, zwlr_data_control_source_v1*) {
    static_cast<State*>(Data)->cancelled = true;
}
const zwlr_data_control_source_v1_listener SourceListener = {OnSend, OnCancelled};

// A connection to the compositor WAYLAND_DISPLAY names, on a descriptor numbered Above or more.
wl_display* ConnectAbove(int Above) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string path = name ? name : "wayland-0";
    if (path[0] != '/') {
        path = std::string(runtime ? runtime : "") + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        Fail("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int plain = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (plain < 0 || connect(plain, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Fail("cannot connect to " + path);
    }
    const int high = fcntl(plain, F_DUPFD_CLOEXEC, Above);
    close(plain);
    return high < 0 ? nullptr : wl_display_connect_to_fd(high);
}

long Number(const char* Text) {
    char* end = nullptr;
    const long n = std::strtol(Text, &end, 10);
    if (!*Text || *end || n < 0) {
        Fail(std::string("not a count: ") + Text);
    }
    return n;
}

} // namespace

int main(int argc, char** argv) {
    // A requestor that went away must not end the owner.
    std::signal(SIGPIPE, SIG_IGN);
    // Writers of our own that end are reaped by the system.
    std::signal(SIGCHLD, SIG_IGN);
    State s;
    bool connectionLast = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--connection-last" && s.types.empty()) {
            connectionLast = true;
            continue;
        }
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                Fail(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--type") {
            s.types.push_back(Type{value()});
            continue;
        }
        if (s.types.empty()) {
            Fail(arg + " before any --type");
        }
        Type& t = s.types.back();
        if (arg == "--file") {
            t.bytes = MapFile(value(), t.size);
        } else if (arg == "--refuse") {
            t.refuse = true;
        } else if (arg == "--stall-after") {
            t.stallAfter = Number(value());
        } else if (arg == "--die-after") {
            t.dieAfter = Number(value());
        } else if (arg == "--end-first") {
            t.endFirstMs = static_cast<int>(Number(value()));
        } else if (arg == "--withdraw-after") {
            t.withdrawAfter = Number(value());
        } else if (arg == "--writer-dies-after") {
            t.writerDiesAfter = Number(value());
        } else if (arg == "--both-die-after") {
            t.writerDiesAfter = Number(value());
            t.ownerDiesToo = true;
        } else if (arg == "--trickle") {
            t.trickleMs = static_cast<int>(Number(value()));
        } else if (arg == "--piece") {
            t.piece = static_cast<std::size_t>(std::max(1L, Number(value())));
        } else {
            Fail("unknown option " + arg);
        }
    }
    if (s.types.empty()) {
        Fail("no --type");
    }
    s.display = connectionLast ? ConnectAbove(512) : wl_display_connect(nullptr);
    if (!s.display) {
        Fail("cannot connect to the compositor");
    }
    wlselection::State globals; // its seat and manager; the selection is not ours to read
    wl_registry* registry = wl_display_get_registry(s.display);
    wl_registry_add_listener(registry, &wlselection::RegistryListener, &globals);
    wl_display_roundtrip(s.display);
    if (!globals.seat || !globals.manager) {
        Fail("the compositor offers no seat or no data control");
    }
    zwlr_data_control_source_v1* source =
        zwlr_data_control_manager_v1_create_data_source(globals.manager);
    zwlr_data_control_source_v1_add_listener(source, &SourceListener, &s);
    for (const Type& t : s.types) {
        zwlr_data_control_source_v1_offer(source, t.mime.c_str());
    }
    zwlr_data_control_device_v1* device =
        zwlr_data_control_manager_v1_get_data_device(globals.manager, globals.seat);
    zwlr_data_control_device_v1_set_selection(device, source);
    if (wl_display_roundtrip(s.display) < 0) {
        Fail("the compositor refused the selection");
    }
    Say("ready");
    while (!s.cancelled && wl_display_dispatch(s.display) >= 0) {
    }
    return 0;
}
