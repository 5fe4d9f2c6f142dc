// The clock and the bounds of every wait on Linux: the clipboard's transports and the file writes
// measure against the same idle limit.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>

namespace vcl::platform::posix {

// How long the other side (a clipboard owner, a FIFO's reader) may stay silent before the wait
// is given up: Xt's selection time-out, long enough for an owner that renders its data on
// request.
constexpr int IdleLimitMs = 5000;

// Milliseconds on the monotonic clock.
inline std::int64_t NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What is left until DeadlineMs, as a poll time-out: 0 once it has passed.
inline int MsUntil(std::int64_t DeadlineMs) {
    return static_cast<int>(std::clamp<std::int64_t>(DeadlineMs - NowMs(), 0, INT_MAX));
}

// Waits until Fd is readable or TimeoutMs has passed, whichever comes first; may return earlier
// (it may run the program's own event loop meanwhile, which may read a display's events).
using Waiter = std::function<void(int Fd, int TimeoutMs)>;

} // namespace vcl::platform::posix
