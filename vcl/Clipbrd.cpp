#include "Clipbrd.h"

#include "Finally.h"
#include "SysUtils.h"

namespace vcl {
namespace {
// The window the system clipboard is opened for; null: the backend's own.
THandle ownerWindow = nullptr;

// Runs a call of the system clipboard, what the backend reports turned into the framework's
// failures.
template <class Call> auto Reported(Call&& SystemCall) -> decltype(SystemCall()) {
    try {
        return SystemCall();
    } catch (const platform::TransferBroken& broken) {
        throw ClipboardTransferError(broken.Why());
    } catch (const platform::ClipboardRefused& refused) {
        throw ClipboardOpenError(refused.Error());
    } catch (const platform::StoreFailed&) {
        // As a failed write of the file would be: the block goes where the file goes.
        throw EWriteError(SWriteError);
    }
}
} // namespace

void SetClipboardWindow(THandle Window) {
    ownerWindow = Window;
}

TClipboard::TClipboard(platform::SystemClipboard& System) : system_(System) {}

TClipboard::~TClipboard() {
    if (openCount_ > 0) {
        system_.Close();
    }
}

void TClipboard::Open() {
    if (openCount_ == 0) {
        int error = 0;
        if (!system_.Open(ownerWindow, error)) {
            throw ClipboardOpenError(error);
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
    return Reported([&] { return system_.IsFormatAvailable(Format); });
}

THandle TClipboard::GetAsHandle(Word Format) {
    Open();
    // Balanced also when the system's call raises, so the count stays true.
    Finally balance([this] { Close(); });
    return Reported([&] { return system_.GetData(Format); });
}

namespace {
// Never destroyed at the end: it lives to the end of the process, past every static of the
// backend.
TClipboard* instance = nullptr;
unsigned instanceInstalls = 0; // platform::ClipboardInstalls() when it was made
} // namespace

TClipboard* Clipboard() {
    if (instance && instanceInstalls != platform::ClipboardInstalls()) {
        // The system clipboard it counted opens of is no longer the one in use, and may be gone:
        // nothing of it is closed.
        instance->openCount_ = 0;
        delete instance;
        instance = nullptr;
    }
    if (!instance) {
        instance = new TClipboard(platform::Clipboard());
        instanceInstalls = platform::ClipboardInstalls();
    }
    return instance;
}

} // namespace vcl
