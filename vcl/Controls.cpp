/*
 * Copies stored layout properties into the fields of a font or a control. Each ReadProperty
 * compares the property's name, has the reader deliver the value in the type the field needs, and
 * returns true once the name is handled. For an unknown name the font returns false, while the
 * control passes the property on to TComponent. TForm routes names that begin with "Font." to its
 * font.
 */
#include "Controls.h"

#include "Reader.h"

namespace vcl {

bool TFont::ReadProperty(const TLayoutProperty& Property, TReader& Reader) {
    const String& name = Property.Name;
    if (name == u"Font.Name") {
        Name = Reader.Text(Property);
    } else if (name == u"Font.Height") {
        Height = Reader.Integer(Property);
    } else if (name == u"Font.Charset") {
        // The default character set is the one the platforms create fonts with.
        Reader.Identifier(Property, {u"DEFAULT_CHARSET"});
    } else if (name == u"Font.Color") {
        // The system's window-text colour is the only one the platforms draw buttons with.
        Reader.Identifier(Property, {u"clWindowText"});
    } else if (name == u"Font.Style") {
        // A set names just the styles that are on, so all four are cleared first: [fsBold] over an
        // italic font leaves bold alone, and [] leaves none.
        Bold = Italic = Underline = StrikeOut = false;
        for (const String& s :
             Reader.Set(Property, {u"fsBold", u"fsItalic", u"fsUnderline", u"fsStrikeOut"})) {
            Bold |= s == u"fsBold";
            Italic |= s == u"fsItalic";
            Underline |= s == u"fsUnderline";
            StrikeOut |= s == u"fsStrikeOut";
        }
    } else {
        return false;
    }
    return true;
}

bool TControl::ReadProperty(const TLayoutProperty& Property, TReader& Reader) {
    const String& name = Property.Name;
    if (name == u"Left") {
        Left = Reader.Integer(Property);
    } else if (name == u"Top") {
        Top = Reader.Integer(Property);
    } else if (name == u"Width") {
        Width = Reader.Integer(Property);
    } else if (name == u"Height") {
        Height = Reader.Integer(Property);
    } else if (name == u"TabOrder") {
        TabOrder = Reader.Integer(Property);
    } else if (name == u"Caption") {
        Caption = Reader.Text(Property);
    } else {
        return TComponent::ReadProperty(Property, Reader);
    }
    return true;
}

} // namespace vcl
