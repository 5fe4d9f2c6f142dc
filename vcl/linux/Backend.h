// What the Linux backend's one place (Backend.cpp) offers the process entry.
#pragma once

namespace vcl::platform {

// The process-wide allocator settings for large transfers; called first thing at start-up.
void KeepHeapWarm();

} // namespace vcl::platform
