#include "RecvHook.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include "HookHold.h"

namespace recv_hook {
namespace {

HookHold& hold() {
  static HookHold instance;
  return instance;
}

}  // namespace

void holdBeforeRecv(int fd) {
  hold().arm(fd);
}

bool waitUntilHeld(std::chrono::milliseconds timeout) {
  return hold().waitUntilHeld(timeout);
}

void release() {
  hold().release();
}

}  // namespace recv_hook

// The next definition is the C library's, or a sanitizer's interceptor in front of it.
extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const Recv next = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
  recv_hook::hold().pass(fd);
  return next(fd, buffer, length, flags);
}
