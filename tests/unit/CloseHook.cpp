#include "CloseHook.h"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "HookHold.h"

namespace close_hook {
namespace {

struct State {
  std::mutex mutex;
  std::unordered_map<int, int> counts;
  HookHold hold;
};

State& state() {
  static State instance;
  return instance;
}

void afterClose(int fd) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    ++s.counts[fd];
  }
  s.hold.pass(fd);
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
  state().hold.arm(fd);
}

bool waitUntilHeld(std::chrono::milliseconds timeout) {
  return state().hold.waitUntilHeld(timeout);
}

void release() {
  state().hold.release();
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
