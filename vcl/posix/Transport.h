// The seam between the Linux clipboard and the ways its blocks travel: X11's selection, Wayland's
// data device, GTK's clipboard. Each transport is a folder of its own; the backend's one place
// (vcl/linux/Backend.cpp) lists them, and the clipboard (vcl/gtk/Clipboard.cpp) takes the first
// that connects.
#pragma once

#include "Sink.h"

#include <string>
#include <vector>

namespace vcl::platform::posix {

// How a fetch ended.
enum class Fetched {
    Absent,  // no owner, or it no longer offers the target
    Refused, // the owner refused the conversion
    Data     // the whole block is in the sink
};

class Transport {
public:
    virtual ~Transport() = default;

    // Called once, when the clipboard is created, before the program's first window shows: a
    // transport that must be in place before the keyboard focus comes (Wayland's data device,
    // to which the compositor offers the selection with the focus) gets there now. Never throws.
    virtual void Start() {}
    // Whether it can carry the clipboard here, its connection made if that is not done yet. False,
    // with Error set to an errno value, where it cannot. Throws TransferBroken.
    virtual bool Connect(int& Error) = 0;
    // The targets the clipboard's owner offers now, by name; empty when there is no owner or it
    // names none. Throws TransferBroken.
    virtual std::vector<std::string> Targets() = 0;
    // The whole block of Target, appended to Into. Absent where the owner that offered Target in
    // Targets is gone (or no longer offers it) when asked. Throws TransferBroken where the
    // transfer broke off (Into then holds a part only), and what Into throws.
    virtual Fetched Fetch(const std::string& Target, Sink& Into) = 0;
};

} // namespace vcl::platform::posix
