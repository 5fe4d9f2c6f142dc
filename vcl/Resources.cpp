/*
 * Keeps a table from resource names to views of their data; registering a name again replaces its
 * view.
 */
#include "Resources.h"

#include <map>

namespace vcl {
namespace {
std::map<String, std::string_view>& Table() {
    // Never deleted, so lookups still work during static destruction.
    static auto* table = new std::map<String, std::string_view>();
    return *table;
}
} // namespace

void RegisterEmbeddedResource(const String& Name, std::string_view Data) {
    Table()[Name] = Data;
}

std::string_view FindEmbeddedResource(const String& Name) {
    const auto found = Table().find(Name);
    return found == Table().end() ? std::string_view() : found->second;
}

} // namespace vcl
