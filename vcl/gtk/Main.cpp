// The program's entry on Linux: keeps the command line, then enters the application's entry.
#include "../Forms.h"
#include "../shim/WinApi.h"

#include <vector>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int);

namespace vcl {
namespace {
std::vector<String> arguments;
} // namespace

int ParamCount() {
    return arguments.empty() ? 0 : static_cast<int>(arguments.size()) - 1;
}

String ParamStr(int Index) {
    return Index >= 0 && static_cast<std::size_t>(Index) < arguments.size() ? arguments[Index]
                                                                            : String();
}
} // namespace vcl

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        vcl::arguments.push_back(vcl::FromUtf8(argv[i]));
    }
    static vcl::WideChar empty[1] = {0};
    return wWinMain(nullptr, nullptr, empty, 1);
}
