#include "Unit1.h"

void TForm1::SaveFile(const String& ClipboardFormat, const String& FileName) {
    const UINT Format = RegisterClipboardFormatW(ClipboardFormat.w_str());
    if (!Clipboard()->HasFormat(static_cast<Word>(Format))) {
        Application->MessageBox(u"Clipboard does not contain " + ClipboardFormat, nullptr,
                                MB_ICONERROR);
        return;
    }

    // Held open from before the file is created until after it is closed, so the handle stays
    // valid while its block is written; closed on every path, the stream released first.
    Clipboard()->Open();
    {
        Finally ReleaseClipboard([] { Clipboard()->Close(); });
        TFileStream Stream(FileName, fmCreate);

        const HGLOBAL Data = Clipboard()->GetAsHandle(static_cast<Word>(Format));
        const SIZE_T Size = GlobalSize(Data);
        const void* const Block = GlobalLock(Data);
        Finally UnlockBlock([Data] { GlobalUnlock(Data); });
        Stream.WriteBuffer(Block, Size);
    }

    // Only now, with file and clipboard closed, so other programs can use the clipboard while
    // the user reads the box.
    Application->MessageBox(FileName + u" is saved!", nullptr, MB_ICONINFORMATION);
}
