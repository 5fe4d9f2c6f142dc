// Push buttons.
#pragma once

#include "Controls.h"

namespace vcl {

class TButton : public TControl {
public:
    using TControl::TControl;

    TNotifyEvent OnClick;

    // Runs OnClick with this button as the sender.
    void Click();

    bool ReadProperty(const TLayoutProperty& Property, TReader& Reader) override;
};

} // namespace vcl
