// The Linux engine's own cases: a descriptor epoll refuses, a leader displaced
// by a new source, an engine that cannot start, the exit and what it finds
// pending. On macOS these are libdispatch's business.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EpollHook.h"
#include "ReadSourceSupport.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "platform/linux/LogWriter.h"

namespace {

// The socket pair, the recorder, the bounded wait and the names they use.
using namespace dispatch_testing;

// Whether the engine has stopped taking work, as it does once the exit has
// begun: a cancel handler it refuses runs at once, on the cancelling thread.
// `quietFd` is a descriptor nothing else watches.
bool engineRefusesWork(int quietFd) {
  const auto caller = std::this_thread::get_id();
  auto ranHere = std::make_shared<std::atomic<bool>>(false);
  auto probe = ReadSource::create(quietFd, platform::dispatch::globalQueue(QoS::Default));
  probe->setEventHandler([] {});
  probe->setCancelHandler([ranHere, caller] {
    if (std::this_thread::get_id() == caller) ranHere->store(true);
  });
  probe->resume();
  probe->cancel();
  return ranHere->load();
}

bool waitUntilTheEngineRefusesWork(int quietFd) {
  return eventually([quietFd] { return engineRefusesWork(quietFd); }, 10s);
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
      ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    }
    const std::string expected = "read source on descriptor " + std::to_string(fd) + refused;
    EXPECT_TRUE(eventually([&] {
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
// A lone source's handler runs on the leader while the source stays in epoll;
// a source added meanwhile makes another worker lead, which may be told of the
// datagram that handler is about to take. Running the handler again for it
// would find nothing, and a handler that waits in its receive would then hold
// a worker, and its source's cancel, until another datagram came.
TEST(ReadSourceTest, ALoneSourceDisplacedByChurnRunsOnlyOnFreshReadiness) {
  SocketPair pair;
  const int fd = pair.reader.get();
  std::mutex mutex;
  std::condition_variable changed;
  int received = 0;
  int empty = 0;
  auto source = ReadSource::create(fd, platform::dispatch::globalQueue(QoS::UserInteractive));
  source->setEventHandler([&, fd] {
    // The datagram stays readable a varying while, so that sources added
    // meanwhile displace this leader at every point of the handler.
    static thread_local unsigned run = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(run++ % 40);
    while (std::chrono::steady_clock::now() < until) {
    }
    char byte;
    const bool got = ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1;
    std::lock_guard lock(mutex);
    ++(got ? received : empty);
    changed.notify_all();
  });
  source->setCancelHandler([] {});
  source->resume();

  std::atomic<bool> churning{true};
  std::thread churn([&] {
    SocketPair quiet;
    while (churning.load()) {
      auto other = ReadSource::create(quiet.reader.get(),
                                      platform::dispatch::globalQueue(QoS::UserInteractive));
      other->setEventHandler([] {});
      other->setCancelHandler([] {});
      other->resume();
      other->cancel();
    }
  });
  // One datagram at a time: each event's datagram is the last one queued. The
  // pause lets a run on stale readiness find the socket empty; sent at once,
  // the next datagram would be there for it to take.
  constexpr int kDatagrams = 20000;
  for (int i = 0; i < kDatagrams; ++i) {
    std::this_thread::sleep_for(20us);
    pair.send('x');
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 5s, [&] { return received > i; })) break;
  }
  churning = false;
  churn.join();
  source->cancel();
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, kDatagrams);
  EXPECT_EQ(empty, 0) << "the handler ran with nothing to read";
}

// What the churn above meets only now and then, made to happen each time: the
// leader running the lone source's handler is displaced, and the new leader is
// told of the datagram that handler is about to take, then held until the
// handler has taken it and returned. That readiness is used up; the handler
// must not run for it.
TEST(ReadSourceTest, ReadinessUsedUpByADisplacedLeadersHandlerRunsNothing) {
  SocketPair pair;
  SocketPair quiet;
  Events newcomers;
  const int fd = pair.reader.get();
  std::atomic<bool> displace{false};
  std::atomic<int> told{0};
  std::atomic<int> received{0};
  std::atomic<int> empty{0};
  std::shared_ptr<ReadSource> newcomer;  // set before the handler counts its datagram
  auto source = ReadSource::create(fd, platform::dispatch::globalQueue(QoS::UserInteractive));
  source->setEventHandler([&, fd] {
    if (displace.exchange(false)) {
      epoll_hook::holdNextReport();
      newcomer = makeSource(quiet.reader.get(), newcomers);
      newcomer->resume();
      if (epoll_hook::waitUntilHeld(2s)) told.fetch_add(1);
    }
    char byte;
    (::recv(fd, &byte, 1, MSG_DONTWAIT) == 1 ? received : empty).fetch_add(1);
  });
  source->setCancelHandler([] {});
  source->resume();

  constexpr int kTrials = 20;
  for (int trial = 0; trial < kTrials; ++trial) {
    displace = true;
    pair.send('x');
    ASSERT_TRUE(eventually([&] { return received.load() + empty.load() > trial; }));
    // The displaced leader's return is not observable; a few milliseconds
    // stand for it (were it later, the held leader would find the handler
    // still running, and this trial would prove nothing).
    std::this_thread::sleep_for(5ms);
    epoll_hook::release();
    // Doing nothing leaves no trace either: the held leader gets a few
    // milliseconds to act on its report before the next datagram comes.
    std::this_thread::sleep_for(5ms);
    // Gone from the engine once its cancel handler has run: the source is alone again.
    newcomer->cancel();
    ASSERT_TRUE(newcomers.waitFor(static_cast<std::size_t>(trial) + 1));
  }
  source->cancel();
  EXPECT_EQ(told.load(), kTrials) << "the new leader was not told of the unread datagram";
  EXPECT_EQ(received.load(), kTrials);
  EXPECT_EQ(empty.load(), 0) << "the handler ran for readiness already used up";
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
  static SocketPair quiet;  // made before the engine, so still open after its stop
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
    if (!waitUntilTheEngineRefusesWork(quiet.reader.get())) std::_Exit(4);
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

enum class Pending { Work, QueuedCancel, RefusedCancel };

// Runs in the death test's child: every worker is kept busy until the exit
// has begun, so what is queued behind them meets the stop; then it exits.
[[noreturn]] void exitWithWorkPending(Pending pending) {
  // Made before the engine, so finished after its stop: the workers use them until then.
  static SocketPair quiet;
  static SocketPair watchedPair;
  static std::atomic<std::thread::id> cancelling;
  static std::shared_ptr<ReadSource> watched;
  if (platform::dispatch::start() != 0) std::_Exit(3);
  watched = ReadSource::create(watchedPair.reader.get(),
                               platform::dispatch::globalQueue(QoS::UserInteractive));
  watched->setEventHandler([] {});
  watched->setCancelHandler([] {
    std::fputs(std::this_thread::get_id() == cancelling.load() ? "cancel handler ran on the "
                                                                 "cancelling thread\n"
                                                               : "cancel handler ran on a worker\n",
               stderr);
  });
  if (pending != Pending::Work) watched->resume();
  auto& queue = platform::dispatch::globalQueue(QoS::Default);
  // As many as the engine has workers at most.
  for (int i = 0; i < 4; ++i) {
    queue.async([pending, i] {
      if (!waitUntilTheEngineRefusesWork(quiet.reader.get())) std::_Exit(4);
      if (pending == Pending::RefusedCancel && i == 0) {
        cancelling = std::this_thread::get_id();
        watched->cancel();
      }
    });
  }
  if (pending == Pending::Work) queue.async([] { std::fputs("queued work ran\n", stderr); });
  if (pending == Pending::QueuedCancel) {
    cancelling = std::this_thread::get_id();
    watched->cancel();
  }
  std::exit(0);
}

// Work queued before the exit, a cancel handler among it, runs before the
// workers leave; a cancel handler the stopping engine refuses runs on the
// thread that cancels, as with an engine that never ran: what it releases
// (the relay's socket) is released either way.
TEST(DispatchExitDeathTest, WhatIsPendingAtTheExitStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    Pending pending;
    const char* expected;
  };
  for (const Case& c : {
           Case{"work queued before the exit", Pending::Work, "queued work ran"},
           Case{"a cancel handler queued before the exit", Pending::QueuedCancel,
                "cancel handler ran on a worker"},
           Case{"a cancel the stopping engine refuses", Pending::RefusedCancel,
                "cancel handler ran on the cancelling thread"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(exitWithWorkPending(c.pending), ::testing::ExitedWithCode(0), c.expected);
  }
}

// One figure from /proc/self/status ("Threads", "VmData").
long long statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long long value = -1;
  while (status >> key) {
    if (key == name + ":") {
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

// Made before the engine, so finished after its stop: the exit's length
// decides the status. The stop waits for its workers at most a second.
struct ExitClock {
  std::chrono::steady_clock::time_point begun;
  ~ExitClock() {
    const auto took = std::chrono::steady_clock::now() - begun;
    std::fprintf(stderr, "exit took %lld ms\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::_Exit(took < 1s ? 0 : 1);
  }
};

// Runs in the death test's child: only one worker's stack fits under the data
// limit, so the engine starts with fewer workers than it asks for (at least
// two), and exits.
[[noreturn]] void exitWithAWorkerThatNeverStarted() {
  static ExitClock clock;
  // Threads that are not the engine's are made first: the log writer's, and a
  // sanitizer's own, if any, which comes with the first other thread.
  platform::flushLog();
  std::thread([] {}).join();
  const long long threads = statusField("Threads");
  constexpr std::size_t kStack = std::size_t{256} << 20;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, kStack) != 0 ||
      ::pthread_setattr_default_np(&attr) != 0) {
    std::_Exit(5);
  }
  const auto data = static_cast<rlim_t>(statusField("VmData")) * 1024 + kStack * 3 / 2;
  const rlimit limit{data, data};
  if (::setrlimit(RLIMIT_DATA, &limit) != 0) std::_Exit(5);
  if (platform::dispatch::start() != 0) std::_Exit(3);
  const long long started = statusField("Threads") - threads;
  std::fprintf(stderr, "workers started %lld\n", started);
  if (started != 1) std::_Exit(6);
  clock.begun = std::chrono::steady_clock::now();
  std::exit(0);
}

TEST(DispatchExitDeathTest, ExitWaitsOnlyForWorkersThatStarted) {
  // qemu-user maps the guest's thread stacks where the data limit does not
  // reach them (every worker starts there), so no worker can be made to fail.
  if (std::getenv("AARCH64_RUN_PROGRAM") != nullptr) {
    GTEST_SKIP() << "under qemu-user the data limit stops no thread; the native builds run it";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithAWorkerThatNeverStarted(), ::testing::ExitedWithCode(0),
              "workers started 1\n(.|\n)*exit took");
}

}  // namespace
