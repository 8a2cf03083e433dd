// What the libc hooks of the test binaries share: the one thread that next
// reaches the hooked call for an armed descriptor is held there until the
// test releases it, or a bound passes, so a failing test never hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class HookHold {
 public:
  void arm(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    held_ = false;
    released_ = false;
  }

  // Called by the hook with the descriptor at hand.
  void pass(int fd) {
    std::unique_lock lock(mutex_);
    // Nothing armed: a call on -1 (a bad descriptor) is no armed one either.
    if (fd_ < 0 || fd != fd_) return;
    fd_ = -1;
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
  }

  bool waitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  bool held_ = false;
  bool released_ = false;
};
