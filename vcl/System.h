// Basic types of the framework: UTF-16 strings and the conversions at the platform edge (text
// encodings, file names, density scaling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace vcl {

using Char = char16_t;
// The 16-bit unit the system's wide API takes: wchar_t where it is 16 bits wide (Windows).
using WideChar = std::conditional_t<sizeof(wchar_t) == 2, wchar_t, char16_t>;
using Word = std::uint16_t;
using THandle = void*;

class String : public std::u16string {
public:
    using std::u16string::u16string;
    String() = default;
    String(const std::u16string& s) : std::u16string(s) {}
    String(std::u16string&& s) : std::u16string(std::move(s)) {}

    const WideChar* w_str() const { return reinterpret_cast<const WideChar*>(c_str()); }
};

inline String operator+(const String& a, const String& b) {
    String r(a);
    r.append(b);
    return r;
}
inline String operator+(const String& a, const Char* b) {
    String r(a);
    r.append(b);
    return r;
}
inline String operator+(const Char* a, const String& b) {
    String r(a);
    r.append(b);
    return r;
}

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD rather than being dropped.
std::string ToUtf8(const std::u16string& s);
String FromUtf8(const std::string& s);

// A path's last part, after its folder (either system's separator).
String FileNameOf(const String& Path);

// Pixels at the design density, scaled to Density with nearest rounding, halves away from 0.
// Here rather than with the controls: a backend rescales with it when a window changes monitor.
int ScaleByDensity(int Value, int Density, int DesignDensity);

} // namespace vcl
