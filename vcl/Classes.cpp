#include "Classes.h"

#include "SysUtils.h"

namespace vcl {

TFileStream::TFileStream(const String& FileName, TCreateMode) : files_(platform::Files()) {
    int error = 0;
    handle_ = files_.Create(FileName, error);
    if (handle_ == platform::NoFile) {
        // Thrown from the constructor, so the destructor does not run and NoFile is never passed
        // to Close.
        throw EFCreateError(
            Format(SFCreateErrorEx, {ExpandFileName(FileName), SysErrorMessage(error)}));
    }
}

TFileStream::~TFileStream() {
    files_.Close(handle_);
}

void TFileStream::WriteBuffer(const void* Buffer, std::size_t Count) {
    // A block that would not lock has no address to write from.
    if (Buffer == nullptr && Count > 0) {
        throw EWriteError(SWriteError);
    }
    // Announced first: where the file takes an earlier one's place only when whole, a count of
    // 0 makes it whole here, and a full disk can fail before any earlier byte is touched.
    if (!files_.Reserve(handle_, Count)) {
        throw EWriteError(SWriteError);
    }
    const auto* next = static_cast<const unsigned char*>(Buffer);
    while (Count > 0) {
        const std::int64_t written = files_.Write(handle_, next, Count);
        if (written <= 0 || static_cast<std::uint64_t>(written) > Count) {
            throw EWriteError(SWriteError);
        }
        next += written;
        Count -= static_cast<std::size_t>(written);
    }
}

} // namespace vcl

namespace vcl {

TComponent::TComponent(TComponent*) {}

bool TComponent::ReadProperty(const TLayoutProperty&, TReader&) {
    return false;
}

void TComponent::InsertComponent(std::unique_ptr<TComponent> Component) {
    components_.push_back(std::move(Component));
}

} // namespace vcl
