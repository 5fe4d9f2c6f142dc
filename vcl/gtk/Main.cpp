// The program's entry on Linux: enters the application's entry, as Windows does.
#include "../shim/WinApi.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int);

int main() {
    static vcl::WideChar empty[1] = {0};
    return wWinMain(nullptr, nullptr, empty, 1);
}
