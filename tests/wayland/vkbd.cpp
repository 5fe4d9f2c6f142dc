// A keyboard for the tests' seat (zwp_virtual_keyboard_v1), created once before the program
// starts and kept for the run: without a keyboard in the seat GTK never gets the keyboard focus,
// and one added per key press loses the first keys.
//
// Prints "ready" once the compositor has the keyboard. Then reads lines from stdin, each a key
// as "[shift+|ctrl+|alt+]NAME" (NAME: Tab, Return, space, Escape, Up, Down, Left, Right, F4, or
// one lower-case letter), presses and releases it, and prints "ok" once the compositor has both.
// Ends at the end of its input.
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Reports on stderr, so that stdout carries nothing but the "ready" and "ok" lines a driver waits
// for.
[[noreturn]] void Fail(const std::string& Why) {
    std::fprintf(stderr, "vkbd: %s\n", Why.c_str());
    std::exit(2);
}

// Filled in by OnGlobal during the first roundtrip in main; a pointer still null after it means
// that the compositor did not announce that global.
struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

// Called once for each global the compositor announces. The first seat is kept if there are
// several. Both are bound at version 1, so requests added in later versions must not be used on
// them.
void OnGlobal(void* Data, wl_registry* Registry, std::uint32_t Name, const char* Interface,
              std::uint32_t) {
    auto* g = static_cast<Globals*>(Data);
    if (std::strcmp(Interface, wl_seat_interface.name) == 0 && !g->seat) {
        g->seat = static_cast<wl_seat*>(wl_registry_bind(Registry, Name, &wl_seat_interface, 1));
    } else if (std::strcmp(Interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(Registry, Name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}
// Does nothing, but has to exist: libwayland aborts when an event arrives for a null listener
// entry.
void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener RegistryListener = {OnGlobal, OnGlobalRemove};

// The protocol's timestamps are 32 bits wide, so the value wraps after about 49.7 days of uptime.
// The monotonic clock keeps it from jumping when the wall clock is set.
std::uint32_t Millis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// Linux input event codes.
const std::map<std::string, std::uint32_t> Codes = {
    {"Escape", 1}, {"Tab", 15},    {"Return", 28}, {"space", 57}, {"F4", 62},   {"Up", 103},
    {"Left", 105}, {"Right", 106}, {"Down", 108},  {"shift", 42}, {"ctrl", 29}, {"alt", 56},
    {"a", 30},     {"b", 48},      {"c", 46},      {"d", 32},     {"e", 18},    {"f", 33},
    {"g", 34},     {"h", 35},      {"i", 23},      {"j", 36},     {"k", 37},    {"l", 38},
    {"m", 50},     {"n", 49},      {"o", 24},      {"p", 25},     {"q", 16},    {"r", 19},
    {"s", 31},     {"t", 20},      {"u", 22},      {"v", 47},     {"w", 17},    {"x", 45},
    {"y", 21},     {"z", 44}};

} // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        Fail("cannot connect to the compositor");
    }
    Globals g;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &RegistryListener, &g);
    // The globals arrive as events, so g is filled only once this roundtrip has dispatched them.
    wl_display_roundtrip(display);
    if (!g.seat || !g.manager) {
        Fail("the compositor offers no seat or no virtual keyboards");
    }
    zwp_virtual_keyboard_v1* keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(g.manager, g.seat);

    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // The codes in Codes stand for key positions; it is this layout that turns them into the
    // letters they are listed under. With a French layout, code 16 would type "a" instead of "q".
    xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap =
        context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (!keymap) {
        Fail("cannot compile a keymap");
    }
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    // The terminating NUL is counted and written too, as part of the keymap's size.
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("vkbd-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) {
        Fail("cannot hand over the keymap");
    }
    // Has to come before the first key request, which the protocol treats as an error while no
    // keymap is set.
    zwp_virtual_keyboard_v1_keymap(keyboard, XKB_KEYMAP_FORMAT_TEXT_V1, fd,
                                   static_cast<std::uint32_t>(size));
    // libwayland duplicates a descriptor when it queues the request, so ours can be closed before
    // anything is sent.
    close(fd);
    // A modifier's mask is the bit at its index in the keymap: Control at index 2 gives 1u << 2 =
    // 4. Each name here must also be a key of Codes, where its key code is looked up.
    const std::map<std::string, std::uint32_t> masks = {
        {"shift", 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT)},
        {"ctrl", 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL)},
        {"alt", 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_ALT)}};
    std::free(text);
    // Up to here the requests may only have been queued. This sends them and waits, and a protocol
    // error comes back as a negative result.
    if (wl_display_roundtrip(display) < 0) {
        Fail("the compositor refused the keyboard");
    }
    std::puts("ready");
    // Stdout is fully buffered when it is a pipe, so without the flush a driver would wait for a
    // line that never leaves.
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::uint32_t mods = 0;
        std::string rest = line;
        // Takes one prefix per pass: for "ctrl+shift+a" it presses ctrl, then shift, and leaves
        // "a" in rest. A line that starts with "+" skips the loop and fails below as an unknown
        // key.
        for (std::size_t plus; (plus = rest.find('+')) != std::string::npos && plus > 0;) {
            const std::string mod = rest.substr(0, plus);
            const auto mask = masks.find(mod);
            if (mask == masks.end()) {
                Fail("unknown modifier " + mod);
            }
            zwp_virtual_keyboard_v1_key(keyboard, Millis(), Codes.at(mod),
                                        WL_KEYBOARD_KEY_STATE_PRESSED);
            mods |= mask->second;
            // Carries the whole set held so far, not just the newest: with ctrl at 4 and shift at
            // 1, the two passes send 4 and then 5.
            zwp_virtual_keyboard_v1_modifiers(keyboard, mods, 0, 0, 0);
            rest = rest.substr(plus + 1);
        }
        const auto code = Codes.find(rest);
        if (code == Codes.end()) {
            Fail("unknown key " + rest);
        }
        zwp_virtual_keyboard_v1_key(keyboard, Millis(), code->second,
                                    WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_key(keyboard, Millis(), code->second,
                                    WL_KEYBOARD_KEY_STATE_RELEASED);
        // The modifiers are let go only after the key itself, so it is pressed and released with
        // them held. They go in the map's order (alt, ctrl, shift), whatever order they were
        // pressed in.
        for (const auto& [name, mask] : masks) {
            if (mods & mask) {
                zwp_virtual_keyboard_v1_key(keyboard, Millis(), Codes.at(name),
                                            WL_KEYBOARD_KEY_STATE_RELEASED);
            }
        }
        // Without this the modifier state would stay set and apply to the key on the next line.
        if (mods) {
            zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
        }
        // Makes "ok" mean that the compositor has handled the events, not just that they were
        // queued.
        if (wl_display_roundtrip(display) < 0) {
            Fail("the compositor went away");
        }
        std::puts("ok");
        std::fflush(stdout);
    }
    zwp_virtual_keyboard_v1_destroy(keyboard);
    // Sends the queued destroy request before the connection is closed.
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
