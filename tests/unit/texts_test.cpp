// The texts the framework builds: formatting, trimming of system texts, the "." of the failure
// display, the application title, the UTF-8 edge, and the resource strings themselves.
#include "Forms.h"
#include "SysUtils.h"
#include "System.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

using namespace vcl;

namespace {

// Readable failure output for UTF-16 strings.
std::string Show(const String& s) {
    // Goes through ToUtf8, so a lone surrogate shows up in a failure message as U+FFFD and not as
    // its own code.
    return "\"" + ToUtf8(s) + "\"";
}

// Pins the wording and also the number and order of the %s: the file name comes first in
// SFCreateErrorEx and the reason second, the order in which a later test passes them.
TEST(Texts, ResourceStringsAreExact) {
    EXPECT_EQ(String(SCannotOpenClipboard), u"Cannot open clipboard: %s");
    EXPECT_EQ(String(SFCreateErrorEx), u"Cannot create file \"%s\". %s");
    EXPECT_EQ(String(SWriteError), u"Stream write error");
    EXPECT_EQ(String(SCannotGetClipboardData), u"Cannot get clipboard data: %s");
}

// What a backend reports as a code or a reason becomes the framework's clipboard failure.
TEST(Texts, ClipboardFailuresSayWhatTheBackendReported) {
    using vcl::platform::Breakdown;
    const std::pair<Breakdown, const char16_t*> cases[] = {
        {Breakdown::OwnerSilent,
         u"Cannot get clipboard data: the program holding the clipboard stopped answering"},
        {Breakdown::OwnerQuit, u"Cannot get clipboard data: the program holding the clipboard "
                               u"quit during the transfer"},
        {Breakdown::DisplayLost,
         u"Cannot get clipboard data: the connection to the X display was lost"},
        {Breakdown::CompositorLost,
         u"Cannot get clipboard data: the connection to the Wayland display was lost"},
        {Breakdown::DataInconsistent, u"Cannot get clipboard data: the program holding the "
                                      u"clipboard changed the data during the transfer"},
    };
    // The expected text is wrapped in String so that the characters are compared; two bare
    // char16_t pointers would be compared by address.
    for (const auto& [why, text] : cases) {
        EXPECT_EQ(ClipboardTransferError(why).Message(), String(text));
    }
    // The part after the colon is the C library's own text for EBUSY, so this expectation depends
    // on the library and on an English or C locale.
    EXPECT_EQ(ClipboardOpenError(EBUSY).Message(),
              u"Cannot open clipboard: Device or resource busy");
}

// args does not own its strings. They live as long as the array that is initialised in place with
// braces, so a FormatCase copied out of that array must not outlive it.
struct FormatCase {
    const char16_t* pattern;
    std::initializer_list<String> args;
    const char16_t* expected;
};

// Arguments are used up from left to right. A missing one leaves nothing ("a %s" gives "a "), a
// surplus one is ignored, and a % followed by neither s nor % is copied as it stands. In "%%s
// stays" the pair becomes one %, so the s after it is plain text and "x" goes unused.
TEST(Texts, FormatFillsPlaceholdersInOrder) {
    const FormatCase cases[] = {
        {u"%s and %s", {u"one", u"two"}, u"one and two"},
        {u"100%% of %s", {u"it"}, u"100% of it"},
        {u"%%s stays", {u"x"}, u"%s stays"},
        // A filled-in value is not read again as a pattern.
        {u"[%s] [%s]", {u"%s", u"b"}, u"[%s] [b]"},
        {u"a %s", {}, u"a "},
        {u"%s", {u"a", u"b"}, u"a"},
        {u"ends in %", {}, u"ends in %"},
        {u"%d is not ours", {}, u"%d is not ours"},
        {u"", {u"x"}, u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Format(c.pattern, c.args), String(c.expected)) << Show(c.pattern);
    }
}

// The name has a % and quotes of its own. Both must come through unchanged, and the reason must
// still land in the second %s, after the quoted name.
TEST(Texts, FormatOfTheCreateFailureKeepsQuotesAndPercentsOfTheName) {
    EXPECT_EQ(Format(SFCreateErrorEx, {u"C:\\100% \"x\".rtf", u"Access is denied"}),
              u"Cannot create file \"C:\\100% \"x\".rtf\". Access is denied");
}

// Spaces, controls and full stops are cut as one mixed run from the end, in whatever order they
// come: ". \r\n." is nothing but such characters and becomes empty. The cut stops at the first
// other character, so the dots in "v1.2" and after "failed" stay, as do leading spaces.
TEST(Texts, TrimErrorTextCutsTrailingSpacesControlsAndFullStops) {
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"Access is denied.\r\n", u"Access is denied"},
        {u"The file exists. \r\n", u"The file exists"},
        {u"busy   ", u"busy"},
        {u"busy\t\n", u"busy"},
        {u"wait...", u"wait"},
        {u"v1.2 of the driver failed. Try again.", u"v1.2 of the driver failed. Try again"},
        {u"  leading kept", u"  leading kept"},
        {u"ends with a dash -", u"ends with a dash -"},
        {u"(in brackets)", u"(in brackets)"},
        {u". \r\n.", u""},
        {u"", u""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(TrimErrorText(in), String(out)) << Show(in);
    }
}

TEST(Texts, SysErrorMessageGivesTheTrimmedSystemText) {
    const String text = SysErrorMessage(ENOENT);
    EXPECT_EQ(text, u"No such file or directory");
}

// The display adds "." only after a character whose code is above that of "." (0x2E); most
// punctuation, spaces and controls sit below it.
TEST(Texts, ExceptionDisplayTextAddsAFullStopAfterCodesAboveIt) {
    // The neighbours of 0x2E mark the border: "-" is 0x2D and gets nothing, "/" is 0x2F and gets a
    // full stop. A text that ends in "." is equal, not above, so it is not doubled. The two
    // brackets differ for the same reason: ")" is 0x29, "]" is 0x5D. An empty text has no last
    // character and stays empty.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"Stream write error", u"Stream write error."},
        {u"Cannot open clipboard: Access denied", u"Cannot open clipboard: Access denied."},
        {u"Saved already.", u"Saved already."},
        {u"dash-", u"dash-"},
        {u"space ", u"space "},
        {u"", u""},
        {u"slash/", u"slash/."},
        {u"digit 0", u"digit 0."},
        {u"colon:", u"colon:."},
        {u"question?", u"question?."},
        {u"bracket]", u"bracket]."},
        {u"tilde~", u"tilde~."},
        {u"\u00E9", u"\u00E9."},
        {u"\u20AC", u"\u20AC."},
        {u"bracket)", u"bracket)"},
        {u"quote\"", u"quote\""},
        {u"bang!", u"bang!"},
        {u"comma,", u"comma,"},
        {u"plus+", u"plus+"},
        {u"line\n", u"line\n"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(ExceptionDisplayText(in), String(out)) << Show(in);
    }
}

// The folder has to go before the extension, or the dot in "/opt/Tools.d/ClipExport" would cut the
// path short. What is left ends at its first dot, not its last: "Clip.Export.Tool.exe" gives
// "Clip". The first character keeps its case and the others are lowered, so "clipExport.exe" does
// not gain a capital.
TEST(Texts, TitleFromExeNameDropsFolderAndExtensionAndLowersTheRest) {
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"C:\\Apps\\ClipExport.exe", u"Clipexport"},
        {u"/usr/bin/clipexport", u"clipexport"},
        {u"ClipExport", u"Clipexport"},
        {u"CLIPEXPORT.EXE", u"Clipexport"},
        {u"clipExport.exe", u"clipexport"},
        {u"C:\\Apps\\Clip.Export.Tool.exe", u"Clip"},
        {u"/opt/Tools.d/ClipExport", u"Clipexport"},
        {u"C:\\Tools.v2\\ClipExport.exe", u"Clipexport"},
        {u"Z:/home/user/ClipExport.exe", u"Clipexport"},
        {u"C:\\Apps\\X2Y.exe", u"X2y"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(TitleFromExeName(in), String(out)) << Show(in);
    }
}

TEST(Utf8, RoundTripsEveryPlane) {
    // The length 10 (3 + 1 + 6) keeps the part after the embedded NUL, where the plain literal
    // would end. U+FFFF is the last code point held in one UTF-16 unit; U+10000 and U+10FFFF are
    // the first and last that need a surrogate pair.
    const String texts[] = {
        u"",
        u"plain ASCII",
        String(u"nul\0inside", 10),
        u"Z\u00FCrich \u00E9t\u00E9",
        u"\u20AC \u4E2D\u6587 \uFFFF \uE000",
        u"\U0001F600 \U00010000 \U0010FFFF",
    };
    for (const String& s : texts) {
        EXPECT_EQ(FromUtf8(ToUtf8(s)), s) << Show(s);
    }
    // Fixed bytes, since a round trip would also succeed if both directions shared a mistake. The
    // second case is the pair D83D DE00, which must join into one four-byte sequence and not
    // become two of three bytes.
    EXPECT_EQ(ToUtf8(u"\u20AC"), "\xE2\x82\xAC");
    EXPECT_EQ(ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
    // FF never occurs in UTF-8, 80 is a continuation byte without a lead, and C3 is a lead without
    // its continuation. The "A" after C3 must survive. The literals are split because a hex escape
    // would take the following "b" or "A" as another digit.
    const std::pair<std::string, const char16_t*> cases[] = {
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"a\x80"
         "b",
         u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"},
        {"\xC3"
         "A",
         u"\uFFFDA"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(FromUtf8(in), String(out)) << in;
    }
}

// Sequences that are malformed as a whole: however many U+FFFD they give, they give nothing
// else, and the text around them survives.
TEST(Utf8, MalformedSequencesDecodeToNothingButReplacementCharacters) {
    // Decoded without checks, C0 AF would give 0x2F, ED A0 80 would give the surrogate D800, and
    // F4 90 80 80 would give 0x110000, one past the last code point.
    const std::string bad[] = {
        "\xC0\xAF",         // overlong "/"
        "\xE0\x80\xAF",     // overlong "/" again
        "\xED\xA0\x80",     // an encoded surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xE2\x82",         // cut short
        "\xF0\x9F\x98",     // cut short
    };
    for (const std::string& b : bad) {
        // The two markers show whether the decoder swallows a neighbour, above all the ">" after a
        // sequence that is cut short.
        const String out = FromUtf8("<" + b + ">");
        // Three units are the least possible: both markers and one U+FFFD. ASSERT ends the test
        // here because front, back and size() - 2 below need a string of at least two.
        ASSERT_GE(out.size(), 3u) << b;
        EXPECT_EQ(out.front(), u'<');
        EXPECT_EQ(out.back(), u'>');
        const String middle = out.substr(1, out.size() - 2);
        EXPECT_EQ(middle.find_first_not_of(u'\uFFFD'), String::npos) << Show(out);
    }
}

// EF BF BD is U+FFFD in UTF-8. The cases are a high surrogate at the end of the text, a low one
// with no high before it, and a high one before an ordinary letter, which must be kept.
TEST(Utf8, LoneSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ(ToUtf8(String(1, static_cast<Char>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(ToUtf8(String(1, static_cast<Char>(0xDC00)) + u"x"), "\xEF\xBF\xBDx");
    // A high surrogate followed by something other than a low one.
    EXPECT_EQ(ToUtf8(String(1, static_cast<Char>(0xD83D)) + u"A"), "\xEF\xBF\xBD"
                                                                   "A");
}

} // namespace
