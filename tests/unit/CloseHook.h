// Every close() of a test binary linked with CloseHook.cpp passes through it
// (the executable's definition comes before the C library's), so a test can
// count which descriptors were closed and widen the gap right after one close.
#pragma once

#include <chrono>

namespace close_hook {

using namespace std::chrono_literals;

// Forgets earlier counts; closes are counted from here on.
void resetCounts();
// How often this number was closed since resetCounts().
int timesClosed(int fd);

// Holds the thread that next closes `fd`, after the descriptor is closed and
// before close() returns, until release() (or a bound, so nothing hangs).
void holdAfterClose(int fd);
bool waitUntilHeld(std::chrono::milliseconds timeout = 5s);
void release();

}  // namespace close_hook
