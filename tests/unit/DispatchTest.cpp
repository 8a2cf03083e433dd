#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace {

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

template <typename Predicate>
bool testingEventually(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<ReadSource> makeSource(int fd, Events& events) {
  auto source = ReadSource::create(fd, platform::dispatch::globalQueue(QoS::UserInteractive));
  source->setEventHandler([fd, &events] {
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) == 1) events.add(std::string("event ") + byte);
  });
  source->setCancelHandler([&events] { events.add("cancel"); });
  return source;
}

TEST(ReadSourceTest, InactiveUntilResumedThenOneEventPerDatagramInOrder) {
  SocketPair pair;
  Events events;
  auto source = makeSource(pair.reader.get(), events);
  pair.send('a');
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events.snapshot().empty());

  source->resume();
  pair.send('b');
  pair.send('c');
  ASSERT_TRUE(events.waitFor(3));
  source->cancel();
  ASSERT_TRUE(events.waitFor(4));
  EXPECT_EQ(events.snapshot(),
            (std::vector<std::string>{"event a", "event b", "event c", "cancel"}));
}

TEST(ReadSourceTest, HandlerInvocationsNeverOverlap) {
  SocketPair pair;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> handled{0};
  const int fd = pair.reader.get();
  auto source = ReadSource::create(fd, platform::dispatch::globalQueue(QoS::UserInteractive));
  source->setEventHandler([&, fd] {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::sleep_for(1ms);
    char byte;
    if (::recv(fd, &byte, 1, 0) == 1) handled.fetch_add(1);
    inside.fetch_sub(1);
  });
  source->setCancelHandler([] {});
  source->resume();
  for (int i = 0; i < 50; ++i) pair.send('x');
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handled.load() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(handled.load(), 50);
  EXPECT_EQ(overlaps.load(), 0);
  source->cancel();
}

TEST(ReadSourceTest, CancelWhileHandlerRunsWaitsForItThenRunsCancelHandlerOnce) {
  SocketPair pair;
  Events events;
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  const int fd = pair.reader.get();
  auto source = ReadSource::create(fd, platform::dispatch::globalQueue(QoS::UserInteractive));
  std::atomic<int> invocations{0};
  source->setEventHandler([&, fd] {
    if (invocations.fetch_add(1) == 0) {
      entered.set_value();
      releaseFuture.wait();
    }
    char byte;
    (void)::recv(fd, &byte, 1, 0);
    events.add("event");
  });
  source->setCancelHandler([&] { events.add("cancel"); });
  source->resume();
  pair.send('1');
  pair.send('2');  // still queued when the cancel comes: must never be handled
  entered.get_future().wait();

  source->cancel();
  source->cancel();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events.snapshot().empty())
      << "cancel handler ran while the event handler was running";

  release.set_value();
  ASSERT_TRUE(events.waitFor(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"event", "cancel"}));
  EXPECT_EQ(invocations.load(), 1);
  EXPECT_TRUE(source->isCancelled());
}

TEST(ReadSourceTest, DroppingTheLastReferenceCancelsAResumedSource) {
  SocketPair pair;
  Events events;
  auto source = makeSource(pair.reader.get(), events);
  source->resume();
  source.reset();
  ASSERT_TRUE(events.waitFor(1));
  pair.send('z');
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"cancel"}));
}

TEST(ReadSourceTest, SourceOnASilentSocketCostsNoCpu) {
  SocketPair pair;
  Events events;
  auto source = makeSource(pair.reader.get(), events);
  source->resume();
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(500ms);
  const auto used = cpu() - before;
  EXPECT_LT(used, 50ms) << "idle source used "
                        << std::chrono::duration_cast<std::chrono::microseconds>(used).count()
                        << "us of CPU";
  source->cancel();
  EXPECT_TRUE(events.waitFor(1));
}

TEST(ReadSourceTest, SourceAddedWhileALoneSourcesHandlerRunsIsServedAtOnce) {
  SocketPair slowPair;
  SocketPair otherPair;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  const int slowFd = slowPair.reader.get();
  auto slow = ReadSource::create(slowFd, platform::dispatch::globalQueue(QoS::UserInteractive));
  std::atomic<int> slowRuns{0};
  slow->setEventHandler([&, slowFd] {
    char byte;
    (void)::recv(slowFd, &byte, 1, 0);
    if (slowRuns.fetch_add(1) == 0) {
      entered.set_value();
      released.wait_for(10s);
    }
  });
  slow->setCancelHandler([] {});
  slow->resume();
  slowPair.send('s');
  entered.get_future().wait();
  slowPair.send('t');  // readable again while its first handler still runs

  Events events;
  auto other = makeSource(otherPair.reader.get(), events);
  other->resume();
  otherPair.send('o');
  EXPECT_TRUE(events.waitFor(1, 3s)) << "the new source waited for the other's handler";
  EXPECT_EQ(slowRuns.load(), 1) << "a source's handler ran twice at once";

  release.set_value();
  EXPECT_TRUE(testingEventually([&] { return slowRuns.load() == 2; }));
  slowPair.send('u');
  EXPECT_TRUE(testingEventually([&] { return slowRuns.load() == 3; }));
  otherPair.send('p');
  EXPECT_TRUE(events.waitFor(2));
  slow->cancel();
  other->cancel();
  EXPECT_TRUE(events.waitFor(3));  // its cancel handler is done with `events`
}

TEST(ReadSourceTest, ADescriptorEpollRefusesIsReported) {
  platform::LogCapture log;
  UniqueFd file(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  const std::string refused = " cannot be watched and will not report: Operation not permitted";
  struct Case {
    const char* what;
    bool atResume;  // else: refused when put back after a handed-off run
  };
  for (const Case& c : {Case{"at resume", true}, Case{"after a handed-off run", false}}) {
    SCOPED_TRACE(c.what);
    log.clear();
    SocketPair pair;
    SocketPair second;  // a second source, so the leader hands each run off
    Events events;
    auto keepsOthersHandedOff = makeSource(second.reader.get(), events);
    keepsOthersHandedOff->resume();
    const int fd = pair.reader.get();
    if (c.atResume) {
      ASSERT_EQ(::dup2(file.get(), fd), fd);
    }
    auto source = ReadSource::create(fd, platform::dispatch::globalQueue(QoS::UserInteractive));
    std::atomic<int> runs{0};
    source->setEventHandler([&, fd] {
      char byte;
      (void)::recv(fd, &byte, 1, 0);
      // A regular file on the same number: epoll will not take it back.
      if (::dup2(file.get(), fd) == fd) runs.fetch_add(1);
    });
    source->setCancelHandler([] {});
    source->resume();
    if (!c.atResume) {
      pair.send('x');
      ASSERT_TRUE(testingEventually([&] { return runs.load() == 1; }));
    }
    const std::string expected = "read source on descriptor " + std::to_string(fd) + refused;
    EXPECT_TRUE(testingEventually([&] {
      for (const auto& m : log.messages()) {
        if (m == expected) return true;
      }
      return false;
    })) << expected;
    source->cancel();
    keepsOthersHandedOff->cancel();
    EXPECT_TRUE(events.waitFor(1));  // its cancel handler is done with `events`
  }
}

TEST(GlobalQueueTest, RunsSubmittedWorkAndIsOneQueuePerClass) {
  auto& queue = platform::dispatch::globalQueue(QoS::UserInteractive);
  EXPECT_EQ(&queue, &platform::dispatch::globalQueue(QoS::UserInteractive));
  EXPECT_NE(&queue, &platform::dispatch::globalQueue(QoS::Background));
  std::promise<std::thread::id> ran;
  queue.async([&] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

// Runs in the death test's child: no descriptor may be opened, and the
// exit status says whether the engine reported it and stayed harmless.
[[noreturn]] void startWithoutDescriptors() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(3);
  const int first = platform::dispatch::start();
  const int again = platform::dispatch::start();
  std::atomic<bool> ran{false};
  std::atomic<bool> cancelled{false};
  platform::dispatch::globalQueue(QoS::Default).async([&ran] { ran = true; });
  auto source =
      ReadSource::create(STDIN_FILENO, platform::dispatch::globalQueue(QoS::UserInteractive));
  source->setEventHandler([&ran] { ran = true; });
  // What a cancel handler releases (a socket, say) must not leak with the engine.
  source->setCancelHandler([&cancelled] { cancelled = true; });
  source->resume();
  source->cancel();
  source.reset();
  std::fprintf(stderr, "start %d %d ran %d cancelled %d\n", first, again, ran.load() ? 1 : 0,
               cancelled.load() ? 1 : 0);
  std::_Exit(first == EMFILE && again == EMFILE && !ran && cancelled ? 0 : 1);
}

// The engine is process-wide and made on first use, so the threadsafe style
// runs this in a freshly started copy of the binary that has not made it yet.
TEST(DispatchStartDeathTest, ReportsWhyTheEngineCouldNotStartAndThenDropsWorkSafely) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithoutDescriptors(), ::testing::ExitedWithCode(0),
              "start 24 24 ran 0 cancelled 1");
}

// Runs in the death test's child: exits while a worker is inside a handler
// that first submits work (after the exit has begun) and then never returns.
[[noreturn]] void exitWithAWorkerInAHandler() {
  if (platform::dispatch::start() != 0) std::_Exit(3);
  static SocketPair pair;
  static std::promise<void> entered;
  const int fd = pair.reader.get();
  static auto source =
      ReadSource::create(fd, platform::dispatch::globalQueue(QoS::UserInteractive));
  source->setEventHandler([fd] {
    char byte;
    (void)::recv(fd, &byte, 1, 0);
    entered.set_value();
    std::this_thread::sleep_for(300ms);  // the exit is under way by now
    platform::dispatch::globalQueue(QoS::Default).async([] {});
    std::this_thread::sleep_for(60s);
  });
  source->setCancelHandler([] {});
  source->resume();
  pair.send('x');
  entered.get_future().wait();
  std::fputs("exiting\n", stderr);
  std::exit(0);
}

TEST(DispatchExitDeathTest, ExitIsBoundedAndSafeWhileAHandlerRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EXIT(exitWithAWorkerInAHandler(), ::testing::ExitedWithCode(0), "exiting");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s) << "the exit waited for the handler";
}

}  // namespace
