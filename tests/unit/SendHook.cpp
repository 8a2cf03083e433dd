#include "SendHook.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include "HookHold.h"

namespace send_hook {
namespace {

HookHold& hold() {
  static HookHold instance;
  return instance;
}

}  // namespace

void holdBeforeSend(int fd) {
  hold().arm(fd);
}

bool waitUntilHeld(std::chrono::milliseconds timeout) {
  return hold().waitUntilHeld(timeout);
}

void release() {
  hold().release();
}

}  // namespace send_hook

// The next definition is the C library's, or a sanitizer's interceptor in front of it.
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const Send next = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "send"));
  send_hook::hold().pass(fd);
  return next(fd, buffer, length, flags);
}
