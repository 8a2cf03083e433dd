#include "EpollHook.h"

#include <dlfcn.h>
#include <sys/epoll.h>

#include <atomic>

#include "HookHold.h"

namespace epoll_hook {
namespace {

HookHold& hold() {
  static HookHold instance;
  return instance;
}

// The epoll descriptor last waited on: the engine's, once it runs.
std::atomic<int> lastWaitedOn{-1};

}  // namespace

void holdNextReport() {
  hold().arm(lastWaitedOn.load());
}

bool waitUntilHeld(std::chrono::milliseconds timeout) {
  return hold().waitUntilHeld(timeout);
}

void release() {
  hold().release();
}

}  // namespace epoll_hook

// The next definition is the C library's, or a sanitizer's interceptor in front of it.
extern "C" int epoll_wait(int epfd, epoll_event* events, int maxevents, int timeout) {
  using EpollWait = int (*)(int, epoll_event*, int, int);
  static const EpollWait next = reinterpret_cast<EpollWait>(::dlsym(RTLD_NEXT, "epoll_wait"));
  epoll_hook::lastWaitedOn.store(epfd);
  const int n = next(epfd, events, maxevents, timeout);
  if (n > 0) epoll_hook::hold().pass(epfd);
  return n;
}
