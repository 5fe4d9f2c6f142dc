// Visual controls: position, extent, caption, font.
#pragma once

#include "Classes.h"
#include "System.h"

namespace vcl {

struct TFont {
    String Name = u"MS Sans Serif";
    int Height = -11; // negative: the character height in pixels
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool StrikeOut = false;

    // Reads Font.Name, Font.Height, Font.Charset, Font.Color, Font.Style.
    bool ReadProperty(const TLayoutProperty& Property, TReader& Reader);
};

class TControl : public TComponent {
public:
    using TComponent::TComponent;

    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    int TabOrder = 0;
    String Caption;

    bool ReadProperty(const TLayoutProperty& Property, TReader& Reader) override;
};

} // namespace vcl
