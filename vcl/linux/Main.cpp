// The program's entry on Linux: sets the process up, then enters the application's entry, as
// Windows does.
#include "../shim/WinApi.h"
#include "Backend.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int);

int main() {
    vcl::platform::KeepHeapWarm();
    static vcl::WideChar empty[1] = {0};
    return wWinMain(nullptr, nullptr, empty, 1);
}
