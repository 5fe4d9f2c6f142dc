/*
 * Converts text between UTF-16 and UTF-8, takes file names out of paths and scales sizes between
 * densities. Both conversions put U+FFFD in place of malformed input and carry on, so bad text
 * does not stop them.
 */
#include "System.h"

#include <cstdlib>

namespace vcl {

std::string ToUtf8(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A high surrogate counts only with a low one right after it. D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = U+1F600, and the extra step skips the second half. A lone surrogate is
        // replaced below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

String FromUtf8(const std::string& s) {
    String out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        std::size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // The length is checked first so that the loop cannot read past the end of a cut-off
        // sequence.
        bool ok = i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char n = static_cast<unsigned char>(s[i + k]);
            if ((n & 0xC0) != 0x80) {
                ok = false;
            } else {
                c = (c << 6) | (n & 0x3F);
            }
        }
        // Smallest code point allowed for each length, indexed by len. It rejects overlong forms:
        // C0 80 decodes to 0, below the 0x80 that two bytes require.
        static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += u'\uFFFD';
            // Only the lead byte is skipped, so valid text after it survives: E2 41 gives U+FFFD
            // and then "A".
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<Char>(0xD800 + (c >> 10));
            out += static_cast<Char>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<Char>(c);
        }
        i += len;
    }
    return out;
}

String FileNameOf(const String& Path) {
    const auto slash = Path.find_last_of(u"/\\");
    // A path ending in a separator gives an empty name.
    return slash == String::npos ? Path : String(Path.substr(slash + 1));
}

int ScaleByDensity(int Value, int Density, int DesignDensity) {
    if (Density == DesignDensity || DesignDensity <= 0) {
        return Value;
    }
    // Widened because the product may not fit an int. Halves round away from zero on both sides: 2
    // at density 120 for a design of 96 is (240 + 48) / 96 = 3, and -2 gives -3.
    const long long product = static_cast<long long>(Value) * Density;
    const long long half = DesignDensity / 2;
    const long long magnitude = (std::llabs(product) + half) / DesignDensity;
    return static_cast<int>(product < 0 ? -magnitude : magnitude);
}

} // namespace vcl
