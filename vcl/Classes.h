// File streams.
#pragma once

#include "Platform.h"
#include "System.h"

#include <cstddef>

namespace vcl {

constexpr Word fmCreate = 0xFF00;

class TFileStream {
public:
    // fmCreate: creates FileName, or truncates an existing one, held with no sharing.
    // Raises EFCreateError with the full path and the system's text when that fails.
    TFileStream(const String& FileName, Word Mode);
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    // Closes the file.
    ~TFileStream();

    // Writes all Count bytes, repeating partial writes; raises EWriteError once a write fails
    // or makes no progress. Count 0 writes nothing.
    void WriteBuffer(const void* Buffer, std::size_t Count);

    const String& FileName() const { return fileName_; }

private:
    platform::SystemFiles& files_;
    String fileName_;
    platform::FileRef handle_ = platform::NoFile;
};

} // namespace vcl
