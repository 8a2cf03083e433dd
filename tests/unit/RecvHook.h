// Every recv() of a test binary linked with RecvHook.cpp passes through it, so
// a test can hold a thread after the readiness report and before the receive
// itself, and change the socket's state in that gap.
#pragma once

#include <chrono>

namespace recv_hook {

using namespace std::chrono_literals;

// Holds the thread that next receives on `fd`, before recv() reaches the
// kernel, until release() (or a bound, so nothing hangs).
void holdBeforeRecv(int fd);
bool waitUntilHeld(std::chrono::milliseconds timeout = 5s);
void release();

}  // namespace recv_hook
