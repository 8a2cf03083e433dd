// Every epoll_wait() of a test binary linked with EpollHook.cpp passes through
// it, so a test can hold the thread that was just told of readiness, before it
// acts on it, and use up that readiness in the gap.
#pragma once

#include <chrono>

namespace epoll_hook {

using namespace std::chrono_literals;

// Holds the thread whose epoll_wait() next reports something, after the kernel
// has answered, until release() (or a bound, so nothing hangs).
void holdNextReport();
bool waitUntilHeld(std::chrono::milliseconds timeout = 5s);
void release();

}  // namespace epoll_hook
