// The floor for an X11 client: converts CLIPBOARD to one target and writes each piece of the
// answer (each INCR chunk) to FILE straight from the reply that brought it, holding nothing.
//
//   lean-requestor [--whole [--piece PIECE]] TARGET FILE
//
// With --whole it works the way an export through a clipboard handle must: the whole block is
// gathered first, in one mapping that grows by doubling with its new pages faulted in at once,
// and written at the end, with one call or in pieces of PIECE bytes. That is the floor for a
// program holding one copy.
//
// Exit code 0 when the whole block was written, 1 when the owner refused or there was none, 2
// on any other failure.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "write-all.h"

namespace {

xcb_connection_t* connection = nullptr;

xcb_atom_t Atom(const char* Name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(Name)), Name),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// Events of the kind wanted, or null after ten idle seconds.
xcb_generic_event_t* Next() {
    for (;;) {
        if (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            return event;
        }
        if (xcb_connection_has_error(connection)) {
            return nullptr;
        }
        pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
        if (::poll(&fd, 1, 10000) == 0) {
            return nullptr;
        }
    }
}

// The most one write asks for at the end of --whole; 0 for everything left.
std::size_t piece = 0;

xcb_get_property_reply_t* Take(xcb_window_t Window, xcb_atom_t Property) {
    return xcb_get_property_reply(connection,
                                  xcb_get_property(connection, 1, Window, Property,
                                                   XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                                  nullptr);
}

std::size_t Bytes(xcb_get_property_reply_t* Reply) {
    return static_cast<std::size_t>(xcb_get_property_value_length(Reply));
}

// The whole block, for --whole.
unsigned char* block = nullptr;
std::size_t blockSize = 0;
std::size_t blockCapacity = 0;

bool Gather(const void* Data, std::size_t Size) {
    if (Size > blockCapacity - blockSize) {
        std::size_t capacity = blockCapacity ? blockCapacity : std::size_t{1} << 20;
        while (capacity - blockSize < Size) {
            capacity *= 2;
        }
        void* p = block ? ::mremap(block, blockCapacity, capacity, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return false;
        }
        ::madvise(static_cast<unsigned char*>(p) + blockCapacity, capacity - blockCapacity,
                  MADV_POPULATE_WRITE);
        block = static_cast<unsigned char*>(p);
        blockCapacity = capacity;
    }
    std::memcpy(block + blockSize, Data, Size);
    blockSize += Size;
    return true;
}

bool whole = false;

// Where a piece of the answer goes.
bool Put(int Fd, const void* Data, std::size_t Size) {
    return whole ? Gather(Data, Size) : peers::WriteAll(Fd, Data, Size, piece);
}

bool Finish(int Fd) {
    return (!whole || peers::WriteAll(Fd, block, blockSize, piece)) && ::close(Fd) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--whole") == 0) {
        whole = true;
        ++argv;
        --argc;
        if (argc == 5 && std::strcmp(argv[1], "--piece") == 0) {
            piece = std::strtoull(argv[2], nullptr, 10);
            argv += 2;
            argc -= 2;
        }
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [--whole [--piece PIECE]] TARGET FILE\n", argv[0]);
        return 2;
    }
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "lean-requestor: cannot open display\n");
        return 2;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t clipboard = Atom("CLIPBOARD");
    const xcb_atom_t target = Atom(argv[1]);
    const xcb_atom_t incr = Atom("INCR");
    const xcb_atom_t property = Atom("LEAN_REQUESTOR");

    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::perror(argv[2]);
        return 2;
    }
    xcb_convert_selection(connection, window, clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(connection);

    bool incremental = false;
    for (;;) {
        xcb_generic_event_t* event = Next();
        if (!event) {
            std::fprintf(stderr, "lean-requestor: the owner went silent\n");
            return 2;
        }
        const auto type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_NOTIFY && !incremental) {
            const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            if (notify->property == XCB_ATOM_NONE) {
                return 1;
            }
            std::free(event);
            // Deleting the property answers INCR: the owner then sends the first chunk.
            xcb_get_property_reply_t* reply = Take(window, property);
            if (!reply) {
                return 2;
            }
            if (reply->type == incr) {
                incremental = true;
                std::free(reply);
                xcb_flush(connection);
                continue;
            }
            const bool written = Put(fd, xcb_get_property_value(reply), Bytes(reply));
            std::free(reply);
            return written && Finish(fd) ? 0 : 2;
        }
        if (type == XCB_PROPERTY_NOTIFY && incremental) {
            const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
            const bool chunk = notify->atom == property && notify->state == XCB_PROPERTY_NEW_VALUE;
            std::free(event);
            if (!chunk) {
                continue;
            }
            xcb_get_property_reply_t* reply = Take(window, property);
            if (!reply) {
                return 2;
            }
            const std::size_t size = Bytes(reply);
            const bool written = Put(fd, xcb_get_property_value(reply), size);
            std::free(reply);
            if (!written) {
                return 2;
            }
            if (size == 0) {
                return Finish(fd) ? 0 : 2;
            }
            continue;
        }
        std::free(event);
    }
}
