#include "Targets.h"

#include <algorithm>

namespace vcl::platform {
namespace {

struct Fallbacks {
    const Char* name;
    std::vector<std::string> mime;
};

// The literal name always comes first; these follow it.
const std::vector<Fallbacks>& Table() {
    static const std::vector<Fallbacks> table = {
        {u"Rich Text Format", {"text/rtf", "application/rtf", "text/richtext"}},
        {u"HTML Format", {"text/html"}},
    };
    return table;
}

} // namespace

std::vector<std::string> Candidates(const String& Name) {
    std::vector<std::string> candidates = {ToUtf8(Name)};
    for (const Fallbacks& entry : Table()) {
        if (Name == entry.name) {
            candidates.insert(candidates.end(), entry.mime.begin(), entry.mime.end());
        }
    }
    return candidates;
}

std::string ChooseTarget(const String& Name, const std::vector<std::string>& Offered) {
    for (const std::string& candidate : Candidates(Name)) {
        if (std::find(Offered.begin(), Offered.end(), candidate) != Offered.end()) {
            return candidate;
        }
    }
    return {};
}

} // namespace vcl::platform
