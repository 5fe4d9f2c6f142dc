#include "Unit1.h"

TForm1* Form1 = nullptr;

const TPublishedInfo TForm1::Published = TPublished<TForm1>(u"TForm1")
                                             .Field(u"Button1", &TForm1::Button1)
                                             .Field(u"Button2", &TForm1::Button2)
                                             .Field(u"Button3", &TForm1::Button3)
                                             .Method(u"Button1Click", &TForm1::Button1Click)
                                             .Method(u"Button2Click", &TForm1::Button2Click)
                                             .Method(u"Button3Click", &TForm1::Button3Click);

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {}

void TForm1::Button1Click(TObject*) {
    SaveFile(u"Rich Text Format", u"Clipboard.rtf");
}

void TForm1::Button2Click(TObject*) {
    SaveFile(u"HTML Format", u"Clipboard.html");
}

void TForm1::Button3Click(TObject*) {
    SaveFile(u"Quzelle Format", u"Clipboard.qzf");
}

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
