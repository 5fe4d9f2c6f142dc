#include "WinApi.h"

#include "../Platform.h"

UINT RegisterClipboardFormatW(LPCWSTR lpszFormat) {
    return vcl::platform::Clipboard().RegisterFormat(vcl::String(lpszFormat));
}

SIZE_T GlobalSize(HGLOBAL hMem) {
    return vcl::platform::Clipboard().BlockSize(hMem);
}

LPVOID GlobalLock(HGLOBAL hMem) {
    return vcl::platform::Clipboard().Lock(hMem);
}

BOOL GlobalUnlock(HGLOBAL hMem) {
    return vcl::platform::Clipboard().Unlock(hMem) ? 1 : 0;
}
