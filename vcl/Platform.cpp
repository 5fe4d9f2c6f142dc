#include "Platform.h"

namespace vcl::platform {
namespace {
SystemClipboard* installedClipboard = nullptr;
SystemFiles* installedFiles = nullptr;
SystemUi* installedUi = nullptr;

template <class T> T* Swap(T*& slot, T* replacement) {
    T* before = slot;
    slot = replacement;
    return before;
}
} // namespace

SystemClipboard& Clipboard() { return installedClipboard ? *installedClipboard : DefaultClipboard(); }
SystemFiles& Files() { return installedFiles ? *installedFiles : DefaultFiles(); }
SystemUi& Ui() { return installedUi ? *installedUi : DefaultUi(); }

SystemClipboard* InstallClipboard(SystemClipboard* r) { return Swap(installedClipboard, r); }
SystemFiles* InstallFiles(SystemFiles* r) { return Swap(installedFiles, r); }
SystemUi* InstallUi(SystemUi* r) { return Swap(installedUi, r); }

} // namespace vcl::platform
