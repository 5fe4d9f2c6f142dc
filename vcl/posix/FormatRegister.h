// The register of clipboard format names on Linux, where the system has none: each name gets an
// identifier in Windows' range for registered formats, stable for the life of the process.
#pragma once

#include "../System.h"

#include <map>
#include <vector>

namespace vcl::platform::posix {

class FormatRegister {
public:
    // The identifier for Name: the same for the same name, in 0xC000..0xFFFF so that it fits a
    // Word; 0 for an empty name and once the range is used up.
    unsigned Register(const String& Name);
    // The name registered under Format; null when none is.
    const String* NameOf(unsigned Format) const;

private:
    std::vector<String> names_; // identifier = First + index
    std::map<String, unsigned> ids_;
};

} // namespace vcl::platform::posix
