#pragma once

#include <vcl.h>

class TForm1 {
public:
    // Saves the clipboard's block under ClipboardFormat, byte for byte, into FileName in the
    // current folder, and tells the user the outcome.
    void SaveFile(const String& ClipboardFormat, const String& FileName);
};
