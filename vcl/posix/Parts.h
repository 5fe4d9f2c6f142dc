// The parts of the Linux backend that POSIX alone makes, for the backend's one place
// (vcl/linux/Backend.cpp).
#pragma once

#include "../Platform.h"

#include <memory>

namespace vcl::platform {

// Files over POSIX. Blocks is where the clipboard leaves the block a file is about to be
// written from: such a file is put in place only at the block's last write.
std::unique_ptr<SystemFiles> NewPosixFiles(BlockMeeting& Blocks);

} // namespace vcl::platform
