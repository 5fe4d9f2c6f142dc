// The parts of the Linux backend that POSIX alone makes, for the backend's one place
// (vcl/linux/Backend.cpp).
#pragma once

#include "../Platform.h"

#include <memory>

namespace vcl::platform {

// Files over POSIX.
std::unique_ptr<SystemFiles> NewPosixFiles();

} // namespace vcl::platform
