#include "RecvHook.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace recv_hook {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  int holdFd = -1;
  bool held = false;
  bool released = false;
};

State& state() {
  static State instance;
  return instance;
}

void beforeRecv(int fd) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (fd != s.holdFd) return;
  s.holdFd = -1;
  s.held = true;
  s.changed.notify_all();
  s.changed.wait_for(lock, 10s, [&] { return s.released; });
}

}  // namespace

void holdBeforeRecv(int fd) {
  std::lock_guard lock(state().mutex);
  state().holdFd = fd;
  state().held = false;
  state().released = false;
}

bool waitUntilHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state().mutex);
  return state().changed.wait_for(lock, timeout, [] { return state().held; });
}

void release() {
  std::lock_guard lock(state().mutex);
  state().holdFd = -1;
  state().released = true;
  state().changed.notify_all();
}

}  // namespace recv_hook

// The next definition is the C library's, or a sanitizer's interceptor in front of it.
extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const Recv next = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
  recv_hook::beforeRecv(fd);
  return next(fd, buffer, length, flags);
}
