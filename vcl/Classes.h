// The root of the framework's classes, components that own components, and file streams.
#pragma once

#include "Platform.h"
#include "System.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace vcl {

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

struct TLayoutProperty;
class TReader;

// A component: owned by the component that takes it (InsertComponent), which destroys it; has a
// name and stored properties. Made with its owner-to-be, as the layout reader makes it.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* Owner);
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    const String& Name() const { return name_; }
    void SetName(const String& Name) { name_ = Name; }

    // Applies one stored property; false when this class has no property of that name.
    virtual bool ReadProperty(const TLayoutProperty& Property, TReader& Reader);

    // The components this one owns, in the order they were added.
    const std::vector<std::unique_ptr<TComponent>>& Components() const { return components_; }
    // Takes ownership of Component.
    void InsertComponent(std::unique_ptr<TComponent> Component);

private:
    String name_;
    std::vector<std::unique_ptr<TComponent>> components_;
};

// The one mode a file stream is opened in, as its own type: no other can be asked for.
struct TCreateMode {};
constexpr TCreateMode fmCreate{};

class TFileStream {
public:
    // fmCreate: creates FileName, or replaces an existing one with what is written, held with no
    // sharing; where the system can, the earlier file stays as it was until the content is whole
    // (SystemFiles::Create, SystemFiles::Reserve). Raises EFCreateError with the full path and
    // the system's text when that fails.
    TFileStream(const String& FileName, TCreateMode Mode);
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    // Closes the file.
    ~TFileStream();

    // Writes all Count bytes, announced first, repeating partial writes; raises EWriteError
    // once a write fails or makes no progress, or the file can't take the earlier one's place.
    // Count 0 writes nothing.
    void WriteBuffer(const void* Buffer, std::size_t Count);

private:
    platform::SystemFiles& files_;
    platform::FileRef handle_ = platform::NoFile;
};

} // namespace vcl
