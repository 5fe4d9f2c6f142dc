#include "StdCtrls.h"

#include "Reader.h"

namespace vcl {
namespace {
// Known to the layout under its class name: linked in with every program that uses a button.
[[maybe_unused]] const bool registered = [] {
    RegisterComponentClass(u"TButton",
                           [](TComponent* Owner) { return std::make_unique<TButton>(Owner); });
    return true;
}();
} // namespace

void TButton::Click() {
    if (OnClick) {
        OnClick(this);
    }
}

bool TButton::ReadProperty(const TLayoutProperty& Property, TReader& Reader) {
    if (Property.Name == u"OnClick") {
        OnClick = Reader.Method(Property);
        return true;
    }
    return TControl::ReadProperty(Property, Reader);
}

} // namespace vcl
