// Placeholder: the system clipboard over X11.
#include "../Platform.h"

namespace vcl::platform {
namespace {

class X11Clipboard final : public SystemClipboard {
public:
    unsigned RegisterFormat(const String&) override { return 0; }
    bool IsFormatAvailable(unsigned) override { return false; }
    bool Open(THandle, int&) override { return true; }
    void Close() override {}
    THandle GetData(unsigned) override { return nullptr; }
    std::size_t BlockSize(THandle) override { return 0; }
    void* Lock(THandle) override { return nullptr; }
    bool Unlock(THandle) override { return false; }
};

} // namespace

SystemClipboard& DefaultClipboard() {
    static auto* clipboard = new X11Clipboard();
    return *clipboard;
}

} // namespace vcl::platform
