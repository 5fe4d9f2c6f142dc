#include "SysUtils.h"

#include "Platform.h"

namespace vcl {

const Char* const SCannotOpenClipboard = u"Cannot open clipboard: %s";
const Char* const SFCreateErrorEx = u"Cannot create file \"%s\". %s";
const Char* const SWriteError = u"Stream write error";

Exception::Exception(String Msg) : message_(std::move(Msg)), utf8_(ToUtf8(message_)) {}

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
        out += Pattern[i];
    }
    return out;
}

String TrimErrorText(String Text) {
    while (!Text.empty() && (Text.back() <= u' ' || Text.back() == u'.')) {
        Text.pop_back();
    }
    return Text;
}

String SysErrorMessage(int ErrorCode) {
    return TrimErrorText(platform::SystemErrorText(ErrorCode));
}

String ExpandFileName(const String& FileName) {
    return platform::Files().FullPath(FileName);
}

String ExceptionDisplayText(const String& Message) {
    String text = Message;
    if (!text.empty() && text.back() > u'.') {
        text += u'.';
    }
    return text;
}

} // namespace vcl
