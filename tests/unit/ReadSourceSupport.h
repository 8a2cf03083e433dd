// What the read-source tests share: a datagram socket pair, a recorder the
// handlers report to, and a bounded wait.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "platform/Dispatch.h"
#include "platform/UniqueFd.h"

namespace dispatch_testing {

using namespace std::chrono_literals;
using platform::UniqueFd;
using platform::dispatch::QoS;
using platform::dispatch::ReadSource;

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
  }
  void send(char byte) const { ASSERT_EQ(::send(writer.get(), &byte, 1, 0), 1); }
  UniqueFd reader;
  UniqueFd writer;
};

// A small recorder the handlers report to; the test waits on it.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;

  // Notifies under the lock: the waiter may destroy this as soon as it wakes.
  void add(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
    changed.notify_all();
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return log.size() >= count; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return log;
  }
};

using testing_support::eventually;

inline std::shared_ptr<ReadSource> makeSource(int fd, Events& events) {
  auto source = ReadSource::create(fd, platform::dispatch::globalQueue(QoS::UserInteractive));
  source->setEventHandler([fd, &events] {
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) == 1) events.add(std::string("event ") + byte);
  });
  source->setCancelHandler([&events] { events.add("cancel"); });
  return source;
}

}  // namespace dispatch_testing
