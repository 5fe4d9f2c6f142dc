// Layout descriptions: the stored properties of a form and its components, in the text form
//
//   object Form1: TForm1
//     Caption = 'Save'
//     Font.Style = []
//     object Button1: TButton
//       OnClick = Button1Click
//     end
//   end
#pragma once

#include "System.h"

#include <string_view>
#include <vector>

namespace vcl {

struct TLayoutValue {
    enum class Kind { Integer, String, Identifier, Set };
    Kind Type = Kind::Integer;
    long long Integer = 0;
    String Text;               // String and Identifier
    std::vector<String> Items; // Set
};

struct TLayoutProperty {
    String Name; // dotted for nested properties: "Font.Height"
    TLayoutValue Value;
};

struct TLayoutObject {
    String Name;
    String ClassName;
    std::vector<TLayoutProperty> Properties;
    std::vector<TLayoutObject> Children;
};

// Parses a layout description; raises Exception naming the line of a malformed one.
TLayoutObject ParseLayout(std::string_view Text);

} // namespace vcl
