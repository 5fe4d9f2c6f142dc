#include "StdCtrls.h"

#include "Reader.h"

namespace vcl {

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
