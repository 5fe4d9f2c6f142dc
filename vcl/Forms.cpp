#include "Forms.h"

#include "Platform.h"
#include "SysUtils.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace vcl {

namespace {
TApplication theApplication;

Char LowerCase(Char c) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        return static_cast<Char>(c + 0x20);
    }
    return c;
}
} // namespace

TApplication* Application = &theApplication;

void TApplication::Initialize() {
    String error;
    if (!platform::Ui().Initialize(error)) {
        std::fprintf(stderr, "%s\n", ToUtf8(error).c_str());
        std::exit(1);
    }
}

String TApplication::Title() const {
    return title_.empty() ? TitleFromExeName(platform::Ui().ExecutableName()) : title_;
}

int TApplication::MessageBox(const String& Text, const Char* Caption, int Flags) {
    return platform::Ui().MessageBox(Text, Caption, Flags);
}

void TApplication::ShowException(const std::exception& E) {
    String text;
    if (const auto* e = dynamic_cast<const Exception*>(&E)) {
        text = e->Message();
    } else if (dynamic_cast<const std::bad_alloc*>(&E)) {
        text = u"Out of memory";
    } else {
        text = FromUtf8(E.what());
    }
    const String title = Title();
    MessageBox(ExceptionDisplayText(text), title.c_str(), mbIconError);
}

void TApplication::HandleException() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        try {
            ShowException(e);
        } catch (...) {
            // Nothing more can be shown.
        }
    } catch (...) {
        try {
            MessageBox(u"Unknown failure.", Title().c_str(), mbIconError);
        } catch (...) {
        }
    }
}

String TitleFromExeName(const String& ExeName) {
    const auto slash = ExeName.find_last_of(u"/\\");
    String name = slash == String::npos ? ExeName : String(ExeName.substr(slash + 1));
    const auto dot = name.find(u'.');
    if (dot != String::npos) {
        name.resize(dot);
    }
    for (std::size_t i = 1; i < name.size(); ++i) {
        name[i] = LowerCase(name[i]);
    }
    return name;
}

} // namespace vcl
