#include "CloseHook.h"

#include <dlfcn.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace close_hook {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<int, int> counts;
  int holdFd = -1;
  bool held = false;
  bool released = false;
};

State& state() {
  static State instance;
  return instance;
}

void afterClose(int fd) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  ++s.counts[fd];
  if (fd != s.holdFd) return;
  s.holdFd = -1;
  s.held = true;
  s.changed.notify_all();
  s.changed.wait_for(lock, 10s, [&] { return s.released; });
}

}  // namespace

void resetCounts() {
  std::lock_guard lock(state().mutex);
  state().counts.clear();
}

int timesClosed(int fd) {
  std::lock_guard lock(state().mutex);
  auto it = state().counts.find(fd);
  return it == state().counts.end() ? 0 : it->second;
}

void holdAfterClose(int fd) {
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

}  // namespace close_hook

// The next definition is the C library's, or a sanitizer's interceptor in
// front of it, so the sanitizers still see every close.
extern "C" int close(int fd) {
  using Close = int (*)(int);
  static const Close next = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  const int result = next(fd);
  const int error = errno;
  close_hook::afterClose(fd);
  errno = error;
  return result;
}
