// No sharing, on Linux.
#pragma once

namespace vcl::platform::posix {

// Whether another holder has a lock of any kind on the file. Linux keeps flock apart from the
// record locks (POSIX and open-file-description ones), so both are asked, and both are taken
// for as long as Fd stays open. Where the file system has no locks, they are simply not there.
bool HeldElsewhere(int Fd);

} // namespace vcl::platform::posix
