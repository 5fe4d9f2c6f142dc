#include "Platform.h"

#include "Resources.h"

namespace vcl::platform {
namespace {
SystemClipboard* installedClipboard = nullptr;
unsigned clipboardInstalls = 0;
SystemFiles* installedFiles = nullptr;
SystemUi* installedUi = nullptr;
SystemWindows* installedWindows = nullptr;
FailureHandler failureHandler = nullptr;

// Returns the former content, null included, so that installing the returned value later restores
// the earlier state.
template <class T> T* Swap(T*& slot, T* replacement) {
    T* before = slot;
    slot = replacement;
    return before;
}
} // namespace

// A reference obtained here keeps naming the same object after another is installed; call again to
// get the new one.
SystemClipboard& Clipboard() {
    return installedClipboard ? *installedClipboard : DefaultClipboard();
}
SystemFiles& Files() {
    return installedFiles ? *installedFiles : DefaultFiles();
}
SystemUi& Ui() {
    return installedUi ? *installedUi : DefaultUi();
}
SystemWindows& Windows() {
    return installedWindows ? *installedWindows : DefaultWindows();
}

bool SystemFiles::Reserve(FileRef, std::uint64_t) {
    return true;
}

THandle SystemWindows::CreateApplicationWindow(const String&) {
    return nullptr;
}
std::string_view SystemWindows::LayoutResource(const String& Name) {
    return EmbeddedResource(Name);
}
std::string_view EmbeddedResource(const String& Name) {
    return FindEmbeddedResource(Name);
}
int SystemWindows::DensityAt(int, int) {
    return 96;
}
// Null makes TForm::Show raise its exception about the window that cannot be created.
std::unique_ptr<NativeForm> SystemWindows::CreateForm(const NativeFormDesign&, NativeFormEvents&) {
    return nullptr;
}
void SystemWindows::RunLoop() {}
void SystemWindows::QuitLoop() {}

SystemClipboard* InstallClipboard(SystemClipboard* r) {
    // Counts each call, even one that installs the same pointer or null again.
    ++clipboardInstalls;
    return Swap(installedClipboard, r);
}
unsigned ClipboardInstalls() {
    return clipboardInstalls;
}
SystemFiles* InstallFiles(SystemFiles* r) {
    return Swap(installedFiles, r);
}
SystemUi* InstallUi(SystemUi* r) {
    return Swap(installedUi, r);
}
SystemWindows* InstallWindows(SystemWindows* r) {
    return Swap(installedWindows, r);
}

FailureHandler InstallFailureHandler(FailureHandler Handler) {
    return Swap(failureHandler, Handler);
}

void HandleFailure() noexcept {
    if (failureHandler) {
        failureHandler();
    }
}

} // namespace vcl::platform
