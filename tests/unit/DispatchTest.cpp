// What every dispatch backend does; the Linux engine's own cases are in
// LinuxDispatchTest.cpp.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReadSourceSupport.h"
#include "platform/Dispatch.h"
#include "platform/UniqueFd.h"

namespace {

// The socket pair, the recorder, the bounded wait and the names they use.
using namespace dispatch_testing;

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
  EXPECT_TRUE(eventually([&] { return slowRuns.load() == 2; }));
  slowPair.send('u');
  EXPECT_TRUE(eventually([&] { return slowRuns.load() == 3; }));
  otherPair.send('p');
  EXPECT_TRUE(events.waitFor(2));
  slow->cancel();
  other->cancel();
  EXPECT_TRUE(events.waitFor(3));  // its cancel handler is done with `events`
}

// The lone source's handler runs on the leader itself; a source added then
// makes another worker lead, which sees the cancelled source still readable.
TEST(ReadSourceTest, CancelDuringALoneSourcesHandlerWaitsForItEvenWhenAnotherSourceIsAdded) {
  SocketPair heldPair;
  SocketPair otherPair;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> inside{false};
  std::atomic<int> cancels{0};
  std::atomic<int> cancelsBesideTheHandler{0};
  const int heldFd = heldPair.reader.get();
  auto held = ReadSource::create(heldFd, platform::dispatch::globalQueue(QoS::UserInteractive));
  held->setEventHandler([&, heldFd] {
    inside = true;
    entered.set_value();
    released.wait_for(10s);  // before its receive: the socket stays readable
    char byte;
    (void)::recv(heldFd, &byte, 1, 0);
    inside = false;
  });
  held->setCancelHandler([&] {
    if (inside.load()) cancelsBesideTheHandler.fetch_add(1);
    cancels.fetch_add(1);
  });
  held->resume();
  heldPair.send('h');
  entered.get_future().wait();

  held->cancel();
  Events events;
  auto other = makeSource(otherPair.reader.get(), events);
  other->resume();
  otherPair.send('o');
  ASSERT_TRUE(events.waitFor(1));  // a new leader is serving by now
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cancels.load(), 0) << "cancel handler ran while the event handler was running";

  release.set_value();
  EXPECT_TRUE(eventually([&] { return cancels.load() >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(cancelsBesideTheHandler.load(), 0);
  other->cancel();
  EXPECT_TRUE(events.waitFor(2));  // its cancel handler is done with `events`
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

}  // namespace
