#pragma once

#include <vcl.h>

class TForm1 : public TForm {
public: // published: bound by name from the layout description
    TButton* Button1 = nullptr;
    TButton* Button2 = nullptr;
    TButton* Button3 = nullptr;
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Button3Click(TObject* Sender);

public:
    explicit TForm1(TComponent* Owner);

    // Saves the clipboard's block under ClipboardFormat, byte for byte, into FileName in the
    // current folder, and tells the user the outcome.
    void SaveFile(const String& ClipboardFormat, const String& FileName);

    static const TPublishedInfo Published;
};

extern TForm1* Form1;
