#include "Clipbrd.h"

#include "Finally.h"
#include "Forms.h"
#include "SysUtils.h"

namespace vcl {

TClipboard::TClipboard(platform::SystemClipboard& System) : system_(System) {}

TClipboard::~TClipboard() {
    if (openCount_ > 0) {
        system_.Close();
    }
}

void TClipboard::Open() {
    if (openCount_ == 0) {
        int error = 0;
        THandle owner = Application ? Application->Handle() : nullptr;
        if (!system_.Open(owner, error)) {
            throw EClipboardException(Format(SCannotOpenClipboard, {SysErrorMessage(error)}));
        }
    }
    ++openCount_;
}

void TClipboard::Close() {
    if (openCount_ == 0) {
        return;
    }
    if (--openCount_ == 0) {
        system_.Close();
    }
}

bool TClipboard::HasFormat(Word Format) {
    return system_.IsFormatAvailable(Format);
}

THandle TClipboard::GetAsHandle(Word Format) {
    Open();
    // Balanced also when the system's call raises, so the count stays true.
    Finally balance([this] { Close(); });
    return system_.GetData(Format);
}

namespace {
// Never destroyed: it lives to the end of the process, past every static of the backend.
TClipboard* instance = nullptr;
} // namespace

TClipboard* Clipboard() {
    if (!instance) {
        instance = new TClipboard(platform::Clipboard());
    }
    return instance;
}

TClipboard* SetClipboard(TClipboard* NewClipboard) {
    TClipboard* before = instance;
    instance = NewClipboard;
    return before;
}

} // namespace vcl
