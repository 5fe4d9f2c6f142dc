// Resources built into the program where the system has no resource section of its own.
#pragma once

#include "System.h"

#include <string_view>

namespace vcl {

// Makes Data known under Name; Data must live to the end of the process.
void RegisterEmbeddedResource(const String& Name, std::string_view Data);
// The data registered under Name; empty when there is none.
std::string_view FindEmbeddedResource(const String& Name);

// Registers a resource when constructed: the build generates one such object per resource.
struct TEmbeddedResource {
    TEmbeddedResource(const Char* Name, std::string_view Data) {
        RegisterEmbeddedResource(Name, Data);
    }
};

} // namespace vcl
