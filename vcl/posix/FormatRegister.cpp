#include "FormatRegister.h"

namespace vcl::platform::posix {
namespace {

// Identifiers of registered names start here, as on Windows; they must fit a Word.
constexpr unsigned First = 0xC000;
constexpr unsigned Last = 0xFFFF;

} // namespace

unsigned FormatRegister::Register(const String& Name) {
    if (Name.empty()) {
        return 0;
    }
    const auto known = ids_.find(Name);
    if (known != ids_.end()) {
        return known->second;
    }
    if (First + names_.size() > Last) {
        return 0;
    }
    const unsigned id = First + static_cast<unsigned>(names_.size());
    names_.push_back(Name);
    ids_.emplace(Name, id);
    return id;
}

const String* FormatRegister::NameOf(unsigned Format) const {
    if (Format < First || Format - First >= names_.size()) {
        return nullptr;
    }
    return &names_[Format - First];
}

} // namespace vcl::platform::posix
