// Drives X11 programs for the benchmarks and the soak, and times them from the X server's side:
// a line of words (separated by tabs) on standard input is one command, and each command
// answers with one line on standard output, "ok ..." or "fail WHY".
//
//   spawn TITLE MS PROGRAM [ARG...]   starts PROGRAM and waits for its window titled TITLE to
//                                     be mapped: "ok PID WINDOW MICROSECONDS" from exec to map
//   window TITLE MS                   a mapped window titled TITLE: "ok WINDOW"
//   click WINDOW X Y                  presses and releases button 1 at client point X,Y
//   box WINDOW MS                     waits for a top-level window other than WINDOW to be
//                                     mapped after the last click: "ok BOX MICROSECONDS TITLE"
//   dismiss BOX MS                    gives BOX the keyboard, presses Return and waits until
//                                     BOX is gone: "ok"
//   quit
//
// The clock starts when the click (or the exec) has been sent and stops when the MapNotify
// arrives, so what is timed is all the program does in between: nothing of this tool's own
// start-up or of the shell around it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

Display* display = nullptr;
Window root = 0;
Clock::time_point clickTime;

long long MicrosSince(Clock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - Start).count();
}

std::vector<std::string> Split(const std::string& Line) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : Line) {
        if (c == '\t') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    words.push_back(word);
    return words;
}

std::string Title(Window W) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    for (const Atom property : {netName, static_cast<Atom>(XA_WM_NAME)}) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, W, property, 0, 1024, False,
                               property == netName ? utf8 : AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            std::string text(reinterpret_cast<char*>(data), count);
            XFree(data);
            if (type != None) {
                return text;
            }
        }
    }
    return {};
}

// Errors from windows that went away while we looked at them are expected.
int IgnoreErrors(Display*, XErrorEvent*) {
    return 0;
}

// The next event, or false once Deadline has passed.
bool NextEvent(XEvent& Event, Clock::time_point Deadline) {
    while (!XPending(display)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left < 50 ? left : 50));
    }
    XNextEvent(display, &Event);
    return true;
}

// Waits for a top-level window to be mapped that is titled Wanted (any title when empty) and is
// not Except; returns it, or 0 at the deadline.
Window WaitForMap(const std::string& Wanted, Window Except, Clock::time_point Deadline) {
    XEvent event;
    while (NextEvent(event, Deadline)) {
        if (event.type != MapNotify || event.xmap.event != root) {
            continue;
        }
        const Window w = event.xmap.window;
        if (w == Except || (Wanted.empty() && event.xmap.override_redirect)) {
            continue;
        }
        if (Wanted.empty() || Title(w) == Wanted) {
            return w;
        }
    }
    return 0;
}

Window FindMapped(const std::string& Wanted) {
    Window rootOut = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, root, &rootOut, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable && Title(children[i]) == Wanted) {
                found = children[i];
            }
        }
        XFree(children);
    }
    return found;
}

// Drops what the server has sent so far, so the next wait sees only what follows.
void Drain() {
    XSync(display, False);
    XEvent event;
    while (XPending(display)) {
        XNextEvent(display, &event);
    }
}

Clock::time_point After(const std::string& Millis) {
    return Clock::now() + std::chrono::milliseconds(std::atol(Millis.c_str()));
}

std::string Spawn(const std::vector<std::string>& Words) {
    if (Words.size() < 4) {
        return "fail usage: spawn TITLE MS PROGRAM [ARG...]";
    }
    std::vector<char*> argv;
    for (std::size_t i = 3; i < Words.size(); ++i) {
        argv.push_back(const_cast<char*>(Words[i].c_str()));
    }
    argv.push_back(nullptr);
    Drain();
    const auto start = Clock::now();
    // This tool reaps its children by ignoring SIGCHLD; they get the default back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return std::string("fail spawn: ") + std::strerror(error);
    }
    const Window w = WaitForMap(Words[1], 0, After(Words[2]));
    const long long micros = MicrosSince(start);
    if (!w) {
        return "fail no window " + std::to_string(pid);
    }
    return "ok " + std::to_string(pid) + " " + std::to_string(w) + " " + std::to_string(micros);
}

std::string Click(const std::vector<std::string>& Words) {
    if (Words.size() != 4) {
        return "fail usage: click WINDOW X Y";
    }
    const Window w = std::strtoul(Words[1].c_str(), nullptr, 10);
    int x = 0;
    int y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, w, root, std::atoi(Words[2].c_str()),
                               std::atoi(Words[3].c_str()), &x, &y, &child)) {
        return "fail no such window";
    }
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    Drain();
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    clickTime = Clock::now();
    return "ok";
}

std::string Box(const std::vector<std::string>& Words) {
    if (Words.size() != 3) {
        return "fail usage: box WINDOW MS";
    }
    const Window except = std::strtoul(Words[1].c_str(), nullptr, 10);
    const Window w = WaitForMap({}, except, After(Words[2]));
    const long long micros = MicrosSince(clickTime);
    return w ? "ok " + std::to_string(w) + " " + std::to_string(micros) + " " + Title(w)
             : "fail no box";
}

std::string Dismiss(const std::vector<std::string>& Words) {
    if (Words.size() != 3) {
        return "fail usage: dismiss BOX MS";
    }
    const Window w = std::strtoul(Words[1].c_str(), nullptr, 10);
    const auto deadline = After(Words[2]);
    XSelectInput(display, w, StructureNotifyMask);
    XSetInputFocus(display, w, RevertToPointerRoot, CurrentTime);
    const KeyCode enter = XKeysymToKeycode(display, XK_Return);
    XTestFakeKeyEvent(display, enter, True, CurrentTime);
    XTestFakeKeyEvent(display, enter, False, CurrentTime);
    XFlush(display);
    XEvent event;
    while (NextEvent(event, deadline)) {
        if ((event.type == UnmapNotify && event.xunmap.window == w) ||
            (event.type == DestroyNotify && event.xdestroywindow.window == w)) {
            return "ok";
        }
    }
    return "fail box stays";
}

} // namespace

int main() {
    display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "xdrive: cannot open display\n");
        return 2;
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "xdrive: the X server has no XTEST\n");
        return 2;
    }
    XSetErrorHandler(IgnoreErrors);
    // Programs started here are stopped by the caller, by process id; nobody waits for them.
    std::signal(SIGCHLD, SIG_IGN);
    root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    std::string line;
    while (std::getline(std::cin, line)) {
        const std::vector<std::string> words = Split(line);
        std::string answer;
        if (words[0] == "quit") {
            break;
        } else if (words[0] == "spawn") {
            answer = Spawn(words);
        } else if (words[0] == "window" && words.size() == 3) {
            const auto deadline = After(words[2]);
            Window w = FindMapped(words[1]);
            while (!w && Clock::now() < deadline) {
                w = WaitForMap(words[1], 0, Clock::now() + std::chrono::milliseconds(100));
                if (!w) {
                    w = FindMapped(words[1]);
                }
            }
            answer = w ? "ok " + std::to_string(w) : "fail no window";
        } else if (words[0] == "click") {
            answer = Click(words);
        } else if (words[0] == "box") {
            answer = Box(words);
        } else if (words[0] == "dismiss") {
            answer = Dismiss(words);
        } else {
            answer = "fail unknown command " + words[0];
        }
        std::cout << answer << std::endl;
    }
    XCloseDisplay(display);
    return 0;
}
