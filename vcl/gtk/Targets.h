// Which of the targets a clipboard owner offers stand for a registered format name: the table
// that every Linux transport (X11, Wayland, GTK's own) chooses by.
#pragma once

#include "../System.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vcl::platform {

// The targets that stand for Name, in order of preference: the name itself, then its
// conventional MIME types.
std::vector<std::string> Candidates(const String& Name);

// The first of Candidates(Name) that Offered holds, each candidate turned by As into the kind of
// target offered (an atom, say); None when Offered holds none of them, or As gives None.
template <class Target, class Convert>
Target ChooseTarget(const String& Name, const std::vector<Target>& Offered, Convert&& As,
                    const Target& None) {
    for (const std::string& candidate : Candidates(Name)) {
        const Target target = As(candidate);
        if (target != None && std::find(Offered.begin(), Offered.end(), target) != Offered.end()) {
            return target;
        }
    }
    return None;
}

// The same among targets offered by name; empty when none.
std::string ChooseTarget(const String& Name, const std::vector<std::string>& Offered);

} // namespace vcl::platform
