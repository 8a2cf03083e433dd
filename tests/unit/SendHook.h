// Every send() of a test binary linked with SendHook.cpp passes through it, so
// a test can hold the packet-read path inside a batch, before one packet's
// send reaches the kernel, and change the provider's state in that gap.
#pragma once

#include <chrono>

namespace send_hook {

using namespace std::chrono_literals;

// Holds the thread that next sends on `fd`, before send() reaches the kernel,
// until release() (or a bound, so nothing hangs).
void holdBeforeSend(int fd);
bool waitUntilHeld(std::chrono::milliseconds timeout = 5s);
void release();

}  // namespace send_hook
