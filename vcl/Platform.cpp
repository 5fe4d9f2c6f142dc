#include "Platform.h"

#include "Resources.h"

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

SystemClipboard& Clipboard() {
    return installedClipboard ? *installedClipboard : DefaultClipboard();
}
SystemFiles& Files() {
    return installedFiles ? *installedFiles : DefaultFiles();
}
SystemUi& Ui() {
    return installedUi ? *installedUi : DefaultUi();
}

THandle SystemUi::CreateApplicationWindow(const String&) {
    return nullptr;
}
std::string_view SystemUi::LayoutResource(const String& Name) {
    return FindEmbeddedResource(Name);
}
int SystemUi::DensityAt(int, int) {
    return 96;
}
std::unique_ptr<NativeForm> SystemUi::CreateForm(const NativeFormSpec&, NativeFormEvents&) {
    return nullptr;
}
void SystemUi::RunLoop() {}
void SystemUi::QuitLoop() {}

SystemClipboard* InstallClipboard(SystemClipboard* r) {
    return Swap(installedClipboard, r);
}
SystemFiles* InstallFiles(SystemFiles* r) {
    return Swap(installedFiles, r);
}
SystemUi* InstallUi(SystemUi* r) {
    return Swap(installedUi, r);
}

} // namespace vcl::platform
