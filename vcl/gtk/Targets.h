// Which of the targets a clipboard owner offers stand for a registered format name: the table
// that every Linux transport (X11, Wayland, GTK's own) chooses by.
#pragma once

#include "../System.h"

#include <string>
#include <vector>

namespace vcl::platform {

// The targets that stand for Name, in order of preference: the name itself, then its
// conventional MIME types.
std::vector<std::string> Candidates(const String& Name);

// The first of Candidates(Name) that Offered holds; empty when it holds none of them.
std::string ChooseTarget(const String& Name, const std::vector<std::string>& Offered);

} // namespace vcl::platform
