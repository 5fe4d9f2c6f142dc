/*
 * Holds the message texts and turns them into finished strings and exceptions. Format fills the
 * placeholders of a text; the error functions obtain a reason, from the platform by code or from
 * the texts here, and put it into a message. The two clipboard functions return their exception
 * rather than throw it, leaving the throw to the caller. File names are expanded by the platform
 * layer.
 */
#include "SysUtils.h"

#include "Platform.h"

#include <string>

namespace vcl {

// Placeholders are filled by position, so the number and order of "%s" in a text must agree with
// the arguments at its Format calls. SErrorReading, for one, takes the component, the property and
// the reason in that order.
const Char* const SCannotOpenClipboard = u"Cannot open clipboard: %s";
const Char* const SFCreateErrorEx = u"Cannot create file \"%s\". %s";
const Char* const SWriteError = u"Stream write error";
const Char* const SCannotGetClipboardData = u"Cannot get clipboard data: %s";
const Char* const SClipboardOwnerSilent = u"the program holding the clipboard stopped answering";
const Char* const SClipboardOwnerQuit =
    u"the program holding the clipboard quit during the transfer";
const Char* const SClipboardDisplayLost = u"the connection to the X display was lost";
const Char* const SClipboardCompositorLost = u"the connection to the Wayland display was lost";
const Char* const SClipboardDataChanged =
    u"the program holding the clipboard changed the data during the transfer";
const Char* const SCannotOpenDisplay = u"%s: cannot open display %s";
const Char* const SDisplayNotSet = u"(DISPLAY is not set)";
const Char* const SUnknownError = u"Unknown error %s";
const Char* const SOutOfMemory = u"Out of memory";
const Char* const SUnknownFailure = u"Unknown failure.";
const Char* const SResourceNotFound = u"Resource %s not found";
const Char* const SCannotCreateWindow = u"Cannot create the window of %s";
const Char* const SLayoutOfOtherClass = u"The layout describes a %s, not a %s";
const Char* const SClassNotFound = u"Class %s not found";
const Char* const SFieldDoesNotExist = u"Field %s.%s does not exist";
const Char* const SFieldOfOtherClass = u"Field %s.%s is not a %s";
const Char* const SCannotHoldComponents = u"A %s cannot hold components";
const Char* const SErrorReading = u"Error reading %s.%s: %s";
const Char* const SPropertyDoesNotExist = u"Property %s does not exist";
const Char* const SInvalidPropertyValue = u"Invalid property value";
const Char* const SMethodDoesNotExist = u"Method %s does not exist";
const Char* const SInvalidLayout = u"Invalid layout description, line %s: %s";
const Char* const SLayoutTextAfterEnd = u"text after the last \"end\"";
const Char* const SLayoutNameExpected = u"a name was expected";
const Char* const SLayoutCharExpected = u"\"%s\" was expected";
const Char* const SLayoutEndMissing = u"\"end\" is missing";
const Char* const SLayoutValueExpected = u"a value was expected";
const Char* const SLayoutLineGoesOn = u"the line goes on after the value";
const Char* const SLayoutNumberExpected = u"a number was expected";
const Char* const SLayoutNumberTooLarge = u"the number is too large";
const Char* const SLayoutStringNotClosed = u"the string is not closed";
const Char* const SLayoutCharCodeOutOfRange = u"the character code is out of range";
const Char* const SLayoutStringExpected = u"a string was expected";

// The UTF-8 copy is made from message_ because Msg has been moved from by then. This relies on
// message_ being declared before utf8_, as members are initialised in declaration order.
// Converting here lets what() return a pointer without any work that could throw.
Exception::Exception(String Msg) : message_(std::move(Msg)), utf8_(ToUtf8(message_)) {}

// Works in one pass and does not scan inserted arguments again, so a "%s" inside a file name stays
// as it is. Missing arguments leave nothing in their place and surplus ones are ignored. "%s of
// 100%%" with "5" gives "5 of 100%".
String Format(const String& Pattern, std::initializer_list<String> Args) {
    String out;
    auto next = Args.begin();
    for (std::size_t i = 0; i < Pattern.size(); ++i) {
        if (Pattern[i] == u'%' && i + 1 < Pattern.size()) {
            if (Pattern[i + 1] == u's') {
                if (next != Args.end()) {
                    out += *next++;
                }
                ++i;
                continue;
            }
            if (Pattern[i + 1] == u'%') {
                out += u'%';
                ++i;
                continue;
            }
        }
        // A "%" at the end or before any other character is copied unchanged.
        out += Pattern[i];
    }
    return out;
}

String TrimErrorText(String Text) {
    // The comparison with a space also covers tabs and line ends, so "Access denied.\r\n" becomes
    // "Access denied". A text made only of such characters ends up empty, which SysErrorMessage
    // treats as no text.
    while (!Text.empty() && (Text.back() <= u' ' || Text.back() == u'.')) {
        Text.pop_back();
    }
    return Text;
}

String SysErrorMessage(int ErrorCode) {
    String text = TrimErrorText(platform::SystemErrorText(ErrorCode));
    // A code the system has no text for still says which error it was, as strerror does.
    if (text.empty()) {
        // The cast makes a negative code print as a large positive number: -1 becomes 4294967295
        // where unsigned long has 32 bits.
        const std::string number = std::to_string(static_cast<unsigned long>(ErrorCode));
        text = Format(SUnknownError, {FromUtf8(number)});
    }
    return text;
}

EClipboardException ClipboardOpenError(int ErrorCode) {
    return EClipboardException(Format(SCannotOpenClipboard, {SysErrorMessage(ErrorCode)}));
}

EClipboardException ClipboardTransferError(platform::Breakdown Why) {
    // The starting value serves DataInconsistent, whose case only breaks, and would also serve a
    // value outside the listed cases.
    const Char* reason = SClipboardDataChanged;
    switch (Why) {
    case platform::Breakdown::OwnerSilent:
        reason = SClipboardOwnerSilent;
        break;
    case platform::Breakdown::OwnerQuit:
        reason = SClipboardOwnerQuit;
        break;
    case platform::Breakdown::DisplayLost:
        reason = SClipboardDisplayLost;
        break;
    case platform::Breakdown::CompositorLost:
        reason = SClipboardCompositorLost;
        break;
    case platform::Breakdown::DataInconsistent:
        break;
    }
    return EClipboardException(Format(SCannotGetClipboardData, {reason}));
}

String ExpandFileName(const String& FileName) {
    return platform::Files().FullPath(FileName);
}

String ExceptionDisplayText(const String& Message) {
    String text = Message;
    // By character code, "Stream write error" gains a full stop and so does a text ending in "?",
    // while one ending in ")" or "!" does not.
    if (!text.empty() && text.back() > u'.') {
        text += u'.';
    }
    return text;
}

} // namespace vcl
