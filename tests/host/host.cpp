// Test host: runs SaveFile for each FORMAT FILE pair on the command line, in one process,
// showing failures through the application's failure display.
#include "Unit1.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    Application->Initialize();
    TForm1 Host(Application);
    for (int i = 1; i + 1 <= ParamCount(); i += 2) {
        try {
            Host.SaveFile(ParamStr(i), ParamStr(i + 1));
        } catch (...) {
            Application->HandleException();
        }
    }
    return 0;
}
